function macos = tarnwick_layout_is_macos()
  % tarnwick_layout_is_macos  True when the mex_tarnwick on the path has the
  % macOS record layout, whose Scan_init also returns a laser handle.
  persistent known
  if isempty(known)
    laser = struct('scan_size', 1, 'scan_rate_hz', 1, 'detection_angle_degrees', 1, ...
                   'distance_no_detection_mm', 1, 'detection_margin', 0, 'offset_mm', 0);
    try
      [scan, laser_handle] = mex_tarnwick('Scan_init', laser, 1);
      mex_tarnwick('Scan_free', scan, laser_handle);
      known = true;
    catch err
      if ~strcmp(err.identifier, 'tarnwick:tooManyOutputs')
        rethrow(err);
      end
      known = false;
    end
  end
  macos = known;
end
