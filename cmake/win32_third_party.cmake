# Third-party code for the Windows cross build: zlib from the mingw sysroot; bzip2, zstd,
# libdeflate and libsodium built from Debian's source packages (fetched once into the build folder; libsodium's
# build is shared between build folders); SHA-256 from the system (CNG).
set(BRISVANE_WIN32_SOURCES ${CMAKE_BINARY_DIR}/third_party_sources CACHE PATH
  "Folder holding the unpacked bzip2, zstd, libdeflate and libsodium sources for the Windows build")

if(NOT EXISTS ${BRISVANE_WIN32_SOURCES}/bzip2/bzlib.c OR
   NOT EXISTS ${BRISVANE_WIN32_SOURCES}/zstd/lib/zstd.h OR
   NOT EXISTS ${BRISVANE_WIN32_SOURCES}/libdeflate/libdeflate.h OR
   NOT EXISTS ${BRISVANE_WIN32_SOURCES}/libsodium/src/libsodium/include/sodium.h)
  message(STATUS "Fetching the missing bzip2, zstd, libdeflate and libsodium sources into ${BRISVANE_WIN32_SOURCES}")
  execute_process(
    COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/fetch_debian_sources.sh ${BRISVANE_WIN32_SOURCES}
    RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "Could not fetch the bzip2, zstd, libdeflate and libsodium sources (see the messages above)")
  endif()
endif()

# Static archive by full path: the sysroot also holds libz.dll.a, which would pull in zlib1.dll.
find_library(BRISVANE_MINGW_LIBZ NAMES libz.a REQUIRED)
find_path(BRISVANE_MINGW_ZLIB_INCLUDE zlib.h REQUIRED)
add_library(brisvane_zlib INTERFACE)
target_include_directories(brisvane_zlib SYSTEM INTERFACE ${BRISVANE_MINGW_ZLIB_INCLUDE})
target_link_libraries(brisvane_zlib INTERFACE ${BRISVANE_MINGW_LIBZ})

include(${CMAKE_CURRENT_LIST_DIR}/bzip2_library.cmake)
brisvane_bzip2_library(${BRISVANE_WIN32_SOURCES}/bzip2)

