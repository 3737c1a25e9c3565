function result = tarnwick_slam(log_file, varargin)
% TARNWICK_SLAM  Run the SLAM loop over a log in Tarnwick's plain format.
%
%   result = tarnwick_slam('data/sample.log', 'out', 'slam-out')
%
% Per sweep, in time order: Scan_update with the sweep's distances and the
% robot's velocities from odometry; predict the pose from the previous
% estimate plus the odometry increment since the last sweep (taken in the
% previous odometry pose's own frame and applied at the estimate);
% rmhcPositionSearch from the prediction; Map_update at the pose found.
% The first sweep is integrated at the start pose without a search.
%
% This is the same loop as `tarnwick slam`, with the same order of double
% operations, so both give the same trajectory and map to the last bit.
%
% Options, as name/value pairs; the defaults come from
% slam/slam_defaults.conf, which the command-line tool shares:
%   map_size_pixels, map_size_meters, quality, hole_width_mm,
%   deviation_xy_mm, deviation_theta_degrees, iteration_limit, seed, span
%   start_x_mm, start_y_mm   the start (default: the map's centre)
%   start_theta_degrees      the start heading (default 0)
%   out                      directory for map.png and trajectory.csv ('' writes nothing)
%   layout                   'linux' or 'macos', the record layout of mex_tarnwick
%                            (default: that of this computer)
%   defaults_file            another defaults file
%   quiet                    true: no progress lines
%
% result.trajectory  N x 4: timestamp_s, x_mm, y_mm, theta_degrees (the laser's pose)
% result.map         the 8-bit map image, map row y = 0 at the bottom
% result.seconds     time spent in the loop

  here = fileparts(mfilename('fullpath'));
  options = struct('defaults_file', fullfile(here, '..', 'slam', 'slam_defaults.conf'));
  for i = 1:2:numel(varargin)
    if strcmp(varargin{i}, 'defaults_file')
      options.defaults_file = varargin{i + 1};
    end
  end
  options = read_defaults(options, options.defaults_file);
  options.start_x_mm = [];
  options.start_y_mm = [];
  options.start_theta_degrees = 0;
  options.out = '';
  options.layout = 'linux';
  if ismac()
    options.layout = 'macos';
  end
  options.quiet = false;
  if mod(numel(varargin), 2) ~= 0
    error('tarnwick:options', 'options come as name/value pairs');
  end
  for i = 1:2:numel(varargin)
    name = varargin{i};
    if ~ischar(name) || ~isfield(options, name)
      error('tarnwick:options', 'unknown option "%s"', num2str(name));
    end
    options.(name) = varargin{i + 1};
  end
  macos = strcmp(options.layout, 'macos');
  if ~macos && ~strcmp(options.layout, 'linux')
    error('tarnwick:options', 'layout must be ''linux'' or ''macos''');
  end
  if exist('mex_tarnwick') ~= 3
    addpath(fullfile(here, '..', 'build', 'octave', options.layout));
  end

  [laser, timestamps, odometry, distances] = read_plain_log(log_file);
  n = numel(timestamps);

  % Set-up: the map, the scan with its laser parameters, the randomizer.
  map = mex_tarnwick('Map_init', options.map_size_pixels, options.map_size_meters);
  if macos
    [scan, laser_handle] = mex_tarnwick('Scan_init', laser, options.span);
  else
    scan = mex_tarnwick('Scan_init', laser, options.span);
  end
  randomizer = mex_tarnwick('Randomizer_init', options.seed);

  centre_mm = (options.map_size_meters * 1000) / 2;
  pose = struct('x_mm', centre_mm, 'y_mm', centre_mm, 'theta_degrees', options.start_theta_degrees);
  if ~isempty(options.start_x_mm)
    pose.x_mm = options.start_x_mm;
  end
  if ~isempty(options.start_y_mm)
    pose.y_mm = options.start_y_mm;
  end

  trajectory = zeros(n, 4);
  started = tic();
  last_tenth = 0;
  for k = 1:n
    % The odometry increment since the last sweep and the velocities.
    if k == 1
      step = [0, 0, 0];
      dt = 0;
    else
      step = odometry_step(odometry(k - 1, :), odometry(k, :));
      dt = timestamps(k) - timestamps(k - 1);
    end
    velocities = [0, 0];
    if dt > 0
      velocities = [step(1) / dt, step(3) / dt];
    end
    d = distances(k, :);

    if macos
      mex_tarnwick('Scan_update', scan, laser_handle, d, options.hole_width_mm, velocities);
    else
      mex_tarnwick('Scan_update', scan, d, options.hole_width_mm, velocities);
    end
    if k > 1
      predicted = predict_pose(pose, step);
      [x_mm, y_mm, theta_degrees] = mex_tarnwick('rmhcPositionSearch', predicted, map, scan, laser, ...
          options.deviation_xy_mm, options.deviation_theta_degrees, options.iteration_limit, randomizer);
      pose = struct('x_mm', x_mm, 'y_mm', y_mm, 'theta_degrees', theta_degrees);
    end
    mex_tarnwick('Map_update', map, scan, pose, options.quality, options.hole_width_mm);
    trajectory(k, :) = [timestamps(k), pose.x_mm, pose.y_mm, pose.theta_degrees];

    tenth = floor(k * 10 / n);
    if ~options.quiet && tenth > last_tenth
      last_tenth = tenth;
      fprintf('%d/%d sweeps (%d%%), %.1f s\n', k, n, tenth * 10, toc(started));
      if exist('OCTAVE_VERSION', 'builtin')
        fflush(stdout);
      end
    end
  end
  seconds = toc(started);

  % Map_get gives element (i, j) for pixel x = i - 1, y = j - 1; the image
  % shows the map's y axis up.
  image = mex_tarnwick('Map_get', map);
  image = flipud(image.');
  result = struct('trajectory', trajectory, 'map', image, 'seconds', seconds);

  if ~isempty(options.out)
    if ~exist(options.out, 'dir')
      mkdir(options.out);
    end
    imwrite(image, fullfile(options.out, 'map.png'));
    write_trajectory(fullfile(options.out, 'trajectory.csv'), trajectory);
    if ~options.quiet
      fprintf('%d sweeps in %.1f s (%.1f sweeps per second); map.png and trajectory.csv in %s\n', ...
              n, seconds, n / seconds, options.out);
    end
  end
end

function options = read_defaults(options, file)
  % "key = value" lines; '#' starts a comment.
  fid = fopen(file, 'r');
  if fid < 0
    error('tarnwick:defaults', 'cannot open the defaults file %s', file);
  end
  line_number = 0;
  while true
    text = fgetl(fid);
    if ~ischar(text)
      break;
    end
    line_number = line_number + 1;
    text = strtrim(regexprep(text, '#.*', ''));
    if isempty(text)
      continue;
    end
    parts = regexp(text, '^([a-z_]+)\s*=\s*(\S+)$', 'tokens', 'once');
    value = [];
    if numel(parts) == 2
      value = str2double(parts{2});
    end
    if isempty(value) || ~isfinite(value)
      fclose(fid);
      error('tarnwick:defaults', '%s:%d: expected "key = number"', file, line_number);
    end
    options.(parts{1}) = value;
  end
  fclose(fid);
end

function [laser, timestamps, odometry, distances] = read_plain_log(file)
  % Our plain format: "tarnwick-log 1", the six laser parameters as
  % "key value" lines, then one line per sweep: timestamp_s, the robot
  % base's x_mm, y_mm and theta_degrees, and scan_size integer distances.
  fid = fopen(file, 'r');
  if fid < 0
    error('tarnwick:log', '%s: cannot open the file', file);
  end
  cleanup = onCleanup(@() fclose(fid));
  keys = {'scan_size', 'scan_rate_hz', 'detection_angle_degrees', 'distance_no_detection_mm', ...
          'detection_margin', 'offset_mm'};
  laser = struct();
  have_magic = false;
  line_number = 0;
  count = 0;
  timestamps = [];
  odometry = [];
  distances = [];
  while true
    text = fgetl(fid);
    if ~ischar(text)
      break;
    end
    line_number = line_number + 1;
    text = strtrim(text);
    if isempty(text) || text(1) == '#'
      continue;
    end
    if ~have_magic
      if ~strcmp(regexprep(text, '\s+', ' '), 'tarnwick-log 1')
        error('tarnwick:log', '%s:%d: expected ''tarnwick-log 1''', file, line_number);
      end
      have_magic = true;
      continue;
    end
    if isempty(strfind('0123456789-+.', text(1)))
      % A header line: key and value.
      parts = strsplit(text);
      if count > 0 || numel(parts) ~= 2 || ~any(strcmp(parts{1}, keys)) || isfield(laser, parts{1})
        error('tarnwick:log', '%s:%d: bad header line ''%s''', file, line_number, text);
      end
      value = str2double(parts{2});
      if ~isfinite(value)
        error('tarnwick:log', '%s:%d: the value of %s is not a finite number', file, line_number, parts{1});
      end
      laser.(parts{1}) = value;
      continue;
    end
    if count == 0
      for i = 1:numel(keys)
        if ~isfield(laser, keys{i})
          error('tarnwick:log', '%s:%d: the header lacks ''%s''', file, line_number, keys{i});
        end
      end
      laser = orderfields(laser, keys);
      scan_size = laser.scan_size;
      capacity = 1024;
      timestamps = zeros(capacity, 1);
      odometry = zeros(capacity, 3);
      distances = zeros(capacity, scan_size, 'int32');
    end
    [values, found, message] = sscanf(text, '%f');
    if ~isempty(message) || found ~= 4 + scan_size
      error('tarnwick:log', '%s:%d: a sweep needs %d numbers (timestamp, x, y, theta and %d distances)', ...
            file, line_number, 4 + scan_size, scan_size);
    end
    beams = values(5:end);
    if ~all(isfinite(values)) || any(beams ~= fix(beams)) || any(beams < 0) || any(beams > 2147483647)
      error('tarnwick:log', '%s:%d: distances must be integers from 0 to 2^31 - 1, the rest finite', ...
            file, line_number);
    end
    count = count + 1;
    if count > numel(timestamps)
      timestamps(2 * count, 1) = 0;
      odometry(2 * count, 3) = 0;
      distances(2 * count, scan_size) = 0;
    end
    if count > 1 && values(1) < timestamps(count - 1)
      error('tarnwick:log', '%s:%d: the timestamp goes back in time', file, line_number);
    end
    timestamps(count) = values(1);
    % The loop tracks the laser, offset_mm ahead of the base.
    theta = (pi * values(4)) / 180;
    odometry(count, :) = [values(2) + (laser.offset_mm * cos(theta)), ...
                          values(3) + (laser.offset_mm * sin(theta)), values(4)];
    distances(count, :) = int32(beams.');
  end
  if count == 0
    error('tarnwick:log', '%s: the log has no sweep', file);
  end
  timestamps = timestamps(1:count);
  odometry = odometry(1:count, :);
  distances = distances(1:count, :);
end

function d = wrap_degrees(d)
  % Whole turns by exact subtraction; beyond two turns only a broken log.
  if abs(d) >= 720
    d = rem(d, 360);
  end
  while d >= 180
    d = d - 360;
  end
  while d < -180
    d = d + 360;
  end
end

function step = odometry_step(from, to)
  % [forward, left, turn]: the increment in the first pose's own frame.
  dx = to(1) - from(1);
  dy = to(2) - from(2);
  theta = (pi * from(3)) / 180;
  c = cos(theta);
  s = sin(theta);
  step = [(c * dx) + (s * dy), (c * dy) - (s * dx), wrap_degrees(to(3) - from(3))];
end

function predicted = predict_pose(pose, step)
  % The robot-frame increment rotated by the estimate's heading.
  theta = (pi * pose.theta_degrees) / 180;
  c = cos(theta);
  s = sin(theta);
  predicted = struct('x_mm', pose.x_mm + ((c * step(1)) - (s * step(2))), ...
                     'y_mm', pose.y_mm + ((s * step(1)) + (c * step(2))), ...
                     'theta_degrees', pose.theta_degrees + step(3));
end

function write_trajectory(file, trajectory)
  fid = fopen(file, 'w');
  if fid < 0
    error('tarnwick:output', '%s: cannot write the file', file);
  end
  fprintf(fid, 'timestamp_s,x_mm,y_mm,theta_degrees\n');
  for k = 1:size(trajectory, 1)
    fprintf(fid, '%.17g,%.17g,%.17g,%.17g\n', trajectory(k, 1), trajectory(k, 2), trajectory(k, 3), ...
            trajectory(k, 4));
  end
  fclose(fid);
end
