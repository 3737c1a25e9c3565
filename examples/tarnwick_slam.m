function result = tarnwick_slam(log_file, varargin)
% TARNWICK_SLAM  Run the SLAM loop of `tarnwick slam` over a log from Octave or MATLAB.
%
%   result = tarnwick_slam('data/sample.log', 'out', 'slam-out')
%   result = tarnwick_slam('run.clf', 'auto_size', true, 'max_range_m', 40, 'seed', 7)
%
% The log is read by the tool's own C++ readers (our plain format or
% CARMEN) and every sweep goes through the tool's SLAM library
% (mex_tarnwick_slam), loop closure included, so with the same options
% this gives the same trajectory and map as `tarnwick slam`, to the last bit.
%
% Options, as name/value pairs:
%   map_size_pixels, map_size_meters, quality, hole_width_mm,
%   deviation_xy_mm, deviation_theta_degrees, iteration_limit, seed, span,
%   start_x_mm, start_y_mm, start_theta_degrees, threads, loop_closure, classic, searches,
%   poor_match_ratio, max_jump_mm, max_jump_degrees, retry_deviation_factor,
%   retry_iteration_factor, max_skipped_sweeps, ..., loop_min_score, ...
%                            the loop's settings, the back end's among them
%                            (all of them: mex_tarnwick_slam('defaults'))
%   auto_size, fixed_size    true: the tool's --auto-size or --fixed-size (by
%                            default the map is sized from what the log explores)
%   skip_bad_lines, max_range_m, scan_rate_hz, distance_no_detection_mm
%                            the reader's options
%   out                      folder for map.pgm, map.yaml, map.png,
%                            trajectory.csv and trajectory.tum ('' writes nothing)
%   layout                   'linux' or 'macos': which build's modules to
%                            use when none is on the path
%   quiet                    true: no summary line
%
% result.trajectory  N x 4: timestamp_s, x_mm, y_mm, theta_degrees (the laser's pose)
% result.map         the 8-bit map image, map row y = 0 at the bottom
% result.seconds     time spent in the loop
% result.slam        the TarnwickSlam object (show it with result.slam.show())

  here = fileparts(mfilename('fullpath'));
  options = struct('out', '', 'layout', 'linux', 'quiet', false);
  if ismac()
    options.layout = 'macos';
  end
  reader_names = {'skip_bad_lines', 'max_range_m', 'scan_rate_hz', 'distance_no_detection_mm'};
  reader = {};
  settings = {};
  pairs = varargin;
  if mod(numel(pairs), 2) ~= 0
    error('tarnwick:options', 'options come as name/value pairs');
  end
  for i = 1:2:numel(pairs)
    name = pairs{i};
    if isfield(options, name)
      options.(name) = pairs{i + 1};
    elseif any(strcmp(name, reader_names))
      reader(end + 1:end + 2) = pairs(i:i + 1);
    else
      settings(end + 1:end + 2) = pairs(i:i + 1);  % checked by the library
    end
  end
  if exist('mex_tarnwick_slam') ~= 3
    addpath(fullfile(here, '..', 'build', 'octave', options.layout));
  end
  if exist('TarnwickSlam') ~= 2
    addpath(fullfile(here, '..', 'toolbox'));
  end

  log = tarnwick_read_log(log_file, reader{:});
  for k = 1:numel(log.warnings)
    fprintf(2, 'warning: %s\n', log.warnings{k});
  end
  slam = TarnwickSlam(log, settings{:});
  started = tic();
  slam.addLog(log);
  trajectory = slam.finish();  % loop closure, unless 'loop_closure', false
  seconds = toc(started);
  result = struct('trajectory', trajectory, 'map', slam.mapImage(), 'seconds', seconds, 'slam', slam);

  if ~isempty(options.out)
    slam.writeOutputs(options.out);
  end
  if ~options.quiet
    fprintf('%d sweeps in %.2f s (%.1f sweeps per second)\n', size(trajectory, 1), seconds, ...
            size(trajectory, 1) / seconds);
  end
end
