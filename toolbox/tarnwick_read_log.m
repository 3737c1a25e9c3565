function log = tarnwick_read_log(file, varargin)
  % tarnwick_read_log  Reads a laser log (our plain format or CARMEN) with the
  % C++ readers of the command-line tool.
  %
  %   log = tarnwick_read_log('data/sample.log')
  %   log = tarnwick_read_log(file, 'max_range_m', 40, 'skip_bad_lines', true)
  %
  %   Options: skip_bad_lines, max_range_m, scan_rate_hz, distance_no_detection_mm.
  %   log: file, format, laser, timestamps (N x 1), odometry (N x 3, the
  %   laser's x_mm y_mm theta_degrees), velocities (N x 2, NaN where absent),
  %   distances (N x scan_size int32), own_beams (N x 3: count, step and
  %   centre in degrees of a sweep's own beams where it was resampled onto
  %   the grid, else 0 0 0) and own_distances (those beams), lines, warnings,
  %   skipped_lines.
  options = tarnwick_options(varargin);
  if isempty(fieldnames(options))
    log = mex_tarnwick_slam('read_log', file);
  else
    log = mex_tarnwick_slam('read_log', file, options);
  end
end
