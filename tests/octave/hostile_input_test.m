% Every class of bad input, thrown at mex_tarnwick in one Octave process:
% names of no command, missing arguments, too many outputs, and for every
% argument of every command the values it must refuse (other classes,
% complex, sparse and empty arrays, NaN and the infinities, numbers beyond
% 32 bits or outside the argument's range, made-up, moved, reshaped and
% wrong-kind handles, structs without a field or with a field of another
% class, arrays too short). Each must raise its tarnwick: error.
%
% Two sets of records are made the same way: one takes all of it, its twin
% none. Between the rounds both get the same valid calls, and at the end
% every record must still give its twin's image, printed line and next
% search result. Last, handles from before `clear mex` must be refused.
[variant, macos, laser, sweep, position] = test_setup();
failures = {};

% A set of records: two maps, two scans (one never updated), two
% randomizers; in the macOS layout the scans' laser records too.
function r = make_records(macos, laser, sweep, position)
  r.map = mex_tarnwick("Map_init", 32, 3.2);
  r.small_map = mex_tarnwick("Map_init", 8, 3.2);
  wide = laser;
  wide.scan_size = 24;
  [r.scan, r.laser] = make_scan(macos, laser, 2);
  [r.idle_scan, r.idle_laser] = make_scan(macos, wide, 1);
  r.randomizer = mex_tarnwick("Randomizer_init", 11);
  r.other_randomizer = mex_tarnwick("Randomizer_init", -4);
  advance(macos, r, laser, sweep, position, 0);
end

% The same valid calls on a set: a sweep, a search from the pose, the map
% update at the pose found. Round k varies the sweep and the pose.
function pose = advance(macos, r, laser, sweep, position, k)
  distances = int32(double(sweep) + 13 * k);
  update_scan(macos, r.scan, r.laser, distances, 200, [40 3 + k]);
  start = position;
  start.x_mm += 7 * k;
  [x, y, theta] = mex_tarnwick("rmhcPositionSearch", start, r.map, r.scan, laser, 40, 4, 25, r.randomizer);
  mex_tarnwick("Map_update", r.map, r.scan, struct("x_mm", x, "y_mm", y, "theta_degrees", theta), 60, 600);
  mex_tarnwick("Map_update", r.small_map, r.scan, struct("x_mm", 1600, "y_mm", 1600, "theta_degrees", 3 * k), 40, 2000);
  pose = [x y theta];
end

hostile = make_records(macos, laser, sweep, position);
twin = make_records(macos, laser, sweep, position);

% ---- The values each kind of argument must refuse ----------------------------
% {what, value} rows, each expecting the same identifier.
function c = all_as(list, identifier)
  c = [list, repmat({identifier}, rows(list), 1)];
end