set(zstd_dir ${BRISVANE_WIN32_SOURCES}/zstd/lib)
file(GLOB zstd_sources
  ${zstd_dir}/common/*.c ${zstd_dir}/compress/*.c ${zstd_dir}/decompress/*.c)
add_library(brisvane_zstd STATIC ${zstd_sources})
target_include_directories(brisvane_zstd SYSTEM PUBLIC ${zstd_dir})
# The hand-written Huffman decoder is ELF assembly; the C decoder serves on Windows.
target_compile_definitions(brisvane_zstd PRIVATE ZSTD_DISABLE_ASM ZSTD_LEGACY_SUPPORT=0)
target_compile_options(brisvane_zstd PRIVATE -w)

# libdeflate as its own Makefile builds the static library, with only what the reader uses:
# Deflate decoding, CRC-32 and the processor feature check that picks their fastest variants.
set(libdeflate_dir ${BRISVANE_WIN32_SOURCES}/libdeflate)
add_library(brisvane_libdeflate STATIC
  ${libdeflate_dir}/lib/deflate_decompress.c ${libdeflate_dir}/lib/crc32.c
  ${libdeflate_dir}/lib/utils.c ${libdeflate_dir}/lib/x86/cpu_features.c)
target_include_directories(brisvane_libdeflate SYSTEM PUBLIC ${libdeflate_dir})
target_compile_definitions(brisvane_libdeflate PRIVATE _ANSI_SOURCE)
target_compile_options(brisvane_libdeflate PRIVATE -w)

# SHA-256 uses CNG (bcrypt), linked with the core library.
add_library(brisvane_crypto INTERFACE)

# libsodium through its own autotools build (configure picks the SIMD variants per file, which
# a list of sources here would have to repeat). The build is kept in a folder shared by every
# build folder and clone of this user (BRISVANE_WIN32_CACHE), named for what decides its bytes:
# Debian's source version, the compiler and assembler, and the build script. A folder of that
# name is used as it is; without one, the script builds it and publishes it whole. With no
# shared folder (BRISVANE_WIN32_CACHE empty), the build folder keeps its own build.
set(cache_home "")
if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(cache_home "$ENV{XDG_CACHE_HOME}/brisvane")
elseif(NOT "$ENV{HOME}" STREQUAL "")
  set(cache_home "$ENV{HOME}/.cache/brisvane")
endif()
set(BRISVANE_WIN32_CACHE "${cache_home}" CACHE PATH
  "Folder keeping the Windows libsodium builds for every build folder (empty: each build folder builds its own)")

# The key: Debian's version from the first line of the source's changelog, the compiler's and
# the assembler's version texts, the compiler proper's bytes (a rebuilt compiler of the same
# version may emit other code) and the build script's content.
file(STRINGS ${BRISVANE_WIN32_SOURCES}/libsodium/debian/changelog sodium_changelog_head LIMIT_COUNT 1)
string(REGEX MATCH "\\(([^)]+)\\)" sodium_version_match "${sodium_changelog_head}")
set(sodium_version "${CMAKE_MATCH_1}")
if(sodium_version STREQUAL "")
  message(FATAL_ERROR "No version in ${BRISVANE_WIN32_SOURCES}/libsodium/debian/changelog")
endif()
set(sodium_key_text "source ${sodium_version}\n")
foreach(query --version -print-prog-name=cc1 -print-prog-name=as)
  execute_process(COMMAND ${CMAKE_C_COMPILER} ${query} OUTPUT_VARIABLE answer ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(APPEND sodium_key_text "${query} ${answer}\n")
  if(query STREQUAL "-print-prog-name=cc1" AND EXISTS "${answer}")
    file(SHA256 "${answer}" cc1_hash)
    string(APPEND sodium_key_text "cc1 ${cc1_hash}\n")
  elseif(query STREQUAL "-print-prog-name=as")
    execute_process(COMMAND ${answer} --version OUTPUT_VARIABLE as_version ERROR_QUIET)
    string(APPEND sodium_key_text "as ${as_version}\n")
  endif()
endforeach()
file(SHA256 ${CMAKE_SOURCE_DIR}/scripts/build_win32_libsodium.sh script_hash)
string(APPEND sodium_key_text "script ${script_hash}\n")
string(SHA256 sodium_key "${sodium_key_text}")
string(SUBSTRING "${sodium_key}" 0 16 sodium_key)
string(REGEX REPLACE "[^A-Za-z0-9.+~-]" "_" sodium_folder_version "${sodium_version}")
set(sodium_folder_name libsodium-${sodium_folder_version}-${sodium_key})

# A shared folder that cannot be made or written to is left aside: the build folder serves.
if(NOT BRISVANE_WIN32_CACHE STREQUAL "")
  execute_process(COMMAND sh -c "mkdir -p \"$1\" && test -w \"$1\"" sh ${BRISVANE_WIN32_CACHE}
    RESULT_VARIABLE cache_usable OUTPUT_QUIET ERROR_QUIET)
  if(NOT cache_usable EQUAL 0)
    message(STATUS "Cannot write to ${BRISVANE_WIN32_CACHE}; libsodium is built in the build folder")
  endif()
endif()
if(BRISVANE_WIN32_CACHE STREQUAL "" OR NOT cache_usable EQUAL 0)
  set(BRISVANE_WIN32_SODIUM ${CMAKE_BINARY_DIR}/third_party/${sodium_folder_name})
else()
  set(BRISVANE_WIN32_SODIUM ${BRISVANE_WIN32_CACHE}/${sodium_folder_name})
endif()
set(sodium_library ${BRISVANE_WIN32_SODIUM}/lib/libsodium.a)
if(EXISTS ${sodium_library})
  message(STATUS "libsodium for Windows: ${BRISVANE_WIN32_SODIUM}")
else()
  string(JOIN " " sodium_cc ${CMAKE_C_COMPILER_LAUNCHER} ${CMAKE_C_COMPILER})
  message(STATUS "Building libsodium for Windows into ${BRISVANE_WIN32_SODIUM} (about two minutes)")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "CC=${sodium_cc}"
      sh ${CMAKE_SOURCE_DIR}/scripts/build_win32_libsodium.sh
        ${BRISVANE_WIN32_SOURCES}/libsodium ${BRISVANE_WIN32_SODIUM}
    RESULT_VARIABLE sodium_result)
  if(NOT sodium_result EQUAL 0)
    message(FATAL_ERROR "Could not build libsodium for Windows (see the messages above)")
  endif()
endif()
add_library(brisvane_sodium INTERFACE)
target_include_directories(brisvane_sodium SYSTEM INTERFACE ${BRISVANE_WIN32_SODIUM}/include)
# Without SODIUM_STATIC sodium.h declares every function as imported from libsodium.dll.
target_compile_definitions(brisvane_sodium INTERFACE SODIUM_STATIC)
# randombytes calls RtlGenRandom (SystemFunction036), which advapi32 exports.
target_link_libraries(brisvane_sodium INTERFACE ${sodium_library} advapi32)
