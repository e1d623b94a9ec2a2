# Shared compile settings and helpers for every component.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# Unity builds: each target compiles its sources in batches of eight, one
# compiler run per batch, so the standard library and the other headers a
# batch shares are read and their templates instantiated once, not eight
# times (measured on eight engine files at -O2 -g: 12 s of CPU against
# 33 s). A file whose file-local helpers share a name with a function of
# another file of its target is compiled on its own
# (SKIP_UNITY_BUILD_INCLUSION beside the target), so no call can meet the
# other file's helper (found from the compiler's redefinition errors and by
# comparing the names of the file-local functions in each target's objects
# with the names its other objects define or call). CURALIS_UNITY=OFF
# compiles every file on its own.
option(CURALIS_UNITY "Compile each target's sources in batches (unity build)" ON)
set(CMAKE_UNITY_BUILD ${CURALIS_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
# A test's fixture in an unnamed namespace is the base of the test class
# gtest declares: within one file that is fine, but in a batch GCC takes the
# included file for a header and warns.
if(CURALIS_UNITY)
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
endif()

# curalis_unity_alone(<file>...): files of the calling folder that a unity
# build compiles on their own (see above).
function(curalis_unity_alone)
  foreach(f IN LISTS ARGN)
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Sanitizer selection through CURALIS_SANITIZE (address, thread or empty);
# the presets set it.
set(CURALIS_SANITIZE "" CACHE STRING "Sanitizer: address (with undefined), thread, or empty")
# Failures, sanitizer reports and backtraces need file and line, not full
# debug information: line tables only (-g1, after the build type's -g) make
# every build cheaper (the library and app files of the default build took
# 25-37 % less compile time, measured on four of them).
# CURALIS_FULL_DEBUG_INFO=ON keeps the build type's own -g, for a debugger.
option(CURALIS_FULL_DEBUG_INFO "Keep full debug information (-g) instead of line tables only" OFF)
if(NOT CURALIS_FULL_DEBUG_INFO)
  add_compile_options(-g1)
endif()
if(CURALIS_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(CURALIS_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Test programs are drivers: they are compiled with line tables only (-g1:
# failures and sanitizer reports keep file and line) and without
# optimisation (-O0); the code under test keeps the build's own flags.
# Measured on test files of ours: -O2 -g took about 40 % more compile time
# than -O1 -g1, and -O1 about 18 % more than -O0 (24.2 s against 19.9 s
# for a batch of engine tests). The test runs mostly wait on peers and
# time-outs, so the drivers' speed hardly shows.
set(CURALIS_TEST_COMPILE_OPTIONS -g1 -O0 -pthread)
# In the AddressSanitizer build the test programs keep AddressSanitizer but
# leave out UndefinedBehaviorSanitizer's checks: the code under test keeps
# both, and the checks on a test file's own arithmetic cost a quarter to a
# third of its compile time (38 s against 25 s for one batch of service
# tests; 494 s against 652 s for all the test programs' batches).
if(CURALIS_SANITIZE STREQUAL "address")
  list(APPEND CURALIS_TEST_COMPILE_OPTIONS -fno-sanitize=undefined)
endif()

# Every test program reads GoogleTest from one precompiled header, built
# once per build tree by the small program below with the test programs'
# flags and reused by all (-pthread everywhere, as GLib and Qt programs get
# it anyway); where a program's flags still differ (Qt's -fPIC) the compiler
# warns and reads the header as usual. Only gtest.h: a larger header costs
# more to load than it saves (measured).
# CURALIS_TEST_PCH=OFF turns it off.
option(CURALIS_TEST_PCH "Precompile the GoogleTest header for the test programs" ON)
function(_curalis_test_pch_holder)
  if(TARGET curalis_test_pch)
    return()
  endif()
  set(main "${CMAKE_BINARY_DIR}/curalis_test_pch.cpp")
  if(NOT EXISTS "${main}")
    file(WRITE "${main}" "int main() { return 0; }\n")
  endif()
  add_executable(curalis_test_pch "${main}")
  target_link_libraries(curalis_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_compile_options(curalis_test_pch PRIVATE ${CURALIS_TEST_COMPILE_OPTIONS})
  target_precompile_headers(curalis_test_pch PRIVATE <gtest/gtest.h>)
  set_target_properties(curalis_test_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
endfunction()

# curalis_add_gtest(<target> LABEL <label> SOURCES ... LIBS ...
#                   [ENV ...] [TIMEOUT s] [WORKING_DIRECTORY dir] [SANITIZERS address|thread ...])
# Builds one GoogleTest program and registers each case with ctest by name.
# SANITIZERS names the sanitizer builds the program is part of (default: both);
# a program that starts no thread and calls nothing that does can leave out
# "thread", since ThreadSanitizer has nothing to find there.
find_program(CURALIS_ENV_PROGRAM env REQUIRED)
function(curalis_add_gtest target)
  cmake_parse_arguments(T "" "TIMEOUT;WORKING_DIRECTORY" "LABEL;SOURCES;LIBS;ENV;SANITIZERS" ${ARGN})
  if(NOT CURALIS_WITH_TESTS)
    return()
  endif()
  if(CURALIS_SANITIZE AND T_SANITIZERS AND NOT CURALIS_SANITIZE IN_LIST T_SANITIZERS)
    return()
  endif()
  add_executable(${target} ${T_SOURCES})
  # An AddressSanitizer test program linked as a position-independent
  # executable spends a third of its start relocating its data (over a
  # million relative relocations in the largest); each case starts the
  # program anew, so it is linked at a fixed address (0.23 s of CPU to start
  # the largest instead of 0.33 s).
  if(CURALIS_SANITIZE STREQUAL "address")
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_options(${target} PRIVATE ${CURALIS_TEST_COMPILE_OPTIONS})
  if(CURALIS_TEST_PCH)
    _curalis_test_pch_holder()
    target_precompile_headers(${target} REUSE_FROM curalis_test_pch)
  endif()
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CURALIS_TEST_BIN_DIR}
    BUILD_RPATH "${CURALIS_BUNDLE_DIR}/lib")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(env "CURALIS_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "CURALIS_BINARY_DIR=${CMAKE_BINARY_DIR}"
          "CURALIS_BUNDLE_DIR=${CURALIS_BUNDLE_DIR}" ${T_ENV})
  # gtest_discover_tests cannot carry a list in a property (its script
  # splits every value at ";"), so the environment comes from running each
  # test through env(1), and the labels (e.g. "zkhp;nosan") are set by a
  # script that ctest includes after the discovered tests. env, not
  # "cmake -E env": cmake's start costs some 30 ms of CPU, paid once per
  # test and build (about 45 s of each test run's CPU).
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${CURALIS_ENV_PROGRAM} ${env})
  # Every parameterised suite names its cases; without NO_PRETTY_VALUES the
  # discovery script would keep gtest's "# GetParam() = ..." note (a byte dump
  # for structs) in the ctest names of such cases.
  gtest_discover_tests(${target}
    NO_PRETTY_VALUES
    WORKING_DIRECTORY ${T_WORKING_DIRECTORY}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${labels_file}"
    "foreach(_test IN LISTS ${target}_TESTS)\n"
    "  set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"${T_LABEL}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()