% bad_values(kind, r) lists {what, value, identifier} for an argument of
% that kind; r provides real handles to misuse.
function cases = bad_values(kind, r, laser)
  not_numeric = {"text", "1"; "a cell", {1}; "a struct", struct("a", 1); "a logical", true; ...
                 "a function handle", @sin};
  not_real = {"a complex number", 1 + 2i; "a sparse number", sparse(1)};
  empty = {"an empty double", []; "an empty int32", zeros(1, 0, "int32")};
  not_finite = {"NaN", NaN; "Inf", Inf; "-Inf", -Inf};
  beyond_int32 = {"2^31", 2^31; "-2^31 - 1", -2^31 - 1; "1e300", 1e300};
  switch kind
    case {"map", "scan", "laser"}
      others = {"map", r.map; "scan", r.scan; "randomizer", r.randomizer; "laser", r.laser};
      others = others(~strcmp(others(:, 1), kind) & ~cellfun(@isempty, others(:, 2)), :);
      own = r.(kind);
      cases = [all_as(not_numeric, "tarnwick:invalidHandle");
               all_as(not_real, "tarnwick:invalidHandle");
               all_as(empty, "tarnwick:invalidHandle");
               all_as(not_finite, "tarnwick:invalidHandle");
               {"the handle as a double", double(own), "tarnwick:invalidHandle";
                "the handle as a uint64", uint64(own), "tarnwick:invalidHandle";
                "two handles in one array", [own own], "tarnwick:invalidHandle";
                "an empty int64", int64([]), "tarnwick:invalidHandle";
                "a made-up handle", int64(123456789), "tarnwick:unknownHandle";
                "a zero handle", int64(0), "tarnwick:unknownHandle";
                "a negative handle", int64(-8), "tarnwick:unknownHandle";
                "the handle moved 8 bytes on", own + 8, "tarnwick:unknownHandle";
                "the handle moved 8 bytes back", own - 8, "tarnwick:unknownHandle"};
               [cellfun(@(n) ["a " n " handle"], others(:, 1), "UniformOutput", false), others(:, 2), ...
                repmat({"tarnwick:wrongHandleKind"}, rows(others), 1)]];
    case "randomizer"  % read by its numeric value
      cases = [all_as(not_numeric, "tarnwick:invalidHandle");
               all_as(not_real, "tarnwick:invalidHandle");
               all_as(empty, "tarnwick:invalidHandle");
               all_as(not_finite, "tarnwick:invalidHandle");
               {"1e300", 1e300, "tarnwick:invalidHandle";
                "a made-up address", 987654321, "tarnwick:unknownHandle";
                "the randomizer moved 4 bytes on", r.randomizer + 4, "tarnwick:unknownHandle";
                "a map handle", r.map, "tarnwick:wrongHandleKind";
                "a scan handle as a double", double(r.scan), "tarnwick:wrongHandleKind"}];
    case "int"  % any 32-bit integer after truncation
      cases = [all_as(not_numeric, "tarnwick:wrongType"); all_as(not_real, "tarnwick:wrongType");
               all_as(empty, "tarnwick:wrongType"); all_as(not_finite, "tarnwick:outOfRange");
               all_as(beyond_int32, "tarnwick:outOfRange")];
    case "size_pixels"
      cases = [bad_values("int", r, laser);
               {"0.9, which truncates to 0", 0.9, "tarnwick:outOfRange"; "-1", -1, "tarnwick:outOfRange";
                "46341", 46341, "tarnwick:outOfRange"}];
    case "quality"
      cases = [bad_values("int", r, laser);
               {"-1", -1, "tarnwick:outOfRange"; "257", 257, "tarnwick:outOfRange"}];
    case "span"
      cases = [bad_values("int", r, laser); {"-1", -1, "tarnwick:outOfRange"}];
    case "positive"
      cases = [all_as(not_numeric, "tarnwick:wrongType"); all_as(not_real, "tarnwick:wrongType");
               all_as(empty, "tarnwick:wrongType"); all_as(not_finite, "tarnwick:outOfRange");
               {"0", 0, "tarnwick:outOfRange"; "-1", -1, "tarnwick:outOfRange"}];
    case "double"  % any double, NaN and the infinities included
      cases = [all_as(not_numeric, "tarnwick:wrongType"); all_as(not_real, "tarnwick:wrongType");
               all_as(empty, "tarnwick:wrongType")];
    case "position"
      p = struct("x_mm", 1600, "y_mm", 1600, "theta_degrees", 0);
      cases = {"a number", 1, "tarnwick:wrongType"; "text", "p", "tarnwick:wrongType";
               "a cell", {p}, "tarnwick:wrongType"; "an empty struct array", repmat(p, 0, 0), "tarnwick:wrongType"};
      for field = fieldnames(p)'
        cases(end + 1, :) = {["no " field{1}], rmfield(p, field{1}), "tarnwick:missingField"};
        cases(end + 1, :) = {[field{1} " as text"], setfield(p, field{1}, "1"), "tarnwick:wrongType"};
        cases(end + 1, :) = {[field{1} " empty"], setfield(p, field{1}, []), "tarnwick:wrongType"};
        cases(end + 1, :) = {[field{1} " complex"], setfield(p, field{1}, 1i), "tarnwick:wrongType"};
      end
    case {"laser_struct", "scan_laser"}  % scan_laser: also the limits a scan relies on
      cases = {"a number", 1, "tarnwick:wrongType"; "an empty struct array", repmat(laser, 0, 0), "tarnwick:wrongType";
               "a cell", {laser}, "tarnwick:wrongType"};
      for field = fieldnames(laser)'
        cases(end + 1, :) = {["no " field{1}], rmfield(laser, field{1}), "tarnwick:missingField"};
        cases(end + 1, :) = {[field{1} " as text"], setfield(laser, field{1}, "1"), "tarnwick:wrongType"};
        cases(end + 1, :) = {[field{1} " sparse"], setfield(laser, field{1}, sparse(1)), "tarnwick:wrongType"};
      end
      cases = [cases; {"scan_size NaN", setfield(laser, "scan_size", NaN), "tarnwick:outOfRange";
                       "detection_margin 2^31", setfield(laser, "detection_margin", 2^31), "tarnwick:outOfRange"}];
      if strcmp(kind, "scan_laser")
        cases = [cases; {
          "scan_size -1", setfield(laser, "scan_size", -1), "tarnwick:outOfRange";
          "scan_size x span beyond 32 bits", setfield(laser, "scan_size", 2^31 - 1), "tarnwick:outOfRange";
          "detection_margin -1", setfield(laser, "detection_margin", -1), "tarnwick:outOfRange";
          "scan_rate_hz 0", setfield(laser, "scan_rate_hz", 0), "tarnwick:outOfRange";
          "scan_rate_hz NaN", setfield(laser, "scan_rate_hz", NaN), "tarnwick:outOfRange";
          "scan_rate_hz -Inf", setfield(laser, "scan_rate_hz", -Inf), "tarnwick:outOfRange";
          "scan_rate_hz of 2^31 degrees per second", setfield(laser, "scan_rate_hz", 2^31 / 360), "tarnwick:outOfRange";
          "distance_no_detection_mm NaN", setfield(laser, "distance_no_detection_mm", NaN), "tarnwick:outOfRange";
          "distance_no_detection_mm -Inf", setfield(laser, "distance_no_detection_mm", -Inf), "tarnwick:outOfRange"}];
      end
    case "distances"
      cases = {"doubles", double(1:12), "tarnwick:wrongType"; "int16", int16(1:12), "tarnwick:wrongType";
               "uint32", uint32(1:12), "tarnwick:wrongType"; "text", repmat("a", 1, 12), "tarnwick:wrongType";
               "a cell", num2cell(int32(1:12)), "tarnwick:wrongType"; "a logical", true(1, 12), "tarnwick:wrongType";
               "11 for 12 beams", int32(1:11), "tarnwick:arrayTooShort";
               "an empty int32", zeros(1, 0, "int32"), "tarnwick:arrayTooShort"};
    case "velocities"
      cases = {"int32", int32([40 3]), "tarnwick:wrongType"; "single", single([40 3]), "tarnwick:wrongType";
               "complex", [40 3i], "tarnwick:wrongType"; "sparse", sparse([40 3]), "tarnwick:wrongType";
               "text", "ab", "tarnwick:wrongType"; "a cell", {40, 3}, "tarnwick:wrongType";
               "one element", 40, "tarnwick:arrayTooShort"; "empty", [], "tarnwick:arrayTooShort"};
    otherwise
      error("bad_values: unknown kind %s", kind);
  end
