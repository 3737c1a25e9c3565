% MEX_TARNWICK  Tarnwick's SLAM core from Octave and MATLAB, one command a call.
%
%   result = mex_tarnwick(COMMAND, arguments...)
%
%   Records (maps, scans, lasers, randomizers) live inside the module and come
%   back as handles: 1x1 int64 values. A handle is refused once its record is
%   freed or the module is cleared (clear mex). A rejected call raises an
%   error with an identifier under tarnwick: and changes no record.
%
%   Structs the commands read:
%     position  fields x_mm, y_mm, theta_degrees (millimetres, degrees)
%     laser     fields scan_size, scan_rate_hz, detection_angle_degrees,
%               distance_no_detection_mm, detection_margin, offset_mm
%
%   Maps
%     map = mex_tarnwick('Map_init', size_pixels, size_meters)
%         A square map of size_pixels (1 to 46340) over size_meters (positive).
%     mex_tarnwick('Map_disp', map)
%         Prints "size = N x N pixels | = M meters".
%     mex_tarnwick('Map_update', map, scan, position, quality, hole_width_mm)
%         Blends the scan, laid at position, into the map; quality 0 to 256.
%     image = mex_tarnwick('Map_get', map)
%         The 8-bit image, size_pixels x size_pixels uint8: element (i, j) is
%         pixel x = i - 1, y = j - 1 (show it with flipud(image.')).
%     mex_tarnwick('Map_set', map, image)
%         Loads an image in Map_get's layout (a size_pixels x size_pixels
%         uint8 matrix) into the map; each pixel becomes image * 256.
%     mex_tarnwick('Map_free', map)
%         Releases the map; its handle is refused from then on.
%
%   Scans (Linux and Windows layout)
%     scan = mex_tarnwick('Scan_init', laser, span)
%     mex_tarnwick('Scan_update', scan, distances_mm, hole_width_mm, velocities)
%   Scans (macOS layout: the laser travels as a record of its own)
%     [scan, laser_handle] = mex_tarnwick('Scan_init', laser, span)
%     mex_tarnwick('Scan_update', scan, laser_handle, distances_mm, hole_width_mm, velocities)
%         span: points per beam. distances_mm: int32, at least scan_size
%         elements, 0 for no echo. velocities: [speed_mm_per_s, turn_rate_degrees_per_s].
%     mex_tarnwick('Scan_disp', scan)
%         Prints "N obstacle points | M free points".
%     mex_tarnwick('Scan_free', scan)
%     mex_tarnwick('Scan_free', scan, laser_handle)     (macOS layout)
%         Releases the scan (and the laser record made with it).
%
%   The search
%     randomizer = mex_tarnwick('Randomizer_init', seed)
%     [x_mm, y_mm, theta_degrees] = mex_tarnwick('rmhcPositionSearch', start, map, scan, ...
%         laser, deviation_xy_mm, deviation_theta_degrees, iteration_limit, randomizer)
%         Random-mutation hill climbing from the start position; the laser
%         struct is read in the macOS layout and must be present in both.
%     mex_tarnwick('Randomizer_free', randomizer)
%
%   A name that is no command does nothing; the first such call after the
%   module was loaded warns with the identifier tarnwick:unknownCommand.
%
%   The SLAM loop over whole logs: mex_tarnwick_slam, and the classes of the
%   toolbox (TarnwickSlam, TarnwickMap, TarnwickScan, TarnwickRandomizer).
%
%   See also mex_tarnwick_slam, TarnwickSlam, tarnwick_read_log.
