# Checks that every file of the source tree includes headers of its own layer and of the layers
# below it only.
#
#   cmake -DLAYERS=build/layers.txt -DSOURCE=src -P cmake/check_layers.cmake
#
# LAYERS holds one line per layer, "name:used,used": the layer of the folder SOURCE/name and the
# layers it links directly. A layer may include what the layers it uses may include, and
# nothing else. Each wrong-way include is reported as "{file} includes {header}, but the {name}
# layer may use only: {layers}"; any of them fails the check.
cmake_minimum_required(VERSION 3.25)

if(NOT LAYERS OR NOT SOURCE)
  message(FATAL_ERROR "usage: cmake -DLAYERS=FILE -DSOURCE=DIR -P check_layers.cmake")
endif()

get_filename_component(SOURCE "${SOURCE}" ABSOLUTE)
file(STRINGS "${LAYERS}" lines)
set(names "")
foreach(line IN LISTS lines)
  string(REPLACE ":" ";" parts "${line}")
  list(GET parts 0 name)
  list(LENGTH parts count)
  set(used "")
  if(count GREATER 1)
    list(GET parts 1 used_text)
    string(REPLACE "," ";" used "${used_text}")
  endif()
  list(APPEND names ${name})
  set(direct_${name} ${used})
endforeach()

# Every layer is listed after the layers it uses, so one pass gathers each closure.
foreach(name IN LISTS names)
  set(reach_${name} "")
  foreach(used IN LISTS direct_${name})
    if(NOT DEFINED reach_${used})
      message(FATAL_ERROR "the ${name} layer uses ${used}, which is not listed before it")
    endif()
    list(APPEND reach_${name} ${used} ${reach_${used}})
  endforeach()
  list(REMOVE_DUPLICATES reach_${name})
  list(SORT reach_${name})
endforeach()

set(faults 0)
file(GLOB folders RELATIVE "${SOURCE}" "${SOURCE}/*")
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY "${SOURCE}/${folder}")
    continue()
  endif()
  if(NOT folder IN_LIST names)
    message(NOTICE "the folder ${folder} belongs to no layer")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()
  file(GLOB_RECURSE files RELATIVE "${SOURCE}"
    "${SOURCE}/${folder}/*.h" "${SOURCE}/${folder}/*.cpp" "${SOURCE}/${folder}/*.inc" "${SOURCE}/${folder}/*.c")
  list(SORT files)
  foreach(file IN LISTS files)
    file(STRINGS "${SOURCE}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(include IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${include}")
      string(REGEX MATCH "^[^/]+" target "${header}")
      if(header STREQUAL target OR target STREQUAL folder OR target IN_LIST reach_${folder})
        continue()
      endif()
      string(JOIN ", " allowed ${reach_${folder}})
      if(allowed STREQUAL "")
        set(allowed "(none)")
      endif()
      message(NOTICE "${file} includes ${header}, but the ${folder} layer may use only: ${allowed}")
      math(EXPR faults "${faults} + 1")
    endforeach()
  endforeach()
endforeach()

if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) go the wrong way between layers")
endif()
list(LENGTH names layer_count)
message(STATUS "every include follows the ${layer_count} layers")