end

% ---- The commands, their valid calls and the kind of every argument -----------
function commands = command_table(macos, r, laser, sweep, position)
  p = position;
  if macos
    scan_update = {{"Scan_update", r.scan, r.laser, sweep, 200, [40 3]}, {"scan", "laser", "distances", "double", "velocities"}};
    search_laser = "laser_struct";
    scan_outputs = 2;
  else
    scan_update = {{"Scan_update", r.scan, sweep, 200, [40 3]}, {"scan", "distances", "double", "velocities"}};
    search_laser = "";  % present but never read
    scan_outputs = 1;
  end
  % {valid call, kinds of arguments 1 and up, outputs}
  commands = {
    {"Map_init", 16, 1.6}, {"size_pixels", "positive"}, 1
    {"Map_disp", r.map}, {"map"}, 0
    {"Map_update", r.map, r.scan, p, 50, 600}, {"map", "scan", "position", "quality", "double"}, 0
    {"Map_get", r.small_map}, {"map"}, 1
    {"Scan_init", laser, 1}, {"scan_laser", "span"}, scan_outputs
    {"Scan_disp", r.idle_scan}, {"scan"}, 0
    scan_update{1}, scan_update{2}, 0
    {"Randomizer_init", 3}, {"int"}, 1
    {"rmhcPositionSearch", p, r.map, r.scan, laser, 50, 5, 20, r.randomizer}, ...
      {"position", "map", "scan", search_laser, "double", "double", "int", "randomizer"}, 3
  };
