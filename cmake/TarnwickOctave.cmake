# Octave's MEX tool chain, and MEX modules for Octave as ordinary CMake targets.
#
# mkoctfile reports where Octave's mex.h lives; the module itself is built by
# CMake like every other target, so the exactness flags that
# TarnwickSettings.cmake sets with add_compile_options apply to it too.
#
# Sets TARNWICK_OCTAVE_FOUND, TARNWICK_MKOCTFILE, TARNWICK_OCTAVE_CLI,
# TARNWICK_OCTAVE_INCLUDE_DIRS and TARNWICK_OCTAVE_VERSION, and defines
#
#   tarnwick_add_octave_mex(<target> OUTPUT_NAME <name> OUTPUT_DIRECTORY <dir>
#                           SOURCES <files...> [LIBRARIES <libs...>]
#                           [EXPORTS <version script>])
#
# which builds <dir>/<name>.mex (Octave loads NAME.mex). With EXPORTS (a GNU
# ld version script) only the symbols it names leave the module, so the core
# linked into it never clashes with the host's own libraries. Octave's
# symbols are left undefined: the host process provides them when it loads
# the module, as with mkoctfile --mex.

include_guard(GLOBAL)

find_program(TARNWICK_MKOCTFILE NAMES mkoctfile DOC "Octave's mkoctfile")
find_program(TARNWICK_OCTAVE_CLI NAMES octave-cli DOC "Octave without GUI, for the Octave tests")

set(TARNWICK_OCTAVE_FOUND FALSE)
if(TARNWICK_MKOCTFILE)
  execute_process(COMMAND ${TARNWICK_MKOCTFILE} -p INCFLAGS
    OUTPUT_VARIABLE _tarnwick_octave_incflags
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _tarnwick_octave_rc)
  execute_process(COMMAND ${TARNWICK_MKOCTFILE} -p OCTAVE_VERSION
    OUTPUT_VARIABLE TARNWICK_OCTAVE_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(TARNWICK_OCTAVE_INCLUDE_DIRS)
  if(_tarnwick_octave_rc EQUAL 0)
    separate_arguments(_tarnwick_octave_incflags UNIX_COMMAND "${_tarnwick_octave_incflags}")
    foreach(_flag IN LISTS _tarnwick_octave_incflags)
      if(_flag MATCHES "^-I(.+)$")
        list(APPEND TARNWICK_OCTAVE_INCLUDE_DIRS "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  find_path(TARNWICK_OCTAVE_MEX_H NAMES mex.h PATHS ${TARNWICK_OCTAVE_INCLUDE_DIRS} NO_DEFAULT_PATH)
  if(TARNWICK_OCTAVE_MEX_H)
    set(TARNWICK_OCTAVE_FOUND TRUE)
    message(STATUS "Octave ${TARNWICK_OCTAVE_VERSION}: mex.h in ${TARNWICK_OCTAVE_MEX_H}")
  endif()
endif()

function(tarnwick_add_octave_mex target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME;OUTPUT_DIRECTORY;EXPORTS" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT TARNWICK_OCTAVE_FOUND)
    message(FATAL_ERROR "tarnwick_add_octave_mex: Octave's mex.h was not found")
  endif()
  add_library(${target} MODULE ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${TARNWICK_OCTAVE_INCLUDE_DIRS})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES})
  # $<1:...> keeps multi-config generators from adding a configuration folder.
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".mex"
    OUTPUT_NAME ${ARG_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY "$<1:${ARG_OUTPUT_DIRECTORY}>"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
    if(ARG_EXPORTS)
      target_link_options(${target} PRIVATE -Wl,--version-script=${ARG_EXPORTS})
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ARG_EXPORTS})
    endif()
  endif()
endfunction()
