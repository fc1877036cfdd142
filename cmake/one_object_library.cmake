# Links archives into one relocatable object that defines only the global symbols matching a
# pattern, so a static library made of it links beside other copies of what it contains.
#
# cmake -DLINKER=ld -DOBJCOPY=objcopy -DNM=nm -DFORMAT=elf|pe -DOUTPUT=lib.o -DWHOLE=a.a|b.a
#       -DARCHIVES=c.a|d.a -DKEEP=prefix_* -P one_object_library.cmake
#   WHOLE: archives taken whole; ARCHIVES: archives of which only the members the others need
#   are taken (searched as a group, so their order does not matter). Lists are separated by |.
cmake_minimum_required(VERSION 3.25)
foreach(variable LINKER OBJCOPY NM FORMAT OUTPUT WHOLE ARCHIVES KEEP)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "one_object_library: ${variable} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" whole "${WHOLE}")
string(REPLACE "|" ";" archives "${ARCHIVES}")

# -d gives common symbols a definition, which objcopy can then make local. On ELF, section
# groups (the C++ inline functions and templates) are resolved here as in a final link:
# a group kept in the object would be dropped for an application's own copy of the same
# function, leaving references to its now local symbols dangling.
set(options -r -d)
if(FORMAT STREQUAL "elf")
  list(APPEND options --force-group-allocation)
endif()

get_filename_component(folder "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
set(linked "${OUTPUT}.linked")
execute_process(
  COMMAND ${LINKER} ${options} -o ${linked} --whole-archive ${whole} --no-whole-archive
    --start-group ${archives} --end-group
  RESULT_VARIABLE link_result)
# On PE the first pass leaves, beside each definition in a COMDAT section (the C++ inline
# functions and templates), the undefined references of every object that used it: they find
# it by name in a final link, but no longer once it is local. A second pass over the one
# object binds them to the definition.
#   The same pass drops the debug information. The first pass keeps, for each discarded
# duplicate of a COMDAT section, an undefined local symbol of the section's name, which the
# discarded copy's debug information still refers to. objcopy binds a relocation against a
# section symbol to the first undefined symbol of the same name, so the unwind entries of
# the kept copy would point at nothing and fail to link ("relocation truncated to fit").
if(link_result EQUAL 0 AND FORMAT STREQUAL "pe")
  execute_process(COMMAND ${LINKER} -r -S -o ${linked}.bound ${linked} RESULT_VARIABLE link_result)
  file(RENAME "${linked}.bound" "${linked}")
endif()
if(NOT link_result EQUAL 0)
  message(FATAL_ERROR "one_object_library: ${LINKER} -r failed")
endif()
# objcopy makes global and weak symbols local, but not the unique ones (GNU's binding for the
# C++ runtime's facet ids and for inline variables, which the loader would otherwise merge with
# another copy's): these are made weak first. Only definitions: an undefined reference made
# weak would link without its library.
execute_process(COMMAND ${NM} --defined-only ${linked} OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "one_object_library: ${NM} failed")
endif()
string(REGEX MATCHALL "[^\n]* u [^\n]*" unique_lines "${symbols}")
set(unique_names "")
foreach(line IN LISTS unique_lines)
  string(REGEX REPLACE ".* u " "" name "${line}")
  string(APPEND unique_names "${name}\n")
endforeach()
set(copy_result 0)
if(NOT unique_names STREQUAL "")
  file(WRITE "${OUTPUT}.unique" "${unique_names}")
  execute_process(COMMAND ${OBJCOPY} --weaken-symbols=${OUTPUT}.unique ${linked} RESULT_VARIABLE copy_result)
endif()
if(copy_result EQUAL 0)
  execute_process(COMMAND ${OBJCOPY} --wildcard --keep-global-symbol=${KEEP} ${linked}
    RESULT_VARIABLE copy_result)
endif()
file(REMOVE "${OUTPUT}.unique")
if(NOT copy_result EQUAL 0)
  file(REMOVE "${linked}")
  message(FATAL_ERROR "one_object_library: ${OBJCOPY} failed")
endif()
file(RENAME "${linked}" "${OUTPUT}")