end

commands = command_table(macos, hostile, laser, sweep, position);
for round = 1:rows(commands)
  [call, kinds, nlhs] = commands{round, :};
  name = call{1};
  % Every argument left out in turn (and all after it).
  for k = 1:numel(kinds)
    failures = check_error(failures, sprintf("%s without argument %d", name, k), "tarnwick:missingArgument", ...
                       nlhs, call(1:k));
  end
  % One output more than the command has.
  failures = check_error(failures, sprintf("%s with %d outputs", name, max(nlhs, 1) + 1), "tarnwick:tooManyOutputs", ...
                     max(nlhs, 1) + 1, call);
  % Every refused value in every argument.
  for k = 1:numel(kinds)
    if isempty(kinds{k})
      continue;
    end
    cases = bad_values(kinds{k}, hostile, laser);
    for c = 1:rows(cases)
      bad = call;
      bad{k + 1} = cases{c, 2};
      failures = check_error(failures, sprintf("%s, argument %d (%s): %s", name, k, kinds{k}, cases{c, 1}), ...
                         cases{c, 3}, nlhs, bad);
      end
  end
  % Both sets move on together, so that a record the bad calls had damaged
  % would spread the damage into later results.
  poses = [advance(macos, hostile, laser, sweep, position, round); advance(macos, twin, laser, sweep, position, round)];
  failures = check(failures, isequal(poses(1, :), poses(2, :)), sprintf("after the %s round the search left its twin", name));
end

% Names of no command do nothing: no error, no output, nothing printed.
% The first of them since the module was loaded warns, once, with its
% identifier; that one is made here, so every name below must print nothing.
lastwarn("", "");
warned = evalc("mex_tarnwick(\"no_such_command\");");
[~, warning_id] = lastwarn();
failures = check(failures, strcmp(warning_id, "tarnwick:unknownCommand") && ~isempty(warned), ...
                 "the first name of no command warns with tarnwick:unknownCommand");
names = {"map_init", "MAP_GET", "Map_get ", " Map_get", "Map_ge", "", ["Map_get" repmat("x", 1, 93)], ...
         1, int64(hostile.map), {"Map_get"}, struct("Map_get", 1), true, @sin, ["Map_get"; "Map_get"]};
for k = 1:numel(names)
  try
    printed = evalc("mex_tarnwick(names{k}, hostile.map);");
    failures = check(failures, isempty(printed), sprintf("name %d of no command printed %s", k, printed));
  catch err
    failures = check(failures, false, sprintf("name %d of no command raised %s", k, err.identifier));
  end
end

% A ray without error gradient stops the update with its own error (on
% records of their own: the rays before it keep what they painted).
ahead = struct("scan_size", 3, "scan_rate_hz", 1, "detection_angle_degrees", 180, ...
               "distance_no_detection_mm", 4000, "detection_margin", 0, "offset_mm", 0);
