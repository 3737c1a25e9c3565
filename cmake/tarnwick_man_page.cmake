# cmake -DTOOL=<tarnwick> -DHELP2MAN=<help2man> -DOUTPUT=<tarnwick.1.gz> -P tarnwick_man_page.cmake
#
# The man page of the built tool: help2man over `tarnwick --help` and
# `--version`, with a COMMANDS section holding each command's own --help.
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE top COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE ".*\nSubcommands:\n" "" listed "${top}")
string(REGEX MATCHALL "(^|\n)  [a-z]+" commands "${listed}")

set(include "[COMMANDS]\n")
foreach(command IN LISTS commands)
  string(STRIP "${command}" command)
  execute_process(COMMAND ${TOOL} ${command} --help OUTPUT_VARIABLE help COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND include ".SS tarnwick ${command}\n.nf\n${help}.fi\n")
endforeach()
get_filename_component(directory ${OUTPUT} DIRECTORY)
file(WRITE ${directory}/tarnwick.h2m "${include}")
execute_process(COMMAND ${HELP2MAN} --no-info --section=1
    "--name=2D laser-scan SLAM from the command line"
    --include=${directory}/tarnwick.h2m --output=${directory}/tarnwick.1 ${TOOL}
  COMMAND_ERROR_IS_FATAL ANY)
file(ARCHIVE_CREATE OUTPUT ${OUTPUT} PATHS ${directory}/tarnwick.1 FORMAT raw COMPRESSION GZip)
