# Assembles the Octave package tarball (cmake -P):
#   cmake -DSOURCE_DIR=... -DGENERATED_DIR=... -DWORK_DIR=... -DDESCRIPTION=... -DOUTPUT=... -P make_package.cmake
# tarnwick/DESCRIPTION, COPYING, inst/ (the toolbox and the example) and
# src/ (the Makefile and the sources it builds); the help files of the
# modules in inst/.
set(root ${WORK_DIR}/tarnwick)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${root}/inst ${root}/src)
file(COPY ${DESCRIPTION} DESTINATION ${root})
file(COPY ${SOURCE_DIR}/octave_package/COPYING DESTINATION ${root})

file(GLOB toolbox ${SOURCE_DIR}/toolbox/*.m)
list(FILTER toolbox EXCLUDE REGEX "/build_tarnwick\\.m$")  # MATLAB's build
file(COPY ${toolbox} ${SOURCE_DIR}/examples/tarnwick_slam.m DESTINATION ${root}/inst)

file(COPY ${SOURCE_DIR}/octave_package/Makefile DESTINATION ${root}/src)
foreach(folder common core random io slam gateway)
  file(GLOB sources ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.hpp
                    ${SOURCE_DIR}/${folder}/*.version)
  file(COPY ${sources} DESTINATION ${root}/src/${folder})
endforeach()
file(COPY ${GENERATED_DIR}/slam/slam_defaults.h DESTINATION ${root}/src/slam)
# The help files, beside which the Makefile puts the modules.
file(COPY ${SOURCE_DIR}/gateway/mex_tarnwick.m ${SOURCE_DIR}/gateway/mex_tarnwick_slam.m DESTINATION ${root}/inst)

get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${OUTPUT} tarnwick WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not write ${OUTPUT}")
endif()
