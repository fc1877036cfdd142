# Codecs for the Windows cross build: zlib from the mingw sysroot, bzip2 and zstd compiled from
# Debian's source packages (fetched once into the build folder), crypto from the system (CNG).
set(BRISVANE_WIN32_SOURCES ${CMAKE_BINARY_DIR}/third_party_sources CACHE PATH
  "Folder holding the unpacked bzip2 and zstd sources for the Windows build")

if(NOT EXISTS ${BRISVANE_WIN32_SOURCES}/bzip2/bzlib.c OR
   NOT EXISTS ${BRISVANE_WIN32_SOURCES}/zstd/lib/zstd.h)
  message(STATUS "Fetching bzip2 and zstd sources into ${BRISVANE_WIN32_SOURCES}")
  execute_process(
    COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/fetch_win32_sources.sh ${BRISVANE_WIN32_SOURCES}
    RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "Could not fetch the bzip2 and zstd sources (see the messages above)")
  endif()
endif()

# Static archive by full path: the sysroot also holds libz.dll.a, which would pull in zlib1.dll.
find_library(BRISVANE_MINGW_LIBZ NAMES libz.a REQUIRED)
find_path(BRISVANE_MINGW_ZLIB_INCLUDE zlib.h REQUIRED)
add_library(brisvane_zlib INTERFACE)
target_include_directories(brisvane_zlib SYSTEM INTERFACE ${BRISVANE_MINGW_ZLIB_INCLUDE})
target_link_libraries(brisvane_zlib INTERFACE ${BRISVANE_MINGW_LIBZ})

set(bzip2_dir ${BRISVANE_WIN32_SOURCES}/bzip2)
add_library(brisvane_bzip2 STATIC
  ${bzip2_dir}/blocksort.c ${bzip2_dir}/huffman.c ${bzip2_dir}/crctable.c
  ${bzip2_dir}/randtable.c ${bzip2_dir}/compress.c ${bzip2_dir}/decompress.c
  ${bzip2_dir}/bzlib.c)
target_include_directories(brisvane_bzip2 SYSTEM PUBLIC ${bzip2_dir})
# Without BZ_EXPORT bzlib.h on Windows declares function pointers for loading the DLL at run
# time; with it, ordinary functions that link statically. Users need the same view.
target_compile_definitions(brisvane_bzip2 PUBLIC BZ_EXPORT)
target_compile_options(brisvane_bzip2 PRIVATE -w)

set(zstd_dir ${BRISVANE_WIN32_SOURCES}/zstd/lib)
file(GLOB zstd_sources
  ${zstd_dir}/common/*.c ${zstd_dir}/compress/*.c ${zstd_dir}/decompress/*.c)
add_library(brisvane_zstd STATIC ${zstd_sources})
target_include_directories(brisvane_zstd SYSTEM PUBLIC ${zstd_dir})
# The hand-written Huffman decoder is ELF assembly; the C decoder serves on Windows.
target_compile_definitions(brisvane_zstd PRIVATE ZSTD_DISABLE_ASM ZSTD_LEGACY_SUPPORT=0)
target_compile_options(brisvane_zstd PRIVATE -w)

# SHA-256 uses CNG (bcrypt), linked with the core library.
add_library(brisvane_crypto INTERFACE)
