function [scan, laser_handle] = make_scan(macos, laser, span)
  % make_scan  Scan_init in the layout's form: the scan handle and, in the
  % macOS layout, its laser handle (else []).
  laser_handle = [];
  if macos
    [scan, laser_handle] = mex_tarnwick("Scan_init", laser, span);
  else
    scan = mex_tarnwick("Scan_init", laser, span);
  end
end
