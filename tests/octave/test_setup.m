function [variant, macos, laser, sweep, position] = test_setup()
  % test_setup  The set-up the Octave test scripts share: puts the module of
  % the layout under test on the path (start_tests) and returns
  %   variant   the layout, "linux" or "macos"; macos is true in the macOS one
  %   laser     a 12-beam laser struct over 180 degrees at 5.5 Hz
  %   sweep     an int32 sweep for it: obstacles, two beams without echo and
  %             one (20 mm) inside any usual hole width
  %   position  the centre of a 32-pixel, 3.2-metre map, heading 0
  % make_scan and update_scan call Scan_init and Scan_update in the layout's form.
  variant = start_tests();
  macos = strcmp(variant, "macos");
  laser = struct("scan_size", 12, "scan_rate_hz", 5.5, "detection_angle_degrees", 180, ...
                 "distance_no_detection_mm", 4000, "detection_margin", 0, "offset_mm", 0);
  sweep = int32([900 1000 1100 0 1200 20 1300 1400 0 1500 1600 1700]);
  position = struct("x_mm", 1600, "y_mm", 1600, "theta_degrees", 0);
end
