# The application library laid out as the release kit holds it, in the build folder's kit/:
#   include/   brisvane_app.h (and the C++ header brisvane_app.hpp when the tree has one)
#   lib/       libbrisvane-app.a; on Linux libbrisvane-app.so.VERSION with its links .so.MAJOR
#              and .so; on Windows libbrisvane-app.dll.a, brisvane-app.lib and brisvane-app.def
#   lib/pkgconfig/        brisvane-app.pc (shared) and brisvane-app-static.pc
#   lib/cmake/BrisvaneApp/ the CMake package (find_package(BrisvaneApp))
#   bin/       Windows: brisvane-app.dll
# scripts/release.sh copies it into the release; the kit tests build applications from it.
# Included from src/CMakeLists.txt after cmake/app_library.cmake.
include(CMakePackageConfigHelpers)
set(BRISVANE_KIT_DIR ${CMAKE_BINARY_DIR}/kit CACHE INTERNAL "The application library laid out as in the kit")

# What the package files say for this system.
list(TRANSFORM BRISVANE_APP_SYSTEM_LIBRARIES PREPEND " -l" OUTPUT_VARIABLE system_links)
string(JOIN "" BRISVANE_KIT_SYSTEM_LINKS ${system_links})
if(WIN32)
  set(BRISVANE_KIT_SHARED_FILE bin/brisvane-app.dll)
  set(BRISVANE_KIT_SHARED_CFLAGS " -DBRISVANE_APP_DLL")
  set(BRISVANE_KIT_SHARED_DEFINITIONS BRISVANE_APP_DLL)
  set(BRISVANE_KIT_SONAME "")
else()
  set(BRISVANE_KIT_SHARED_FILE lib/libbrisvane-app.so.${PROJECT_VERSION})
  set(BRISVANE_KIT_SHARED_CFLAGS "")
  set(BRISVANE_KIT_SHARED_DEFINITIONS "")
  set(BRISVANE_KIT_SONAME libbrisvane-app.so.${PROJECT_VERSION_MAJOR})
endif()
foreach(module brisvane-app brisvane-app-static)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/pkgconfig/${module}.pc.in
    ${BRISVANE_KIT_DIR}/lib/pkgconfig/${module}.pc @ONLY)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/cmake/BrisvaneAppConfig.cmake.in
  ${BRISVANE_KIT_DIR}/lib/cmake/BrisvaneApp/BrisvaneAppConfig.cmake @ONLY)
write_basic_package_version_file(${BRISVANE_KIT_DIR}/lib/cmake/BrisvaneApp/BrisvaneAppConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)

# The headers and the built libraries, copied after each build.
file(GLOB kit_headers CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/app_kit/brisvane_app.h ${CMAKE_CURRENT_SOURCE_DIR}/app_kit/brisvane_app.hpp)
set(kit_copy ${CMAKE_COMMAND} -E copy_if_different)
set(kit_commands
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BRISVANE_KIT_DIR}/include ${BRISVANE_KIT_DIR}/lib
  COMMAND ${kit_copy} ${kit_headers} ${BRISVANE_KIT_DIR}/include/
  COMMAND ${kit_copy} $<TARGET_FILE:brisvane_app> ${BRISVANE_KIT_DIR}/lib/)
if(WIN32)
  list(APPEND kit_commands
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BRISVANE_KIT_DIR}/bin
    COMMAND ${kit_copy} $<TARGET_FILE:brisvane_app_dll> ${BRISVANE_KIT_DIR}/bin/
    COMMAND ${kit_copy} $<TARGET_LINKER_FILE:brisvane_app_dll> ${CMAKE_CURRENT_BINARY_DIR}/brisvane-app.lib
      ${CMAKE_CURRENT_BINARY_DIR}/brisvane-app.def ${BRISVANE_KIT_DIR}/lib/)
  set(kit_libraries brisvane_app brisvane_app_dll)
else()
  list(APPEND kit_commands
    COMMAND ${kit_copy} $<TARGET_FILE:brisvane_app_shared> ${BRISVANE_KIT_DIR}/lib/
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE_NAME:brisvane_app_shared>
      ${BRISVANE_KIT_DIR}/lib/$<TARGET_SONAME_FILE_NAME:brisvane_app_shared>
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_SONAME_FILE_NAME:brisvane_app_shared>
      ${BRISVANE_KIT_DIR}/lib/$<TARGET_LINKER_FILE_NAME:brisvane_app_shared>)
  set(kit_libraries brisvane_app brisvane_app_shared)
endif()
add_custom_target(brisvane_kit ALL ${kit_commands} DEPENDS ${kit_libraries}
  COMMENT "Laying out the application library's kit in ${BRISVANE_KIT_DIR}" VERBATIM)