gradient_map = mex_tarnwick("Map_init", 32, 3.2);
if macos
  [gradient_scan, gradient_laser] = mex_tarnwick("Scan_init", ahead, 1);
  mex_tarnwick("Scan_update", gradient_scan, gradient_laser, int32([0 1040 1070]), 100, [0 0]);
else
  gradient_scan = mex_tarnwick("Scan_init", ahead, 1);
  mex_tarnwick("Scan_update", gradient_scan, int32([0 1040 1070]), 100, [0 0]);
end
try
  mex_tarnwick("Map_update", gradient_map, gradient_scan, struct("x_mm", 1000, "y_mm", 1000, "theta_degrees", 0), 50, 100);
  failures = check(failures, false, "a hole width without gradient raised no error");
catch err
  failures = check(failures, strcmp(err.identifier, "tarnwick:noErrorGradient"), ...
                   ["a hole width without gradient raised " err.identifier]);
end

% ---- Every record is still its twin --------------------------------------------
% The next search on each map with the scan, each randomizer drawing.
function poses = next_searches(r, which_scan, laser)
  poses = [];
  for map = {"map", "small_map"}
    for randomizer = {"randomizer", "other_randomizer"}
      [x, y, theta] = mex_tarnwick("rmhcPositionSearch", struct("x_mm", 1590, "y_mm", 1610, "theta_degrees", 1), ...
                                   r.(map{1}), r.(which_scan), laser, 50, 5, 30, r.(randomizer{1}));
      poses = [poses; x y theta];
    end
  end
end
for map = {"map", "small_map"}
  failures = check(failures, isequal(mex_tarnwick("Map_get", hostile.(map{1})), mex_tarnwick("Map_get", twin.(map{1}))), ...
                   ["the " map{1} " gives another image than its twin"]);
  failures = check(failures, strcmp(evalc("mex_tarnwick('Map_disp', hostile.(map{1}))"), ...
                                    evalc("mex_tarnwick('Map_disp', twin.(map{1}))")), ["the " map{1} " prints another line"]);
end
for scan = {"scan", "idle_scan"}
  failures = check(failures, strcmp(evalc("mex_tarnwick('Scan_disp', hostile.(scan{1}))"), ...
                                    evalc("mex_tarnwick('Scan_disp', twin.(scan{1}))")), ["the " scan{1} " prints another line"]);
  failures = check(failures, isequal(next_searches(hostile, scan{1}, laser), next_searches(twin, scan{1}, laser)), ...
                   ["the next searches with the " scan{1} " differ from the twin's"]);
end
if macos
  % The laser records: the same sweep through each gives the same points.
  probe_h = mex_tarnwick("Scan_init", laser, 2);
  probe_t = mex_tarnwick("Scan_init", laser, 2);
  mex_tarnwick("Scan_update", probe_h, hostile.laser, sweep, 200, [0 0]);
  mex_tarnwick("Scan_update", probe_t, twin.laser, sweep, 200, [0 0]);
  failures = check(failures, strcmp(evalc("mex_tarnwick('Scan_disp', probe_h)"), evalc("mex_tarnwick('Scan_disp', probe_t)")), ...
                   "the laser record sweeps otherwise than its twin");
end

% ---- Handles from before `clear mex` are refused, never followed ---------------
% (No record is made first: a new one could take a freed address.)
old = hostile;
clear mex_tarnwick
for kind = {"map", "small_map", "scan", "randomizer"}
  failures = check_error(failures, ["a " kind{1} " from before the clear"], "tarnwick:unknownHandle", 0, ...
                         {"Map_disp", old.(kind{1})});
end
failures = check_error(failures, "a scan from before the clear, as a scan", "tarnwick:unknownHandle", 0, ...
                       {"Scan_disp", old.idle_scan});

finish_tests(failures, ["hostile_input_test (" variant ")"]);
