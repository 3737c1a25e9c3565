% Every rejected call of mex_tarnwick raises an error with its tarnwick:
% identifier and a message naming the command, and changes no record: the
% map's image stays, the scan's points stay, and the randomizer stays in step
% with a twin of the same seed. Also: a ray without error gradient, and
% handles from before the module was cleared.
[variant, macos, laser, sweep, position] = test_setup();
failures = {};

map = mex_tarnwick("Map_init", 32, 3.2);
if macos
  [scan, laser_handle] = mex_tarnwick("Scan_init", laser, 1);
  wide = laser;
  wide.scan_size = 24;
  [wide_scan, wide_laser] = mex_tarnwick("Scan_init", wide, 1);
  scan_update = {"Scan_update", scan, laser_handle, sweep, 200, [40 3]};
else
  scan = mex_tarnwick("Scan_init", laser, 1);
  scan_update = {"Scan_update", scan, sweep, 200, [40 3]};
end
mex_tarnwick(scan_update{:});
mex_tarnwick("Map_update", map, scan, position, 80, 600);
randomizer = mex_tarnwick("Randomizer_init", 21);
twin = mex_tarnwick("Randomizer_init", 21);

% Valid calls; each row below changes one argument of one of them.
valid = struct( ...
  "Map_init", {{"Map_init", 16, 1.6}}, ...
  "Map_disp", {{"Map_disp", map}}, ...
  "Map_update", {{"Map_update", map, scan, position, 50, 600}}, ...
  "Map_get", {{"Map_get", map}}, ...
  "Scan_init", {{"Scan_init", laser, 1}}, ...
  "Scan_disp", {{"Scan_disp", scan}}, ...
  "Scan_update", {scan_update}, ...
  "Randomizer_init", {{"Randomizer_init", 3}}, ...
  "rmhcPositionSearch", {{"rmhcPositionSearch", position, map, scan, laser, 50, 5, 30, randomizer}});
distances = 2 + macos;  % argument numbers of Scan_update
velocities = 4 + macos;

without = @(s, field) rmfield(s, field);
with = @(s, field, value) setfield(s, field, value);
missing = "leave it out";

