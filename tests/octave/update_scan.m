function update_scan(macos, scan, laser_handle, distances, hole_width_mm, velocities)
  % update_scan  Scan_update in the layout's form (the macOS one takes the
  % laser handle after the scan).
  if macos
    mex_tarnwick("Scan_update", scan, laser_handle, distances, hole_width_mm, velocities);
  else
    mex_tarnwick("Scan_update", scan, distances, hole_width_mm, velocities);
  end
end
