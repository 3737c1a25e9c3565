% A short session with mex_tarnwick: a map, a scan of a square room, the
% scan integrated, then found again by the pose search from a wrong guess.
% From the repository's top directory, after building:
%   octave-cli --eval "addpath(fullfile(pwd, 'build/octave/linux')); run('examples/session_example.m')"
% (build/octave/macos, and layout 'macos' below, for the macOS layout).

layout = 'linux';
if ismac()
  layout = 'macos';
end

map = mex_tarnwick('Map_init', 800, 32);             % 800 pixels over 32 m
mex_tarnwick('Map_disp', map);

laser = struct('scan_size', 360, 'scan_rate_hz', 10, 'detection_angle_degrees', 270, ...
               'distance_no_detection_mm', 10000, 'detection_margin', 0, 'offset_mm', 0);
if strcmp(layout, 'macos')
  [scan, laser_handle] = mex_tarnwick('Scan_init', laser, 1);
else
  scan = mex_tarnwick('Scan_init', laser, 1);
end

% One sweep from the middle of a 4 m square room, heading along x.
bearings = (-135 + (0:359) * 270 / 359) * pi / 180;
distances = int32(round(2000 ./ max(abs(cos(bearings)), abs(sin(bearings)))));
if strcmp(layout, 'macos')
  mex_tarnwick('Scan_update', scan, laser_handle, distances, 600, [0, 0]);
else
  mex_tarnwick('Scan_update', scan, distances, 600, [0, 0]);
end
mex_tarnwick('Scan_disp', scan);

truth = struct('x_mm', 16000, 'y_mm', 16000, 'theta_degrees', 0);
mex_tarnwick('Map_update', map, scan, truth, 50, 600);

% Search from a guess 80 mm, 60 mm and 3 degrees off.
randomizer = mex_tarnwick('Randomizer_init', 42);
guess = struct('x_mm', 16080, 'y_mm', 15940, 'theta_degrees', 3);
[x_mm, y_mm, theta_degrees] = mex_tarnwick('rmhcPositionSearch', guess, map, scan, laser, ...
                                           100, 20, 1000, randomizer);
fprintf('guess (%.0f, %.0f, %.1f), found (%.1f, %.1f, %.2f), truth (16000, 16000, 0)\n', ...
       guess.x_mm, guess.y_mm, guess.theta_degrees, x_mm, y_mm, theta_degrees);

image = mex_tarnwick('Map_get', map);                 % image(i, j): pixel x = i - 1, y = j - 1
fprintf('map image: %d x %d %s, %d pixels seen\n', size(image, 1), size(image, 2), class(image), ...
       nnz(image ~= 127));
