% The commands of mex_tarnwick as Octave sees them: dispatch by exact name,
% handles, the truncation of integer arguments, the image layout, the
% printed lines, the outputs of the search and the layout's scan arguments.
[variant, macos, laser, sweep] = test_setup();
failures = {};

function pose = search(map, scan, laser, randomizer, iteration_limit)
  [x, y, theta] = mex_tarnwick("rmhcPositionSearch", ...
    struct("x_mm", 2430, "y_mm", 2380, "theta_degrees", 4), map, scan, laser, 60, 5, ...
    iteration_limit, randomizer);
  pose = [x y theta];
end

% The image of a fresh map after integrating the scan: equal images, equal points.
function image = integrated_scan(scan)
  map = mex_tarnwick("Map_init", 64, 6.4);
  mex_tarnwick("Map_update", map, scan, struct("x_mm", 3200, "y_mm", 3200, "theta_degrees", 0), 200, 600);
  image = mex_tarnwick("Map_get", map);
end

function image = integrated(macos, laser, sweep, quality)
  map = mex_tarnwick("Map_init", 32, 3.2);
  [scan, laser_handle] = make_scan(macos, laser, 1);
  update_scan(macos, scan, laser_handle, sweep, 200, [0 0]);
  mex_tarnwick("Map_update", map, scan, struct("x_mm", 1600, "y_mm", 1600, "theta_degrees", 0), ...
               quality, 600);
  image = mex_tarnwick("Map_get", map);
end

% ---- Names that match no command do nothing and assign nothing.
% The first of them since the module was loaded warns, once, with its
% identifier; that one is made here, so every name below must print nothing.
lastwarn("", "");
warned = evalc("mex_tarnwick(\"no_such_command\");");
[~, warning_id] = lastwarn();
failures = check(failures, strcmp(warning_id, "tarnwick:unknownCommand") && ~isempty(warned), ...
                 "the first name of no command warns with tarnwick:unknownCommand");
names = {"map_init", "MAP_INIT", "Map_Init", "Map_init ", " Map_init", "", ...
         ["Map_init" repmat("x", 1, 112)], 1, int64(0), {}, struct()};
for k = 1:numel(names)
  clear ans;
  printed = evalc("mex_tarnwick(names{k}, 16, 1.6);");
  failures = check(failures, isempty(printed) && ~exist("ans", "var"), ...
                   sprintf("name %d of the no-command list did something", k));
  try
    out = mex_tarnwick(names{k}, 16, 1.6);  % asks for an output that never comes
    failures = check(failures, false, sprintf("name %d assigned an output", k));
  catch
  end
end

% ---- Map_init: truncated size, an int64 handle; two maps, both usable.
m = mex_tarnwick("Map_init", 800.9, 32);
failures = check(failures, isa(m, "int64") && isequal(size(m), [1 1]) && isreal(m), ...
                 "Map_init returns a 1x1 real int64 handle");
failures = check(failures, strcmp(evalc("mex_tarnwick('Map_disp', m)"), ...
                                  sprintf("size = 800 x 800 pixels | = 32.000000 meters\n")), ...
                 "Map_disp prints the 800-pixel, 32-metre map in one line");
m2 = mex_tarnwick("Map_init", 4, 0.4);
failures = check(failures, m2 ~= m, "two maps have two handles");
failures = check(failures, strcmp(evalc("mex_tarnwick('Map_disp', m2)"), ...
                                  sprintf("size = 4 x 4 pixels | = 0.400000 meters\n")), ...
                 "the second map keeps its own size");
failures = check(failures, isequal(size(mex_tarnwick("Map_get", m)), [800 800]), ...
                 "the first map stays usable");

% ---- Map_get layout: element (i, j) is the pixel at x = i - 1, y = j - 1.
% One beam straight ahead from the robot at pixel (0, 1) paints row y = 1.
ahead = struct("scan_size", 3, "scan_rate_hz", 1, "detection_angle_degrees", 180, ...
               "distance_no_detection_mm", 4000, "detection_margin", 0, "offset_mm", 0);
