# Writes the one fenced code block of a language in a Markdown file to a file of its own, so a
# document's example is built as it is printed. Fails when the document holds no such block or
# more than one.
#
# cmake -DINPUT=docs/page.md -DLANGUAGE=c -DOUTPUT=build/example.c -P extract_code_block.cmake
cmake_minimum_required(VERSION 3.25)
foreach(variable INPUT LANGUAGE OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "extract_code_block: ${variable} is not set")
  endif()
endforeach()

# Read whole, not as a list of lines, so semicolons and brackets in the code stay as they are.
file(READ "${INPUT}" text)
string(PREPEND text "\n")
set(opening "\n```${LANGUAGE}\n")
string(LENGTH "${opening}" opening_length)
set(block "")
set(blocks 0)
while(TRUE)
  string(FIND "${text}" "${opening}" at)
  if(at EQUAL -1)
    break()
  endif()
  math(EXPR blocks "${blocks} + 1")
  math(EXPR body "${at} + ${opening_length}")
  string(SUBSTRING "${text}" ${body} -1 text)
  # The closing fence is a line of its own; the body keeps its last line break.
  string(FIND "${text}" "\n```\n" end)
  if(end EQUAL -1)
    string(FIND "${text}" "\n```" end REVERSE)
    string(LENGTH "${text}" length)
    math(EXPR last "${length} - 4")
    if(end EQUAL -1 OR NOT end EQUAL last)
      message(FATAL_ERROR "${INPUT}: the ```${LANGUAGE} block is not closed")
    endif()
  endif()
  math(EXPR kept "${end} + 1")
  string(SUBSTRING "${text}" 0 ${kept} block)
  string(SUBSTRING "${text}" ${kept} -1 text)
endwhile()

if(NOT blocks EQUAL 1)
  message(FATAL_ERROR "${INPUT}: expected one ```${LANGUAGE} block, found ${blocks}")
endif()
# Written only when it changed, so an edit elsewhere in the document rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL block)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${block}")
