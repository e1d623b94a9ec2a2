# Shared compile settings and helpers for every component.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# Sanitizer selection through CURALIS_SANITIZE (address, thread or empty);
# the presets set it.
set(CURALIS_SANITIZE "" CACHE STRING "Sanitizer: address (with undefined), thread, or empty")
if(CURALIS_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(CURALIS_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# curalis_add_gtest(<target> LABEL <label> SOURCES ... LIBS ... [PROPERTIES ...])
# Builds one GoogleTest program and registers each case with ctest by name.
function(curalis_add_gtest target)
  cmake_parse_arguments(T "" "TIMEOUT;WORKING_DIRECTORY" "LABEL;SOURCES;LIBS;ENV" ${ARGN})
  if(NOT CURALIS_WITH_TESTS)
    return()
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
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
  # test through "cmake -E env", and the labels (e.g. "zkhp;nosan") are set
  # by a script that ctest includes after the discovered tests.
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${env})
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
