% The commands beside the nine, as Octave sees them: records released one by
% one, a session that makes and frees maps without growing, an image loaded
% into a map, the warning for a name of no command, and the help text.
variant = start_tests();
macos = strcmp(variant, "macos");
failures = {};

laser = struct("scan_size", 12, "scan_rate_hz", 5.5, "detection_angle_degrees", 180, ...
               "distance_no_detection_mm", 4000, "detection_margin", 0, "offset_mm", 0);

function kb = resident_kb()
  text = fileread("/proc/self/status");
  kb = str2double(regexp(text, 'VmRSS:\s*(\d+)', 'tokens', 'once'){1});
end

% Freed handles are refused like stale ones.
map = mex_tarnwick("Map_init", 16, 1.6);
mex_tarnwick("Map_free", map);
failures = check_error(failures, "a freed map", "tarnwick:unknownHandle", 0, {"Map_disp", map});
failures = check_error(failures, "a map freed twice", "tarnwick:unknownHandle", 0, {"Map_free", map});
if macos
  [scan, laser_handle] = mex_tarnwick("Scan_init", laser, 1);
  mex_tarnwick("Scan_free", scan, laser_handle);
  failures = check_error(failures, "the freed scan's laser", "tarnwick:unknownHandle", 0, ...
                         {"Scan_update", scan, laser_handle, int32(zeros(1, 12)), 600, [0 0]});
else
  scan = mex_tarnwick("Scan_init", laser, 1);
  mex_tarnwick("Scan_free", scan);
end
failures = check_error(failures, "a freed scan", "tarnwick:unknownHandle", 0, {"Scan_disp", scan});
randomizer = mex_tarnwick("Randomizer_init", 5);
mex_tarnwick("Randomizer_free", randomizer);
failures = check_error(failures, "a freed randomizer", "tarnwick:unknownHandle", 0, ...
                       {"Randomizer_free", randomizer});
failures = check_error(failures, "a scan freed as a map", "tarnwick:wrongHandleKind", 0, ...
                       {"Map_free", mex_tarnwick("Scan_init", laser, 1)});

% Maps of 200 x 200 pixels (80 KB each) made and freed in a loop: the
% process does not grow once the first few hundred have passed.
function make_and_free(count)
  for i = 1:count
    map = mex_tarnwick("Map_init", 200, 8);
    mex_tarnwick("Map_free", map);
  end
end
make_and_free(1500);
before_kb = resident_kb();
make_and_free(5000);
growth_kb = resident_kb() - before_kb;
failures = check(failures, growth_kb < 2048, ...
                 sprintf("5000 maps made and freed grew the process by %d KB", growth_kb));
printf("5000 maps of 80 KB made and freed: the process grew by %d KB\n", growth_kb);

% Map_set loads what Map_get returns; the sizes and classes are checked.
source = mex_tarnwick("Map_init", 32, 3.2);
if macos
  [scan, laser_handle] = mex_tarnwick("Scan_init", laser, 1);
  mex_tarnwick("Scan_update", scan, laser_handle, int32(900:100:2000), 600, [0 0]);
else
  scan = mex_tarnwick("Scan_init", laser, 1);
  mex_tarnwick("Scan_update", scan, int32(900:100:2000), 600, [0 0]);
end
mex_tarnwick("Map_update", source, scan, struct("x_mm", 1600, "y_mm", 1600, "theta_degrees", 10), 80, 600);
picture = mex_tarnwick("Map_get", source);
target = mex_tarnwick("Map_init", 32, 3.2);
mex_tarnwick("Map_set", target, picture);
failures = check(failures, isequal(mex_tarnwick("Map_get", target), picture), "Map_set then Map_get");
drawn = uint8(repmat(0:31, 32, 1) * 8);
mex_tarnwick("Map_set", target, drawn);
failures = check(failures, isequal(mex_tarnwick("Map_get", target), drawn), "a drawn image comes back");
failures = check_error(failures, "a double image", "tarnwick:wrongType", 0, ...
                       {"Map_set", target, double(drawn)});
failures = check_error(failures, "a logical image", "tarnwick:wrongType", 0, ...
                       {"Map_set", target, true(32)});
failures = check_error(failures, "a 31 x 32 image", "tarnwick:sizeMismatch", 0, ...
                       {"Map_set", target, drawn(1:31, :)});
failures = check_error(failures, "the image as a row", "tarnwick:sizeMismatch", 0, ...
                       {"Map_set", target, drawn(:).'});
failures = check(failures, isequal(mex_tarnwick("Map_get", target), drawn), "rejected images change nothing");

% A name of no command does nothing and warns once, with its identifier.
lastwarn("", "");
mex_tarnwick("Map_Init", 8, 1);
[message, identifier] = lastwarn();
failures = check(failures, strcmp(identifier, "tarnwick:unknownCommand"), ...
                 sprintf("the first unknown name warns: got '%s'", identifier));
lastwarn("", "");
mex_tarnwick("map_init", 8, 1);
mex_tarnwick(42);
[message, identifier] = lastwarn();
failures = check(failures, isempty(identifier), "later unknown names do not warn again");

% help mex_tarnwick lists every command with its arguments.
text = evalc("help mex_tarnwick");
for name = {"Map_init", "Map_disp", "Map_update", "Map_get", "Scan_init", "Scan_disp", ...
            "Scan_update", "Randomizer_init", "rmhcPositionSearch", "Map_free", "Scan_free", ...
            "Randomizer_free", "Map_set", "tarnwick:unknownCommand"}
  failures = check(failures, ~isempty(strfind(text, name{1})), ["help mex_tarnwick names " name{1}]);
end

finish_tests(failures, "mex_release_test");