% {what, command, argument, replacement, identifier, outputs}
bad = {
  "Map_init without size_meters", "Map_init", 2, missing, "tarnwick:missingArgument", 1
  "Map_update without hole_width_mm", "Map_update", 5, missing, "tarnwick:missingArgument", 0
  "Scan_update without velocities", "Scan_update", velocities, missing, "tarnwick:missingArgument", 0
  "search without the laser argument", "rmhcPositionSearch", 4, missing, "tarnwick:missingArgument", 3
  "search without randomizer", "rmhcPositionSearch", 8, missing, "tarnwick:missingArgument", 3
  "size_pixels as text", "Map_init", 1, "800", "tarnwick:wrongType", 1
  "size_pixels empty", "Map_init", 1, [], "tarnwick:wrongType", 1
  "size_pixels complex", "Map_init", 1, 16 + 1i, "tarnwick:wrongType", 1
  "size_pixels sparse", "Map_init", 1, sparse(16), "tarnwick:wrongType", 1
  "size_pixels logical", "Map_init", 1, true, "tarnwick:wrongType", 1
  "size_meters a cell", "Map_init", 2, {1.6}, "tarnwick:wrongType", 1
  "quality as text", "Map_update", 4, "q", "tarnwick:wrongType", 0
  "deviation as text", "rmhcPositionSearch", 5, "5", "tarnwick:wrongType", 3
  "position as a number", "Map_update", 3, 1, "tarnwick:wrongType", 0
  "position without elements", "Map_update", 3, repmat(position, 0, 0), "tarnwick:wrongType", 0
  "position without y_mm", "Map_update", 3, without(position, "y_mm"), "tarnwick:missingField", 0
  "position with text theta", "Map_update", 3, with(position, "theta_degrees", "0"), "tarnwick:wrongType", 0
  "start without theta_degrees", "rmhcPositionSearch", 1, without(position, "theta_degrees"), "tarnwick:missingField", 3
  "laser without scan_rate_hz", "Scan_init", 1, without(laser, "scan_rate_hz"), "tarnwick:missingField", 1
  "laser without offset_mm", "Scan_init", 1, without(laser, "offset_mm"), "tarnwick:missingField", 1
  "laser with an empty detection angle", "Scan_init", 1, with(laser, "detection_angle_degrees", []), "tarnwick:wrongType", 1
  "size_pixels 0.9 (becomes 0)", "Map_init", 1, 0.9, "tarnwick:outOfRange", 1
  "size_pixels 46341", "Map_init", 1, 46341, "tarnwick:outOfRange", 1
  "size_pixels NaN", "Map_init", 1, NaN, "tarnwick:outOfRange", 1
  "size_meters 0", "Map_init", 2, 0, "tarnwick:outOfRange", 1
  "size_meters Inf", "Map_init", 2, Inf, "tarnwick:outOfRange", 1
  "quality 257", "Map_update", 4, 257, "tarnwick:outOfRange", 0
  "quality -1", "Map_update", 4, -1, "tarnwick:outOfRange", 0
  "seed 2^31", "Randomizer_init", 1, 2^31, "tarnwick:outOfRange", 1
  "iteration_limit -Inf", "rmhcPositionSearch", 7, -Inf, "tarnwick:outOfRange", 3
  "span -1", "Scan_init", 2, -1, "tarnwick:outOfRange", 1
  "scan_size x span beyond the capacity", "Scan_init", 1, with(laser, "scan_size", 2^31 - 1), "tarnwick:outOfRange", 1
  "detection_margin -1", "Scan_init", 1, with(laser, "detection_margin", -1), "tarnwick:outOfRange", 1
  "scan_rate_hz 0", "Scan_init", 1, with(laser, "scan_rate_hz", 0), "tarnwick:outOfRange", 1
  "scan_rate_hz reaching 2^31 degrees per second", "Scan_init", 1, with(laser, "scan_rate_hz", 2^31 / 360), "tarnwick:outOfRange", 1
  "distance_no_detection_mm 2^31", "Scan_init", 1, with(laser, "distance_no_detection_mm", 2^31), "tarnwick:outOfRange", 1
  "distances as doubles", "Scan_update", distances, double(sweep), "tarnwick:wrongType", 0
  "11 distances for 12 beams", "Scan_update", distances, sweep(1:11), "tarnwick:arrayTooShort", 0
  "one velocity", "Scan_update", velocities, 40, "tarnwick:arrayTooShort", 0
  "velocities as int32", "Scan_update", velocities, int32([40 3]), "tarnwick:wrongType", 0
  "a scan handle for a map", "Map_disp", 1, scan, "tarnwick:wrongHandleKind", 0
  "a randomizer handle for a map", "Map_get", 1, randomizer, "tarnwick:wrongHandleKind", 1
  "a map handle for a scan", "Map_update", 2, map, "tarnwick:wrongHandleKind", 0
  "a map handle for a scan to update", "Scan_update", 1, map, "tarnwick:wrongHandleKind", 0
  "a made-up handle", "Map_disp", 1, int64(123456789), "tarnwick:unknownHandle", 0
  "a handle 8 bytes into a map", "Map_update", 1, map + 8, "tarnwick:unknownHandle", 0
  "a map handle as a double", "Map_get", 1, double(map), "tarnwick:invalidHandle", 1
  "a 1x2 int64 for a map", "Map_disp", 1, [map map], "tarnwick:invalidHandle", 0
  "a map handle for the randomizer", "rmhcPositionSearch", 8, map, "tarnwick:wrongHandleKind", 3
  "a made-up randomizer", "rmhcPositionSearch", 8, 987654321, "tarnwick:unknownHandle", 3
  "text for the randomizer", "rmhcPositionSearch", 8, "r", "tarnwick:invalidHandle", 3
  "Map_init with two outputs", "Map_init", 0, missing, "tarnwick:tooManyOutputs", 2
  "Map_disp with an output", "Map_disp", 0, missing, "tarnwick:tooManyOutputs", 1
  "search with four outputs", "rmhcPositionSearch", 0, missing, "tarnwick:tooManyOutputs", 4
};
if macos
  bad = [bad; {
    "a scan handle for the laser", "Scan_update", 2, scan, "tarnwick:wrongHandleKind", 0
    "a laser that sweeps more than the scan holds", "Scan_update", 2, wide_laser, "tarnwick:laserMismatch", 0
    "an empty search laser", "rmhcPositionSearch", 4, [], "tarnwick:wrongType", 3
    "a search laser without offset_mm", "rmhcPositionSearch", 4, without(laser, "offset_mm"), "tarnwick:missingField", 3
  }];
