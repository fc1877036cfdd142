# brisvane_bzip2: bzip2 compiled from Debian's source package, unpacked in BZIP2_DIR
# (scripts/fetch_debian_sources.sh). Windows has no bzip2 package; on Linux Debian's libbz2.a
# refers to stdout and stderr as only a program may, so it cannot go into the shared
# application library. Position-independent, so it can.
function(brisvane_bzip2_library bzip2_dir)
  add_library(brisvane_bzip2 STATIC
    ${bzip2_dir}/blocksort.c ${bzip2_dir}/huffman.c ${bzip2_dir}/crctable.c
    ${bzip2_dir}/randtable.c ${bzip2_dir}/compress.c ${bzip2_dir}/decompress.c
    ${bzip2_dir}/bzlib.c)
  target_include_directories(brisvane_bzip2 SYSTEM PUBLIC ${bzip2_dir})
  set_target_properties(brisvane_bzip2 PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(WIN32)
    # Without BZ_EXPORT bzlib.h on Windows declares function pointers for loading the DLL at
    # run time; with it, ordinary functions that link statically. Users need the same view.
    target_compile_definitions(brisvane_bzip2 PUBLIC BZ_EXPORT)
  endif()
  target_compile_options(brisvane_bzip2 PRIVATE -w)
endfunction()
