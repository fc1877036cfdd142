# Codecs and crypto: Debian's static archives natively, but bzip2, which is compiled from
# Debian's source package as for Windows; for the Windows cross build zlib comes from
# the mingw sysroot and bzip2 / zstd / libdeflate / libsodium are built from Debian's source
# packages; a Windows build on Windows (MSYS2's MinGW environment) takes its packages' static
# archives. libdeflate computes the CRC-32 of entries and decodes small Deflate entries in one
# call; zlib streams the larger ones (libdeflate cannot stream).
if(WIN32 AND CMAKE_CROSSCOMPILING)
  include(${CMAKE_CURRENT_LIST_DIR}/win32_third_party.cmake)
elseif(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/win32_packages.cmake)
else()
  # Debian's static archives (the -dev packages of scripts/install_deps.sh ship them): the
  # programs then need no codec or crypto library of the system, and the application library
  # carries them hidden inside (cmake/app_library.cmake). These are position-independent code,
  # so they go into the shared library too; bzip2's is not, and is compiled here instead.
  # brisvane_archive(TARGET FILE): TARGET links the static archive FILE of the library path.
  function(brisvane_archive target file)
    string(MAKE_C_IDENTIFIER "BRISVANE_ARCHIVE_${file}" variable)
    find_library(${variable} NAMES ${file} REQUIRED NO_CACHE)
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${${variable}})
    set_property(GLOBAL APPEND PROPERTY BRISVANE_CODEC_ARCHIVES ${${variable}})
  endfunction()
  set_property(GLOBAL PROPERTY BRISVANE_CODEC_ARCHIVES "")
  brisvane_archive(brisvane_zlib libz.a)
  set(BRISVANE_BZIP2_SOURCES ${CMAKE_BINARY_DIR}/third_party_sources CACHE PATH
    "Folder holding the unpacked bzip2 source for the Linux build")
  if(NOT EXISTS ${BRISVANE_BZIP2_SOURCES}/bzip2/bzlib.c)
    message(STATUS "Fetching the bzip2 source into ${BRISVANE_BZIP2_SOURCES}")
    execute_process(
      COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/fetch_debian_sources.sh ${BRISVANE_BZIP2_SOURCES} bzip2
      RESULT_VARIABLE fetch_result)
    if(NOT fetch_result EQUAL 0)
      message(FATAL_ERROR "Could not fetch the bzip2 source (see the messages above)")
    endif()
  endif()
  include(${CMAKE_CURRENT_LIST_DIR}/bzip2_library.cmake)
  brisvane_bzip2_library(${BRISVANE_BZIP2_SOURCES}/bzip2)
  brisvane_archive(brisvane_zstd libzstd.a)
  brisvane_archive(brisvane_libdeflate libdeflate.a)
  # Publisher signatures (Ed25519, BLAKE2b, scrypt): libsodium on both targets.
  brisvane_archive(brisvane_sodium libsodium.a)
  # libcrypto.a calls dlopen and the pthread functions (in the C library since glibc 2.34).
  find_package(Threads REQUIRED)
  brisvane_archive(brisvane_crypto libcrypto.a)
  target_link_libraries(brisvane_crypto INTERFACE ${CMAKE_DL_LIBS} Threads::Threads)
endif()
