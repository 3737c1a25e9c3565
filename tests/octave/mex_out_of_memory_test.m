% A core allocation that fails becomes the error tarnwick:outOfMemory with the
% core's message, and Octave and the module go on. ctest runs this script with
% the address space limited to 2 GiB, so the 4 GiB of pixels of a
% 46340-pixel map cannot be had.
variant = start_tests();
failures = {};
try
  map = mex_tarnwick("Map_init", 46340, 1);
  failures = check(failures, false, "Map_init of 46340 pixels must fail under the memory limit");
catch err
  failures = check(failures, strcmp(err.identifier, "tarnwick:outOfMemory"), ["identifier: " err.identifier]);
  bytes = sprintf("%d", 2 * 46340 * 46340);
  failures = check(failures, ~isempty(strfind(err.message, ["Unable to allocate " bytes " bytes"])), ...
                   ["message: " err.message]);
end
failures = check(failures, ~exist("map", "var"), "no handle was assigned");
failures = check(failures, isequal(size(mex_tarnwick("Map_get", mex_tarnwick("Map_init", 64, 6.4))), [64 64]), ...
                 "the module goes on working");
finish_tests(failures, ["mex_out_of_memory_test (" variant ")"]);
