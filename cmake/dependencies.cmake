# Codecs and crypto: Debian's packages natively; for the Windows cross build zlib comes from
# the mingw sysroot and bzip2 / zstd / libdeflate / libsodium are built from Debian's source
# packages; a Windows build on Windows (MSYS2's MinGW environment) takes its packages'
# static archives. libdeflate computes the CRC-32 of entries and decodes small Deflate
# entries in one call; zlib streams the larger ones (libdeflate cannot stream).
# BRISVANE_CODECS_BUILT_HERE tells src/CMakeLists.txt which of the two kinds it bundles.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(BRISVANE_CODECS_BUILT_HERE ON)
  include(${CMAKE_CURRENT_LIST_DIR}/win32_third_party.cmake)
elseif(WIN32)
  set(BRISVANE_CODECS_BUILT_HERE OFF)
  include(${CMAKE_CURRENT_LIST_DIR}/win32_packages.cmake)
else()
  set(BRISVANE_CODECS_BUILT_HERE OFF)
  find_package(ZLIB REQUIRED)
  find_package(BZip2 REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  add_library(brisvane_zlib INTERFACE)
  target_link_libraries(brisvane_zlib INTERFACE ZLIB::ZLIB)
  add_library(brisvane_bzip2 INTERFACE)
  target_link_libraries(brisvane_bzip2 INTERFACE BZip2::BZip2)
  add_library(brisvane_zstd INTERFACE)
  target_link_libraries(brisvane_zstd INTERFACE PkgConfig::ZSTD)
  pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
  add_library(brisvane_libdeflate INTERFACE)
  target_link_libraries(brisvane_libdeflate INTERFACE PkgConfig::LIBDEFLATE)
  find_library(BRISVANE_LIBDEFLATE_ARCHIVE NAMES libdeflate.a REQUIRED)
  add_library(brisvane_crypto INTERFACE)
  target_link_libraries(brisvane_crypto INTERFACE OpenSSL::Crypto)
  # Publisher signatures (Ed25519, BLAKE2b, scrypt): libsodium on both targets.
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  add_library(brisvane_sodium INTERFACE)
  target_link_libraries(brisvane_sodium INTERFACE PkgConfig::SODIUM)
endif()

if(NOT BRISVANE_CODECS_BUILT_HERE)
  # The application library carries libdeflate's objects, taken out of the packaged static
  # archive (src/CMakeLists.txt), so an application links it with the libraries it always named.
  set(libdeflate_objects_dir ${CMAKE_BINARY_DIR}/third_party/libdeflate-objects)
  set(libdeflate_objects_stamp ${libdeflate_objects_dir}/extracted.stamp)
  if(NOT EXISTS ${libdeflate_objects_stamp} OR ${BRISVANE_LIBDEFLATE_ARCHIVE} IS_NEWER_THAN ${libdeflate_objects_stamp})
    file(REMOVE_RECURSE ${libdeflate_objects_dir})
    file(MAKE_DIRECTORY ${libdeflate_objects_dir}/member)
    execute_process(COMMAND ${CMAKE_AR} t ${BRISVANE_LIBDEFLATE_ARCHIVE}
      OUTPUT_VARIABLE libdeflate_members RESULT_VARIABLE ar_result)
    string(REGEX REPLACE "\n$" "" libdeflate_members "${libdeflate_members}")
    string(REPLACE "\n" ";" libdeflate_members "${libdeflate_members}")
    # Two members share a name (each processor family's cpu_features.o): each is taken out by
    # its instance and kept under a name of its own.
    set(seen "")
    foreach(member IN LISTS libdeflate_members)
      list(APPEND seen ${member})
      set(same ${seen})
      string(REPLACE "." "\\." member_pattern "${member}")
      list(FILTER same INCLUDE REGEX "^${member_pattern}$")
      list(LENGTH same instance)
      execute_process(COMMAND ${CMAKE_AR} xN ${instance} ${BRISVANE_LIBDEFLATE_ARCHIVE} ${member}
        WORKING_DIRECTORY ${libdeflate_objects_dir}/member RESULT_VARIABLE member_result)
      if(NOT member_result EQUAL 0 OR NOT ar_result EQUAL 0)
        message(FATAL_ERROR "Cannot take ${member} out of ${BRISVANE_LIBDEFLATE_ARCHIVE} (ar failed)")
      endif()
      file(RENAME ${libdeflate_objects_dir}/member/${member} ${libdeflate_objects_dir}/${instance}-${member})
    endforeach()
    file(REMOVE_RECURSE ${libdeflate_objects_dir}/member)
    file(WRITE ${libdeflate_objects_stamp} "${BRISVANE_LIBDEFLATE_ARCHIVE}")
  endif()
  # A CMake-built archive (MSYS2's) names its members *.obj.
  file(GLOB BRISVANE_LIBDEFLATE_OBJECTS ${libdeflate_objects_dir}/*.o ${libdeflate_objects_dir}/*.obj)
endif()
