# curalis_shared_library(<target> OUTPUT_NAME <name> EXPORTS <version-script>
#                        [RUNPATH <runpath>] SOURCES ...)
#
# Every shipped library is built the same way: SONAME equal to the file name
# (lib<name>.so, no version suffix), hidden visibility by default, an explicit
# linker version script that lists exactly what the library exports, and
# -Bsymbolic so that a library's own references bind to its own definitions
# even when another library in the process exports the same names.
function(curalis_shared_library target)
  cmake_parse_arguments(L "" "OUTPUT_NAME;EXPORTS;RUNPATH" "SOURCES" ${ARGN})
  add_library(${target} SHARED ${L_SOURCES})
  if(NOT L_OUTPUT_NAME)
    set(L_OUTPUT_NAME ${target})
  endif()
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${L_OUTPUT_NAME}
    PREFIX "lib"
    NO_SONAME OFF
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${CURALIS_BUNDLE_DIR}/lib)
  # SONAME = file name, without the version suffix CMake would add.
  target_link_options(${target} PRIVATE
    "LINKER:-soname,lib${L_OUTPUT_NAME}.so"
    "LINKER:-Bsymbolic"
    "LINKER:--version-script=${L_EXPORTS}")
  # clang leaves the sanitizer runtime to the program, so a fuzz build's
  # libraries keep its symbols undefined.
  if(NOT CURALIS_WITH_FUZZ)
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${L_EXPORTS})
  if(L_RUNPATH)
    # DT_RUNPATH (not DT_RPATH) so LD_LIBRARY_PATH can still override in tests.
    target_link_options(${target} PRIVATE "LINKER:--enable-new-dtags")
    set_target_properties(${target} PROPERTIES
      BUILD_RPATH "${L_RUNPATH}"
      INSTALL_RPATH "${L_RUNPATH}"
      BUILD_WITH_INSTALL_RPATH ON)
  else()
    set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH ON)
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION CuralisFVMac/lib)
endfunction()
