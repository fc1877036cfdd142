# Third-party code for a Windows build made on Windows, in MSYS2's MinGW environment
# (MINGW64 or UCRT64): zlib, bzip2, zstd, libdeflate and libsodium from its packages, linked
# by their static archives' full paths, since the import library beside each one would pull in
# its DLL; SHA-256 from the system (CNG).
foreach(entry zlib:z:zlib.h bzip2:bz2:bzlib.h zstd:zstd:zstd.h libdeflate:deflate:libdeflate.h sodium:sodium:sodium.h)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 library)
  list(GET parts 2 header)
  string(TOUPPER "${name}" upper)
  find_library(BRISVANE_${upper}_ARCHIVE NAMES lib${library}.a REQUIRED)
  find_path(BRISVANE_${upper}_INCLUDE ${header} REQUIRED)
  add_library(brisvane_${name} INTERFACE)
  target_include_directories(brisvane_${name} SYSTEM INTERFACE ${BRISVANE_${upper}_INCLUDE})
  target_link_libraries(brisvane_${name} INTERFACE ${BRISVANE_${upper}_ARCHIVE})
endforeach()

# Without BZ_EXPORT bzlib.h on Windows declares function pointers for loading the DLL at run
# time; with it, ordinary functions that link statically.
target_compile_definitions(brisvane_bzip2 INTERFACE BZ_EXPORT)
# Without SODIUM_STATIC sodium.h declares every function as imported from libsodium.dll.
target_compile_definitions(brisvane_sodium INTERFACE SODIUM_STATIC)
# randombytes calls RtlGenRandom (SystemFunction036), which advapi32 exports.
target_link_libraries(brisvane_sodium INTERFACE advapi32)

# SHA-256 uses CNG (bcrypt), linked with the core library.
add_library(brisvane_crypto INTERFACE)