[s, l] = make_scan(macos, ahead, 1);
update_scan(macos, s, l, int32([0 200 10]), 100, [0 0]);
mex_tarnwick("Map_update", m2, s, struct("x_mm", 0, "y_mm", 100, "theta_degrees", 0), 128, 200);
image = mex_tarnwick("Map_get", m2);
failures = check(failures, isa(image, "uint8") && isequal(size(image), [4 4]), ...
                 "Map_get of a 4-pixel map is a 4x4 uint8 matrix");
failures = check(failures, all(image(:, 2) ~= 127) && all(all(image(:, [1 3 4]) == 127)), ...
                 "the ray along row y = 1 is column 2 of the image");
failures = check(failures, image(2, 3) == 127 && image(2, 2) ~= 127, ...
                 "element (2, 3) is the untouched pixel x = 1, y = 2");

% ---- Quality truncates toward zero: 255.9 acts as 255, -0.5 as 0.
failures = check(failures, isequal(integrated(macos, laser, sweep, 255.9), integrated(macos, laser, sweep, 255)), ...
                 "quality 255.9 integrates as 255");
failures = check(failures, ~isequal(integrated(macos, laser, sweep, 255), integrated(macos, laser, sweep, 254)), ...
                 "quality 255 and 254 differ");
failures = check(failures, all(integrated(macos, laser, sweep, -0.5)(:) == 127), ...
                 "quality -0.5 becomes 0 and changes nothing");

% ---- Scan_disp: one line; the third velocity is ignored.
[s1, l1] = make_scan(macos, laser, 2);
failures = check(failures, strcmp(evalc("mex_tarnwick('Scan_disp', s1)"), ...
                                  sprintf("0 obstacle points | 0 free points\n")), ...
                 "a new scan shows no points");
[s2, l2] = make_scan(macos, laser, 2);
[s3, l3] = make_scan(macos, laser, 2);
update_scan(macos, s1, l1, sweep, 100, [300 20]);
update_scan(macos, s2, l2, sweep, 100, [300 20 999]);
update_scan(macos, s3, l3, sweep, 100, [300 21]);
line = evalc("mex_tarnwick('Scan_disp', s1)");
failures = check(failures, strcmp(line, sprintf("16 obstacle points | 4 free points\n")), ...
                 ["Scan_disp after a sweep: " line]);
failures = check(failures, isequal(integrated_scan(s1), integrated_scan(s2)), ...
                 "velocities [300 20 999] give the points of [300 20]");
failures = check(failures, ~isequal(integrated_scan(s1), integrated_scan(s3)), ...
                 "a different turn rate gives different points");

% ---- Randomizer_init truncates its seed: 42.9 is 42, -3.5 is -3.
search_map = mex_tarnwick("Map_init", 48, 4.8);
[search_scan, search_laser] = make_scan(macos, laser, 2);
update_scan(macos, search_scan, search_laser, sweep, 150, [0 0]);
mex_tarnwick("Map_update", search_map, search_scan, struct("x_mm", 2400, "y_mm", 2400, "theta_degrees", 0), 128, 600);
seeds = [42.9 42; -3.5 -3; 0.7 0];
for k = 1:rows(seeds)
  a = search(search_map, search_scan, laser, mex_tarnwick("Randomizer_init", seeds(k, 1)), 40);
  b = search(search_map, search_scan, laser, mex_tarnwick("Randomizer_init", seeds(k, 2)), 40);
  failures = check(failures, isequal(a, b), sprintf("seed %g searches like seed %d", seeds(k, 1), seeds(k, 2)));
end

% ---- The search: three 1x1 doubles in order; only the outputs asked for.
r = mex_tarnwick("Randomizer_init", 5);
twin = mex_tarnwick("Randomizer_init", 5);
[x, y, theta] = mex_tarnwick("rmhcPositionSearch", struct("x_mm", 2430, "y_mm", 2380, "theta_degrees", 4), ...
                             search_map, search_scan, laser, 60, 5, 40, r);
