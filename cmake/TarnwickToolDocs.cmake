# The tool's man page, made by help2man from the built tool, and its bash
# completion; both installed with it.
include_guard(GLOBAL)

find_program(TARNWICK_HELP2MAN help2man DOC "help2man, for the tool's man page")
if(TARNWICK_HELP2MAN)
  set(_man ${CMAKE_CURRENT_BINARY_DIR}/man/tarnwick.1.gz)
  add_custom_command(OUTPUT ${_man}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:tarnwick> -DHELP2MAN=${TARNWICK_HELP2MAN}
            -DOUTPUT=${_man} -P ${PROJECT_SOURCE_DIR}/cmake/tarnwick_man_page.cmake
    DEPENDS tarnwick ${PROJECT_SOURCE_DIR}/cmake/tarnwick_man_page.cmake
    COMMENT "Man page of tarnwick (help2man)")
  add_custom_target(tarnwick_man_page ALL DEPENDS ${_man})
  install(FILES ${_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  set(TARNWICK_MAN_PAGE ${_man} CACHE INTERNAL "The tool's man page")
else()
  message(STATUS "help2man not found: no man page for tarnwick (scripts/install-deps.sh installs it)")
  unset(TARNWICK_MAN_PAGE CACHE)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/tools/tarnwick-completion.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tarnwick COMPONENT runtime)
