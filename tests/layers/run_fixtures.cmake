# Runs scripts/check-layers.cmake on every fixture tree beside this file and
# compares its verdict: a tree with an expected.txt must fail with exactly
# those faults (one a line), a tree without one must pass. Run by CTest:
#   cmake -DSOURCE_DIR=<repository> -P tests/layers/run_fixtures.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(here "${SOURCE_DIR}/tests/layers")
file(GLOB fixtures LIST_DIRECTORIES true "${here}/*")
set(mismatches "")
set(count 0)
foreach(dir IN LISTS fixtures)
  if(NOT IS_DIRECTORY "${dir}")
    continue()
  endif()
  get_filename_component(name "${dir}" NAME)
  math(EXPR count "${count} + 1")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${dir}" -P "${SOURCE_DIR}/scripts/check-layers.cmake"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps the lines of an error message; compare with white space folded.
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${out} ${err}")
  string(REGEX MATCHALL "src/[^ ]+: " said_faults "${said}")
  list(LENGTH said_faults said_count)
  if(NOT EXISTS "${dir}/expected.txt")
    if(NOT rc EQUAL 0)
      string(APPEND mismatches "${name}: expected to pass, failed with:\n${err}\n")
    endif()
    continue()
  endif()
  file(STRINGS "${dir}/expected.txt" expected)
  list(LENGTH expected expected_count)
  if(rc EQUAL 0)
    string(APPEND mismatches "${name}: expected to fail, passed\n")
    continue()
  endif()
  foreach(fault IN LISTS expected)
    string(FIND "${said}" "${fault}" at)
    if(at EQUAL -1)
      string(APPEND mismatches "${name}: missing fault '${fault}'\n")
    endif()
  endforeach()
  if(NOT said_count EQUAL expected_count)
    string(APPEND mismatches "${name}: ${said_count} faults reported, ${expected_count} expected:\n${err}\n")
  endif()
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "no fixture trees under ${here}")
endif()
if(mismatches)
  message(FATAL_ERROR "layer check verdicts differ from the fixtures:\n${mismatches}")
endif()
message(STATUS "${count} fixture trees checked")
