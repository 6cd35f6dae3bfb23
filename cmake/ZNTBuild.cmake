# Build helpers shared by every folder of the project.

# Warnings as errors for the project's own code.
set(ZNT_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor
    -Wno-unused-parameter)

# The compiler's function-effect analysis over the libraries of the project
# (not the tests' stand-ins): a function marked ZNT_REALTIME that calls an
# unmarked, allocating or locking one does not build.
option(ZNT_REALTIME_CHECK "Check the real-time marks with -Wfunction-effects (clang)" ON)
set(ZNT_LIBRARY_CHECKS)
if(ZNT_REALTIME_CHECK AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ZNT_LIBRARY_CHECKS -Wfunction-effects)
endif()
# The thread-safety analysis over the same libraries: a field read or written
# without the lock it names, or a function called without the locks it
# requires, does not build (Platform/base/ThreadSafety.h).
option(ZNT_LOCK_CHECK "Check the lock annotations with -Wthread-safety (clang)" ON)
set(ZNT_LOCK_CHECKS)
if(ZNT_LOCK_CHECK AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(ZNT_LOCK_CHECKS -Wthread-safety -Wthread-safety-beta)
  list(APPEND ZNT_LIBRARY_CHECKS ${ZNT_LOCK_CHECKS})
endif()

if(ZNT_SANITIZE)
  string(REPLACE ";" "," _znt_san "${ZNT_SANITIZE}")
  add_compile_options(-fsanitize=${_znt_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_znt_san})
endif()

# Adds every immediate subfolder of DIR that has a CMakeLists.txt, so a new
# subsystem or facility joins the build without touching a shared file.
function(znt_add_subdirectories dir)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${dir}
       ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT _children)
  foreach(_child ${_children})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${_child}/CMakeLists.txt)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${dir}/${_child} ${CMAKE_BINARY_DIR}/${dir}/${_child})
    endif()
  endforeach()
endfunction()

# znt_add_library(NAME [STATIC|SHARED] SOURCES ... [LIBS ...])
# A library of the project: warnings as errors, includes from the project root.
#
# A platform facility (NAME znt_platform_<facility>) is no library of its own:
# its sources and LIBS join the one shared platform library znt_platform, and
# NAME becomes a name for znt_platform, so that every program, module and
# test of a process shares one handle table, COM state, registry connection
# and set of fault points. LIBS naming other facilities are then only there
# for the reader.
function(znt_add_library name)
  cmake_parse_arguments(A "SHARED;STATIC" "" "SOURCES;LIBS" ${ARGN})
  if(name MATCHES "^znt_platform_" AND NOT A_SHARED)
    if(NOT TARGET znt_platform)
      message(FATAL_ERROR "${name}: platform facilities are added from Platform/CMakeLists.txt")
    endif()
    target_sources(znt_platform PRIVATE ${A_SOURCES})
    set(_outside ${A_LIBS})
    list(FILTER _outside EXCLUDE REGEX "^znt_platform")
    target_link_libraries(znt_platform PUBLIC ${_outside})
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE znt_platform)
    return()
  endif()
  if(A_SHARED)
    add_library(${name} SHARED ${A_SOURCES})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZNT_WARNINGS} ${ZNT_LIBRARY_CHECKS})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# znt_add_test(NAME SOURCES ... [LIBS ...] [THREADED] [REALTIME])
# One GoogleTest binary; every test case is its own CTest test and so its own
# process with its own platform root. THREADED labels the cases for the
# ThreadSanitizer run, REALTIME for the real-time sanitizer run.
function(znt_add_test name)
  if(NOT ZNT_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "THREADED;REALTIME" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${ZNT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} znt_testing GTest::gmock)
  set(_labels unit)
  if(A_THREADED)
    set(_labels threaded)
  endif()
  # One label per test (a list does not survive test discovery); ctest -L
  # takes a pattern, so "unit_realtime" answers both -L unit and -L realtime.
  if(A_REALTIME)
    set(_labels ${_labels}_realtime)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${_labels}" TIMEOUT 300)
endfunction()

