# Fuzz targets for the parsers of outside bytes (docs/fuzzing.md).
#
# curalis_add_fuzz(<name> LABEL <label>... SOURCES <harness.cpp> [<more.cpp>...]
#                  [LIBS <libraries>...] [INCLUDES <dirs>...] [DEFINES <defs>...]
#                  [CORPUS <dir>])
#
# The harness defines LLVMFuzzerTestOneInput (and, if it needs one-time set-up,
# LLVMFuzzerInitialize); it may include testing/fuzz/FuzzSupport.h. The seed corpus is CORPUS, by default corpus/<name>
# beside the calling CMakeLists.txt. One declaration gives, depending on the
# build:
#   - CURALIS_WITH_FUZZ (the "fuzz" preset, clang): fuzz/fuzz_<name>, a
#     libFuzzer program; scripts/fuzz runs every one of them.
#   - otherwise, with tests: tests/fuzz_<name>_replay, which runs the harness
#     once on every file of the corpus, registered with ctest as
#     "fuzz.<name>" with the labels "fuzz" and LABEL.

if(CURALIS_WITH_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CURALIS_WITH_FUZZ needs clang (libFuzzer); use the fuzz preset")
  endif()
  # Coverage feedback from every component, not only from the harnesses; the
  # sanitizers come from CURALIS_SANITIZE=address, which the preset sets.
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(curalis_fuzzers)
  set_property(GLOBAL PROPERTY CURALIS_FUZZ_MANIFEST "")

  # fuzz/targets.txt: one "<name> <corpus>" line per program, for scripts/fuzz.
  function(_curalis_write_fuzz_manifest)
    get_property(lines GLOBAL PROPERTY CURALIS_FUZZ_MANIFEST)
    list(JOIN lines "\n" text)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${text}\n")
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _curalis_write_fuzz_manifest)
elseif(CURALIS_WITH_TESTS)
  # The replay programs' main, compiled once.
  add_library(curalis_fuzz_replay STATIC ${CMAKE_SOURCE_DIR}/testing/fuzz/FuzzReplayMain.cpp)
endif()

function(curalis_add_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "LABEL;SOURCES;LIBS;INCLUDES;DEFINES" ${ARGN})
  if(NOT F_SOURCES)
    message(FATAL_ERROR "curalis_add_fuzz(${name}): SOURCES missing")
  endif()
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  get_filename_component(F_CORPUS ${F_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_DIRECTORY ${F_CORPUS})
    message(FATAL_ERROR "curalis_add_fuzz(${name}): no seed corpus at ${F_CORPUS}")
  endif()

  if(CURALIS_WITH_FUZZ)
    set(target fuzz_${name})
    add_executable(${target} ${F_SOURCES})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(curalis_fuzzers ${target})
    set_property(GLOBAL APPEND PROPERTY CURALIS_FUZZ_MANIFEST "${name} ${F_CORPUS}")
  elseif(CURALIS_WITH_TESTS)
    set(target fuzz_${name}_replay)
    add_executable(${target} ${F_SOURCES})
    target_link_libraries(${target} PRIVATE curalis_fuzz_replay)
    set_target_properties(${target} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CURALIS_TEST_BIN_DIR}
      BUILD_RPATH "${CURALIS_BUNDLE_DIR}/lib")
    add_test(NAME fuzz.${name} COMMAND ${target} ${F_CORPUS})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz;${F_LABEL}" TIMEOUT 120)
  else()
    return()
  endif()
  target_link_libraries(${target} PRIVATE ${F_LIBS} Threads::Threads)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/testing/fuzz)
  if(F_INCLUDES)
    target_include_directories(${target} PRIVATE ${F_INCLUDES})
  endif()
  if(F_DEFINES)
    target_compile_definitions(${target} PRIVATE ${F_DEFINES})
  endif()
endfunction()
