# The test tiers, as ctest labels: `ctest -L <label>` runs one tier,
# `ctest -LE <label>` all but one.
#
#   unit     one unit at a time, in process: core, random, gateway (through
#            the in-process MEX host), io, slam, sim, and the fuzz corpus replay
#   octave   Octave scripts against the built mex_tarnwick modules
#   tools    the `tarnwick` program and the SLAM loop run end to end
#   install  an installed tree used from a project of its own
#
# tarnwick_label_tests(<label> <test>...) gives tests added with add_test
# their tier; GoogleTest programs take theirs from tarnwick_add_gtest's
# LABEL argument (tests/CMakeLists.txt), which passes it on through
# tarnwick_gtest_label_properties. A label not in the list is an error, so
# that a misspelt tier cannot leave a test out of `ctest -L`.
include_guard(GLOBAL)

# A global property, so every directory sees the list whichever included it first.
set_property(GLOBAL PROPERTY TARNWICK_TEST_LABELS unit octave tools install)

function(_tarnwick_check_labels)
  get_property(known GLOBAL PROPERTY TARNWICK_TEST_LABELS)
  foreach(label IN LISTS ARGN)
    if(NOT label IN_LIST known)
      message(FATAL_ERROR "test label '${label}' is none of: ${known}")
    endif()
  endforeach()
endfunction()

# tarnwick_label_tests(<label> <test>...): a test may carry more than one
# label (call again with another).
function(tarnwick_label_tests label)
  _tarnwick_check_labels(${label})
  foreach(test IN LISTS ARGN)
    get_test_property(${test} LABELS labels)
    if(NOT labels)
      set(labels)
    endif()
    list(APPEND labels ${label})
    set_tests_properties(${test} PROPERTIES LABELS "${labels}")
  endforeach()
endfunction()

# tarnwick_gtest_label_properties(<out-var> <label>): the PROPERTIES
# arguments for gtest_discover_tests that label every test it finds.
function(tarnwick_gtest_label_properties out label)
  _tarnwick_check_labels(${label})
  set(${out} PROPERTIES LABELS ${label} PARENT_SCOPE)
endfunction()
