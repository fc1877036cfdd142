# The application library of the kit in the two forms an application links: libbrisvane-app.a
# and the shared library (libbrisvane-app.so.MAJOR on Linux, brisvane-app.dll on Windows).
# Each shows only the brisvane_* calls of app_kit/brisvane_app.h. Everything inside (the
# project's code, zstd, bzip2, zlib, libdeflate, libsodium, the crypto library and the C++
# runtime) is linked in and hidden, so an application links it beside its own copies of any of
# them, with a C compiler. Included from src/CMakeLists.txt, after the layers. The HTTP client
# uses the system's stack without linking it: on Linux it opens libcurl.so.4 with dlopen at the
# first download (src/platform/posix/curl_library.h), so neither form names libcurl and a
# system without it fails only the downloads; on Windows WinHTTP is a system DLL.
#
# BRISVANE_STATIC_RUNTIME (CMakeLists.txt) off, as in the sanitizer and fuzz builds,
# keeps libbrisvane-app.a a plain archive of the layers' objects that names what it needs,
# for the in-tree example only: a runtime hidden inside would bypass the sanitizers' own.

set(app_layers text platform base zip records signature intake delta process ui transaction http download app_kit)
set(app_layer_targets "")
foreach(layer IN LISTS app_layers)
  list(APPEND app_layer_targets brisvane_${layer})
  # The same objects go into the shared library and into an application's own shared objects.
  get_target_property(layer_type brisvane_${layer} TYPE)
  if(layer_type STREQUAL "STATIC_LIBRARY")
    set_target_properties(brisvane_${layer} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endforeach()
file(GLOB app_kit_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app_kit/*.cpp)

# The C++ runtime's static archives, as this compiler links them.
set(app_runtime_archives "")
foreach(runtime libstdc++.a libgcc_eh.a libgcc.a)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
    OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${runtime_path}" OR NOT EXISTS "${runtime_path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no ${runtime}")
  endif()
  list(APPEND app_runtime_archives ${runtime_path})
endforeach()

if(WIN32)
  # libstdc++ of the posix-threads compiler calls winpthreads; the DLL and the programs carry it.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread.a
    OUTPUT_VARIABLE winpthread_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(winpthread_path "${winpthread_path}" ABSOLUTE)
  list(APPEND app_runtime_archives ${winpthread_path})
  if(CMAKE_CROSSCOMPILING)
    set(app_codec_archives ${BRISVANE_MINGW_LIBZ} $<TARGET_FILE:brisvane_bzip2> $<TARGET_FILE:brisvane_zstd>
      $<TARGET_FILE:brisvane_libdeflate> ${BRISVANE_WIN32_SODIUM}/lib/libsodium.a)
    set(app_codec_targets brisvane_bzip2 brisvane_zstd brisvane_libdeflate)
  else()
    # A build on Windows: MSYS2's static archives (cmake/win32_packages.cmake).
    set(app_codec_archives ${BRISVANE_ZLIB_ARCHIVE} ${BRISVANE_BZIP2_ARCHIVE} ${BRISVANE_ZSTD_ARCHIVE}
      ${BRISVANE_LIBDEFLATE_ARCHIVE} ${BRISVANE_SODIUM_ARCHIVE})
    set(app_codec_targets "")
  endif()
  # The system DLLs the library calls (CNG, the registry, the progress window, the shell, and
  # WinHTTP with the certificate store for the downloads).
  set(BRISVANE_APP_SYSTEM_LIBRARIES bcrypt advapi32 user32 gdi32 shell32 winhttp crypt32)
else()
  get_property(app_codec_archives GLOBAL PROPERTY BRISVANE_CODEC_ARCHIVES)
  list(APPEND app_codec_archives $<TARGET_FILE:brisvane_bzip2>)
  set(app_codec_targets brisvane_bzip2)
  # The C++ runtime's floating-point parsing calls fegetround and fesetround, which glibc keeps
  # in libm; threads and dlopen are in libc itself since glibc 2.34.
  set(BRISVANE_APP_SYSTEM_LIBRARIES m)
endif()

# libbrisvane-app.a
if(WIN32 OR BRISVANE_STATIC_RUNTIME)
  # One relocatable object: the layers whole, and of the codec and runtime archives the members
  # they need, linked together by ld -r; then every defined symbol but brisvane_* is made local
  # (cmake/one_object_library.cmake). The archive holds that object alone.
  set(app_object ${CMAKE_CURRENT_BINARY_DIR}/brisvane-app-object/brisvane-app.o)
  set(app_whole "")
  foreach(target IN LISTS app_layer_targets)
    get_target_property(layer_type ${target} TYPE)
    if(layer_type STREQUAL "STATIC_LIBRARY")
      list(APPEND app_whole $<TARGET_FILE:${target}>)
    endif()
  endforeach()
  set(one_object_script ${PROJECT_SOURCE_DIR}/cmake/one_object_library.cmake)
  set(object_format elf)
  if(WIN32)
    set(object_format pe)
  endif()
  add_custom_command(OUTPUT ${app_object}
    COMMAND ${CMAKE_COMMAND} -DLINKER=${CMAKE_LINKER} -DOBJCOPY=${CMAKE_OBJCOPY} -DNM=${CMAKE_NM} -DFORMAT=${object_format}
      -DOUTPUT=${app_object}
      "-DWHOLE=$<JOIN:${app_whole},|>" "-DARCHIVES=$<JOIN:${app_codec_archives};${app_runtime_archives},|>"
      -DKEEP=brisvane_* -P ${one_object_script}
    DEPENDS ${app_layer_targets} ${app_codec_targets} ${one_object_script}
    COMMENT "Linking the application library into one object that shows only brisvane_*"
    VERBATIM)
  set_source_files_properties(${app_object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  add_library(brisvane_app STATIC ${app_object})
  set_target_properties(brisvane_app PROPERTIES LINKER_LANGUAGE C)
  target_link_libraries(brisvane_app INTERFACE ${BRISVANE_APP_SYSTEM_LIBRARIES})
else()
  set(app_objects "")
  foreach(target IN LISTS app_layer_targets)
    list(APPEND app_objects $<TARGET_OBJECTS:${target}>)
  endforeach()
  add_library(brisvane_app STATIC ${app_objects})
  target_link_libraries(brisvane_app INTERFACE ${platform_links} ${http_links} brisvane_zlib brisvane_bzip2 brisvane_zstd
    brisvane_libdeflate brisvane_sodium)
endif()
set_target_properties(brisvane_app PROPERTIES OUTPUT_NAME brisvane-app)
target_include_directories(brisvane_app INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/app_kit)

# The shared library, linked with the static codec and runtime archives.
if(WIN32)
  # brisvane-app.dll with its import libraries: libbrisvane-app.dll.a for mingw and, made from
  # the export list the linker writes (brisvane-app.def), brisvane-app.lib for MSVC. The DLL
  # exports the functions the header marks and nothing else, needs no DLL but the system's and
  # carries no time stamp.
  add_library(brisvane_app_dll SHARED ${app_kit_sources})
  target_compile_definitions(brisvane_app_dll PRIVATE BRISVANE_APP_DLL BRISVANE_APP_BUILDING)
  target_link_libraries(brisvane_app_dll PRIVATE brisvane_transaction brisvane_download)
  set(app_def ${CMAKE_CURRENT_BINARY_DIR}/brisvane-app.def)
  set_target_properties(brisvane_app_dll PROPERTIES PREFIX "" OUTPUT_NAME brisvane-app
    IMPORT_PREFIX lib IMPORT_SUFFIX .dll.a)
  target_link_options(brisvane_app_dll PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp
    -Wl,--output-def,${app_def})
  find_program(BRISVANE_DLLTOOL NAMES ${BRISVANE_MINGW_TRIPLE}-dlltool dlltool REQUIRED)
  add_custom_command(TARGET brisvane_app_dll POST_BUILD
    # Named relative to its folder: dlltool names the archive's members after the output path.
    COMMAND ${BRISVANE_DLLTOOL} --machine i386:x86-64 --deterministic-libraries --input-def brisvane-app.def
      --dllname brisvane-app.dll --output-lib brisvane-app.lib --temp-prefix brisvane-app
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    BYPRODUCTS ${app_def} ${CMAKE_CURRENT_BINARY_DIR}/brisvane-app.lib
    COMMENT "Writing brisvane-app.lib, the import library for MSVC"
    VERBATIM)
else()
  # libbrisvane-app.so.VERSION, its soname libbrisvane-app.so.MAJOR: the version script exports
  # brisvane_* and makes every other symbol local, the C++ runtime included.
  set(app_exports ${PROJECT_SOURCE_DIR}/cmake/app_library_exports.map)
  add_library(brisvane_app_shared SHARED ${app_kit_sources})
  target_link_libraries(brisvane_app_shared PRIVATE brisvane_transaction brisvane_download)
  set_target_properties(brisvane_app_shared PROPERTIES OUTPUT_NAME brisvane-app
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} POSITION_INDEPENDENT_CODE ON
    LINK_DEPENDS ${app_exports})
  target_link_options(brisvane_app_shared PRIVATE -Wl,--version-script=${app_exports} -Wl,--exclude-libs,ALL)
  if(BRISVANE_STATIC_RUNTIME)
    # Nothing left unresolved but what the C library provides.
    target_link_options(brisvane_app_shared PRIVATE -static-libstdc++ -static-libgcc -Wl,-z,defs)
  endif()
endif()
