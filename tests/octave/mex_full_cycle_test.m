% The full cycle through mex_tarnwick (Scan_init, Scan_update,
% rmhcPositionSearch, Map_update, Map_get) gives the same pose bits and image
% bytes as the core called directly with the same inputs. The C++ program
% full_cycle_reference makes the inputs, runs the core and writes both.
variant = start_tests();
failures = {};

reference = tempname();
[status, output] = system(sprintf('"%s" "%s"', getenv("TARNWICK_REFERENCE"), reference));
failures = check(failures, status == 0, ["the reference program failed: " output]);

lines = strsplit(fileread(reference), "\n");
delete(reference);
words = @(line) strsplit(strtrim(line), " ");
bits = @(hex) hex2num(hex);  % a double from the 16 hex digits of its bits

map_line = words(lines{1});
laser_line = words(lines{2});
span_line = words(lines{3});
cycle_line = words(lines{4});
start_line = words(lines{5});

laser = struct("scan_size", str2double(laser_line{2}), ...
               "scan_rate_hz", bits(laser_line{3}), ...
               "detection_angle_degrees", bits(laser_line{4}), ...
               "distance_no_detection_mm", bits(laser_line{5}), ...
               "detection_margin", str2double(laser_line{6}), ...
               "offset_mm", bits(laser_line{7}));
seed = str2double(cycle_line{2});
quality = str2double(cycle_line{3});
hole_width_mm = bits(cycle_line{4});
deviation_xy_mm = bits(cycle_line{5});
deviation_theta_degrees = bits(cycle_line{6});
iteration_limit = str2double(cycle_line{7});
pose = struct("x_mm", bits(start_line{2}), "y_mm", bits(start_line{3}), ...
              "theta_degrees", bits(start_line{4}));

map = mex_tarnwick("Map_init", str2double(map_line{2}), bits(map_line{3}));
if strcmp(variant, "macos")
  [scan, laser_handle] = mex_tarnwick("Scan_init", laser, str2double(span_line{2}));
else
  scan = mex_tarnwick("Scan_init", laser, str2double(span_line{2}));
end
randomizer = mex_tarnwick("Randomizer_init", seed);

sweeps = 0;
poses = 0;
for k = 6:numel(lines)
  line = words(lines{k});
  switch line{1}
    case "sweep"
      velocities = [bits(line{2}), bits(line{3})];
      distances = int32(str2double(line(4:end)));
      if strcmp(variant, "macos")
        mex_tarnwick("Scan_update", scan, laser_handle, distances, hole_width_mm, velocities);
      else
        mex_tarnwick("Scan_update", scan, distances, hole_width_mm, velocities);
      end
      sweeps = sweeps + 1;
      if sweeps > 1
        [x_mm, y_mm, theta_degrees] = mex_tarnwick("rmhcPositionSearch", pose, map, scan, laser, ...
          deviation_xy_mm, deviation_theta_degrees, iteration_limit, randomizer);
        pose = struct("x_mm", x_mm, "y_mm", y_mm, "theta_degrees", theta_degrees);
        expected = words(lines{k + 1});
        failures = check(failures, strcmp(expected{1}, "pose"), "a pose line follows every later sweep");
        found = {num2hex(x_mm), num2hex(y_mm), num2hex(theta_degrees)};
        failures = check(failures, isequal(found, expected(2:4)), ...
                         sprintf("sweep %d: pose %s, core %s", sweeps, strjoin(found, " "), ...
                                 strjoin(expected(2:4), " ")));
        poses = poses + 1;
      end
      mex_tarnwick("Map_update", map, scan, pose, quality, hole_width_mm);
    case "image"
      image = mex_tarnwick("Map_get", map);
      expected = uint8(hex2dec(line(2:end)));
      failures = check(failures, isa(image, "uint8") && isequal(size(image), sqrt(numel(expected)) * [1 1]), ...
                       "the image is a square uint8 matrix of the map's size");
      % MATLAB holds the image column by column: image(:) is the map's order.
      failures = check(failures, isequal(image(:), expected(:)), "the image bytes equal the core's");
  end
end
failures = check(failures, sweeps == 8 && poses == 7, ...
                 sprintf("the reference describes 8 sweeps and 7 searches; read %d and %d", sweeps, poses));
finish_tests(failures, ["mex_full_cycle_test (" variant ")"]);