# znt_add_test_module(NAME FILE SOURCES ... [LIBS ...])
# A shared object that tests load at run time, with the file name FILE in
# bin/ beside the tests (named as a platform module is: "x.dll"). A module
# that calls the platform lists znt_platform in LIBS, as every module does.
# Built only with the tests.
function(znt_add_test_module name file)
  if(NOT ZNT_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${ZNT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME "${file}"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# znt_add_fuzzer(NAME SOURCES ... [LIBS ...] CORPUS dir)
# A libFuzzer target, built only with ZNT_FUZZ. The test script runs each one
# listed in fuzzers.txt for a bounded time over a copy of its seed corpus.
function(znt_add_fuzzer name)
  if(NOT ZNT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${ZNT_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.txt "${name} ${A_CORPUS}\n")
endfunction()

# znt_add_benchmark(NAME SOURCES ... [LIBS ...])
function(znt_add_benchmark name)
  if(NOT ZNT_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${ZNT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark znt_heap_call_counter)
endfunction()

# znt_add_layer(NAME LIBS ...)
# One subsystem folder as one static library, with no list of files to keep:
#   *.cpp                       the library
#   tests/*Test.cpp             one test binary each, linked with the library;
#                               a file with the line "// ZNT_TEST_THREADED"
#                               gets the threaded label, one with the line
#                               "// ZNT_TEST_REALTIME" the realtime label
#   fuzz/*Fuzzer.cpp            one fuzz target each, seed corpus fuzz/corpus/<Name>/
#   bench/*Benchmark.cpp        one benchmark binary each
#   *.cmake                     extra rules of the folder, included last
# LIBS are every library the layer's code uses: the layers below it, the
# platform (znt_platform), outside libraries. What the layer's code may
# include is checked against cmake/ZNTLayering.cmake. OPTIONAL_LIBS, once a
# way to link what happened to exist, are now linked like LIBS: a missing one
# fails the build instead of hiding.
function(znt_add_layer name)
  cmake_parse_arguments(A "" "" "LIBS;OPTIONAL_LIBS" ${ARGN})
  set(_libs ${A_LIBS} ${A_OPTIONAL_LIBS})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _sources)
    # A folder without code yet: an interface library, so dependents still link.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${_libs})
    return()
  endif()
  znt_add_library(${name} SOURCES ${_sources} LIBS ${_libs})

  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*Test.cpp)
  foreach(_t ${_tests})
    get_filename_component(_stem ${_t} NAME_WE)
    file(STRINGS ${_t} _marker REGEX "^// ZNT_TEST_THREADED")
    file(STRINGS ${_t} _realtime REGEX "^// ZNT_TEST_REALTIME")
    set(_flags)
    if(_marker)
      list(APPEND _flags THREADED)
    endif()
    if(_realtime)
      list(APPEND _flags REALTIME)
    endif()
    znt_add_test(${name}_${_stem} SOURCES ${_t} LIBS ${name} ${_flags})
  endforeach()

  file(GLOB _fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*Fuzzer.cpp)
  foreach(_f ${_fuzzers})
    get_filename_component(_stem ${_f} NAME_WE)
    znt_add_fuzzer(${name}_${_stem} SOURCES ${_f} LIBS ${name}
                   CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${_stem})
  endforeach()

  file(GLOB _benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*Benchmark.cpp)
  foreach(_b ${_benches})
    get_filename_component(_stem ${_b} NAME_WE)
    znt_add_benchmark(${name}_${_stem} SOURCES ${_b} LIBS ${name})
  endforeach()

  file(GLOB _extras CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _extras)
  foreach(_e ${_extras})
    include(${_e})
  endforeach()
endfunction()

# znt_check_layering(): every build checks the include lines of Core/,
# Platform/, ProcessingLibrary/ and Tools/ against cmake/ZNTLayering.cmake
# before it compiles anything, and fails on an include the table does not
# allow. The tests also run the check over small trees of right and wrong
# includes. Called once, after every folder has been added.
function(znt_check_layering)
  include(${CMAKE_SOURCE_DIR}/cmake/ZNTLayering.cmake)
  znt_layering_globs(${CMAKE_SOURCE_DIR} _globs)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${_globs})
  set(_stamp ${CMAKE_BINARY_DIR}/layering.stamp)
  add_custom_command(OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -DZNT_ROOT=${CMAKE_SOURCE_DIR} -DZNT_STAMP=${_stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/ZNTCheckLayering.cmake
    DEPENDS ${_files} ${CMAKE_SOURCE_DIR}/cmake/ZNTCheckLayering.cmake
            ${CMAKE_SOURCE_DIR}/cmake/ZNTLayering.cmake
    COMMENT "Checking include lines against the layering table"
    VERBATIM)
  add_custom_target(znt_layering ALL DEPENDS ${_stamp})
  # Compiling starts only after the check, so a wrong include is reported as
  # such rather than as whatever error it causes.
  add_dependencies(znt_platform znt_layering)
  if(ZNT_TESTS)
    add_test(NAME LayeringCheck
      COMMAND ${CMAKE_COMMAND} -DZNT_SOURCE=${CMAKE_SOURCE_DIR}
              -DZNT_WORK=${CMAKE_BINARY_DIR}/layering-cases
              -P ${CMAKE_SOURCE_DIR}/cmake/tests/LayeringCheckTest.cmake)
    set_tests_properties(LayeringCheck PROPERTIES LABELS unit)
  endif()
endfunction()
