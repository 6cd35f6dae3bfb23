# Runs the layering check over small trees, one per case, and compares what
# it says with what the table means. Script mode:
#   cmake -DZNT_SOURCE=<project root> -DZNT_WORK=<scratch folder> -P LayeringCheckTest.cmake
cmake_minimum_required(VERSION 3.25)

# Each case: the file to write | its include line | "" when allowed, else a
# text the check must print for it.
set(_cases
  "Core/settings/A.cpp|#include \"Core/engine/B.h\"|Core/settings may not include Core/engine"
  "Core/settings/A.cpp|#include \"Core/audio/B.h\"|Core/settings may not include Core/audio"
  "Core/audio/A.cpp|#include \"Core/engine/B.h\"|Core/audio may not include Core/engine"
  "Core/engine/A.cpp|#include \"Core/apo/B.h\"|Core/engine may not include Core/apo"
  "Platform/com/A.cpp|#include \"Core/settings/B.h\"|Platform may not include Core/settings"
  "ProcessingLibrary/znttech/A.cpp|#include \"Core/settings/B.h\"|ProcessingLibrary/znttech may not include Core/settings"
  "Platform/com/A.cpp|#include <ZNTTechProcess.h>|Platform may not include ProcessingLibrary/include"
  "Core/audio/A.cpp|#include \"Platform/testing/B.h\"|test support is for test code only"
  "Core/engine/A.cpp|#include \"Core/audio/tests/B.h\"|a tests folder is private to the tests of Core/audio"
  "Core/engine/tests/A.cpp|#include \"Core/audio/tests/B.h\"|a tests folder is private to the tests of Core/audio"
  "Core/foo/A.cpp|#include \"Platform/base/B.h\"|the folder Core/foo has no row"
  "Core/engine/A.cpp|#include \"Core/settings/B.h\"|"
  "Core/engine/A.cpp|#include <ZNTTechProcess.h>|"
  "Core/audio/tests/A.cpp|#include \"Core/audio/testing/B.h\"|"
  "Core/engine/bench/A.cpp|#include \"Platform/testing/B.h\"|"
  "Core/apo/A.cpp|#include \"Core/engine/B.h\"|"
  "Tools/host/A.cpp|#include \"Core/apo/B.h\"|"
  "Platform/com/A.cpp|#include \"Platform/registry/B.h\"|"
  "Core/settings/A.cpp|  #  include   \"Core/engine/B.h\"|Core/settings may not include Core/engine"
  "Core/settings/A.cpp|// #include \"Core/engine/B.h\"|"
  "Core/settings/A.cpp|#include <vector>|"
)

set(_failed 0)
set(_index 0)
foreach(_case ${_cases})
  string(REPLACE "|" ";" _parts "${_case}")
  list(GET _parts 0 _file)
  list(GET _parts 1 _line)
  list(LENGTH _parts _count)
  set(_expected "")
  if(_count GREATER 2)
    list(GET _parts 2 _expected)
  endif()

  set(_tree ${ZNT_WORK}/case${_index})
  file(REMOVE_RECURSE ${_tree})
  file(WRITE ${_tree}/${_file} "${_line}\n")
  file(WRITE ${_tree}/ProcessingLibrary/include/ZNTTechProcess.h "")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DZNT_ROOT=${_tree} -P ${ZNT_SOURCE}/cmake/ZNTCheckLayering.cmake
    RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  set(_said "${_out}${_err}")
  if(_expected STREQUAL "")
    if(NOT _result EQUAL 0)
      message("case ${_index} (${_file}: ${_line}): refused, but allowed:\n${_said}")
      math(EXPR _failed "${_failed} + 1")
    endif()
  else()
    string(FIND "${_said}" "${_expected}" _at)
    if(_result EQUAL 0 OR _at EQUAL -1)
      message("case ${_index} (${_file}: ${_line}): expected \"${_expected}\", got:\n${_said}")
      math(EXPR _failed "${_failed} + 1")
    endif()
  endif()
  math(EXPR _index "${_index} + 1")
endforeach()

if(_failed GREATER 0)
  message(FATAL_ERROR "${_failed} layering case(s) wrong")
endif()
