# What `cmake --install` puts in place: the libraries and headers of the
# layout that TARNWICK_MACOS_VARIANT selects (one layout per installation),
# under the GNU directory names.
#
#   tarnwick_install_library(<target> <name>)
#     for the selected layout's <target>: the file becomes libtarnwick_<name>
#     and the imported target tarnwick::<name>; static libraries are
#     installed unless BUILD_SHARED_LIBS asks for the shared ones
#     (cmake/TarnwickPackage.cmake).
#   tarnwick_install_headers(<folder> <headers...>)
#     the headers under include/tarnwick/<folder>/, where consumers include
#     them as "<folder>/<header>", as the sources do.

include_guard(GLOBAL)
include(GNUInstallDirs)

set(TARNWICK_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tarnwick)
set(TARNWICK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarnwick)
# The Octave module of the selected layout (Octave's addpath reaches it there).
set(TARNWICK_INSTALL_OCTAVEDIR ${CMAKE_INSTALL_LIBDIR}/tarnwick/octave)

function(tarnwick_install_library target name)
  if(NOT target MATCHES "_${TARNWICK_DEFAULT_VARIANT}$" AND NOT target STREQUAL "tarnwick_common")
    return()
  endif()
  set_target_properties(${target} PROPERTIES OUTPUT_NAME tarnwick_${name} EXPORT_NAME ${name})
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${TARNWICK_INSTALL_INCLUDEDIR}>)
  if(name MATCHES "^(io|slam)$")
    target_compile_features(${target} INTERFACE cxx_std_17)  # their headers are C++17
  endif()
  if(NOT BUILD_SHARED_LIBS)
    install(TARGETS ${target} EXPORT TarnwickTargets
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  endif()
endfunction()

function(tarnwick_install_headers folder)
  install(FILES ${ARGN} DESTINATION ${TARNWICK_INSTALL_INCLUDEDIR}/${folder} COMPONENT development)
endfunction()