failures = check(failures, all(cellfun(@(v) isa(v, "double") && isscalar(v), {x, y, theta})), ...
                 "the search returns three double scalars");
failures = check(failures, ~isequal([x y theta], [2430 2380 4]), "the search moves the pose");
x_only = mex_tarnwick("rmhcPositionSearch", struct("x_mm", 2430, "y_mm", 2380, "theta_degrees", 4), ...
                      search_map, search_scan, laser, 60, 5, 40, twin);
failures = check(failures, x_only == x, "one output is x_mm");
% Two randomizers of one seed give the same searches, search after search.
r = mex_tarnwick("Randomizer_init", 9);
twin = mex_tarnwick("Randomizer_init", 9);
for k = 1:3
  failures = check(failures, isequal(search(search_map, search_scan, laser, r, 40), ...
                                     search(search_map, search_scan, laser, twin, 40)), ...
                   sprintf("search %d of two same-seed randomizers", k));
end
% An iteration_limit of 0.7 becomes 0: the start comes back and nothing is drawn.
failures = check(failures, isequal(search(search_map, search_scan, laser, r, 0.7), [2430 2380 4]), ...
                 "iteration_limit 0.7 returns the start pose");
failures = check(failures, isequal(search(search_map, search_scan, laser, r, 40), ...
                                   search(search_map, search_scan, laser, twin, 40)), ...
                 "iteration_limit 0.7 draws nothing from the randomizer");
% The randomizer is read by value: its handle converted to double works too.
failures = check(failures, isequal(search(search_map, search_scan, laser, double(r), 40), ...
                                   search(search_map, search_scan, laser, twin, 40)), ...
                 "the randomizer handle works as a double");
% Argument 4: Linux never reads it; macOS reads a laser struct.
if macos
  try
    search(search_map, search_scan, [], r, 40);
    failures = check(failures, false, "macOS: an empty laser argument must be rejected");
  catch err
    failures = check(failures, strcmp(err.identifier, "tarnwick:wrongType"), ...
                     ["macOS: an empty laser argument: " err.identifier]);
  end
else
  failures = check(failures, isequal(search(search_map, search_scan, [], r, 40), ...
                                     search(search_map, search_scan, laser, twin, 40)), ...
                   "Linux: an empty laser argument searches like a laser struct");
end

% ---- Scan_init's handles; macOS: Scan_update with another Scan_init's laser.
if macos
  [scan_a, laser_a] = mex_tarnwick("Scan_init", laser, 1);
  failures = check(failures, isa(scan_a, "int64") && isa(laser_a, "int64") && scan_a ~= laser_a, ...
                   "macOS: Scan_init returns a scan and a laser handle");
  narrow = laser;
  narrow.detection_angle_degrees = 90;
  [scan_b, laser_b] = mex_tarnwick("Scan_init", narrow, 1);
  mex_tarnwick("Scan_update", scan_a, laser_b, sweep, 100, [50 5]);
  mex_tarnwick("Scan_update", scan_b, laser_b, sweep, 100, [50 5]);
  failures = check(failures, isequal(integrated_scan(scan_a), integrated_scan(scan_b)), ...
                   "macOS: a scan updated with another laser handle takes that laser's parameters");
  mex_tarnwick("Scan_update", scan_b, laser_a, sweep, 100, [50 5]);
  failures = check(failures, ~isequal(integrated_scan(scan_a), integrated_scan(scan_b)), ...
                   "macOS: and the two lasers differ");
else
  only = mex_tarnwick("Scan_init", laser, 1);
  failures = check(failures, isa(only, "int64") && isscalar(only), "Linux: Scan_init returns one int64 handle");
end

finish_tests(failures, ["mex_commands_test (" variant ")"]);