end

function pose = next_pose(map, scan, laser, randomizer)
  [x, y, theta] = mex_tarnwick("rmhcPositionSearch", struct("x_mm", 1610, "y_mm", 1590, "theta_degrees", 2), ...
                               map, scan, laser, 50, 5, 20, randomizer);
  pose = [x y theta];
end

for k = 1:rows(bad)
  [what, name, argument, replacement, identifier, nlhs] = bad{k, :};
  call = valid.(name);
  if argument > 0
    if ischar(replacement) && strcmp(replacement, missing)
      call = call(1:argument);  % arguments 1 to argument - 1 after the name
    else
      call{argument + 1} = replacement;
    end
  end
  image_before = mex_tarnwick("Map_get", map);
  scan_before = evalc("mex_tarnwick('Scan_disp', scan)");
  failures = check_error(failures, what, identifier, nlhs, call);
  failures = check(failures, isequal(mex_tarnwick("Map_get", map), image_before), [what ": the map changed"]);
  failures = check(failures, strcmp(evalc("mex_tarnwick('Scan_disp', scan)"), scan_before), [what ": the scan changed"]);
  failures = check(failures, isequal(next_pose(map, scan, laser, randomizer), next_pose(map, scan, laser, twin)), ...
                   [what ": the randomizer left its twin"]);
end

% A ray without error gradient ends the update with the core's message; the
% rays before it keep what they painted. One beam straight ahead at 1040 mm
% has a one-pixel gradient at a hole width of 100 mm; a second ray whose far
% end falls on its own pixel has none.
ahead = struct("scan_size", 3, "scan_rate_hz", 1, "detection_angle_degrees", 180, ...
               "distance_no_detection_mm", 4000, "detection_margin", 0, "offset_mm", 0);
function scan = scan_of(macos, laser, distances)
  if macos
    [scan, l] = mex_tarnwick("Scan_init", laser, 1);
    mex_tarnwick("Scan_update", scan, l, distances, 100, [0 0]);
  else
    scan = mex_tarnwick("Scan_init", laser, 1);
    mex_tarnwick("Scan_update", scan, distances, 100, [0 0]);
  end
end
robot = struct("x_mm", 1000, "y_mm", 1000, "theta_degrees", 0);
one = mex_tarnwick("Map_init", 32, 3.2);
mex_tarnwick("Map_update", one, scan_of(macos, ahead, int32([0 1040 10])), robot, 50, 100);
both = mex_tarnwick("Map_init", 32, 3.2);
% Beam 2 points along +y: at 1070 mm (pixel row 20.7) its far end, half a
% pixel further (21.2), rounds onto the point's own row 21.
try
  mex_tarnwick("Map_update", both, scan_of(macos, ahead, int32([0 1040 1070])), robot, 50, 100);
  failures = check(failures, false, "a ray without gradient must raise tarnwick:noErrorGradient");
catch err
  failures = check(failures, strcmp(err.identifier, "tarnwick:noErrorGradient"), ["gradient: " err.identifier]);
  failures = check(failures, ~isempty(strfind(err.message, "map_update: No error gradient: try increasing hole width")), ...
                   ["gradient message: " err.message]);
end
failures = check(failures, isequal(mex_tarnwick("Map_get", both), mex_tarnwick("Map_get", one)) && ...
                 any(mex_tarnwick("Map_get", one)(:) ~= 127), "the first ray keeps its pixels");

% Handles from before the module was cleared are unknown, never followed.
% (Checked before any new record exists: a new one may take a freed address.)
old_map = map;
old_scan = scan;
clear mex_tarnwick
failures = check_error(failures, "a map from before the clear", "tarnwick:unknownHandle", 0, {"Map_disp", old_map});
failures = check_error(failures, "a scan from before the clear", "tarnwick:unknownHandle", 0, {"Scan_disp", old_scan});
failures = check(failures, isequal(size(mex_tarnwick("Map_get", mex_tarnwick("Map_init", 8, 1))), [8 8]), ...
                 "the module works again after the clear");

finish_tests(failures, ["mex_errors_test (" variant ")"]);
