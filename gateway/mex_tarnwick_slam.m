% MEX_TARNWICK_SLAM  Tarnwick's SLAM library and log readers from Octave and MATLAB.
%
%   result = mex_tarnwick_slam(COMMAND, arguments...)
%
%   The same loop, readers and writers as the command-line tool `tarnwick
%   slam`: with the same log and settings both give the same poses and map
%   to the last bit. A SLAM loop lives in the module and comes back as a
%   handle (1x1 int64), refused once freed or after clear mex. Errors have
%   identifiers under tarnwick: (tarnwick:inputError for files,
%   tarnwick:invalidSetting for settings the loop cannot work with).
%
%   Settings (a struct; a missing field keeps its default, an unknown one is
%   an error): map_size_pixels, map_size_meters, quality, hole_width_mm,
%   deviation_xy_mm, deviation_theta_degrees, iteration_limit, seed, span,
%   start_x_mm, start_y_mm ([] for the map's centre), start_theta_degrees,
%   loop_closure (true: the back end closes loops, as `tarnwick slam` does;
%   never for classic), threads (for the search; 0: TARNWICK_THREADS or every hardware thread;
%   the results do not depend on it), classic (true: the plain loop, no
%   guards), and the search's guards:
%   searches, poor_match_ratio, max_jump_mm, max_jump_degrees,
%   retry_deviation_factor, retry_iteration_factor, max_skipped_sweeps,
%   odometry_burst_degrees, and
%   the grid search with its motion prior: grid_levels, grid_steps,
%   grid_half_width_mm, grid_half_turn_degrees, refine_deviation_factor,
%   prior_weight, prior_xy_mm, prior_degrees, retry_with_prior, the search
%   below the pixel: subpixel_levels, subpixel_reach_pixels,
%   subpixel_reach_degrees, how far odometry's heading and distance are trusted:
%   odometry_trust_blocks, odometry_trust_sweeps, odometry_trust_turn_factor,
%   odometry_trust_turn_floor_degrees, odometry_trust_prior_factor,
%   odometry_trust_prior_floor_degrees, odometry_trust_prior_per_turn,
%   odometry_trust_loose_degrees, odometry_trust_along_factor,
%   odometry_trust_along_floor_pixels, the
%   point-to-line ICP against recent sweeps after the search:
%   local_icp_sweeps, local_icp_spacing_mm, local_icp_spacing_degrees,
%   local_icp_hold, local_icp_score_tolerance, odometry deciding along
%   the direction the match cannot pin: weak_probe_mm, weak_max_ratio, and
%   max_map_pixels (the largest side of a map sized from the log, as
%   --max-map-pixels); and the loop-closure back end's settings, each
%   under its key in slam/slam_defaults.conf: loop_keyframe_distance_m,
%   loop_keyframe_angle_rad, loop_min_time_gap_s, loop_window_m,
%   loop_min_score, ... (mex_tarnwick_slam('defaults') lists them all).
%
%   settings = mex_tarnwick_slam('defaults')
%       The defaults of `tarnwick slam` (slam/slam_defaults.conf).
%   log = mex_tarnwick_slam('read_log', file [, options])
%       Reads our plain log or a CARMEN log with the C++ readers. options:
%       skip_bad_lines, max_range_m, scan_rate_hz, distance_no_detection_mm.
%       log: file, format, laser (struct), timestamps (N x 1), odometry
%       (N x 3: the laser's x_mm, y_mm, theta_degrees), velocities (N x 2,
%       NaN where the log has none), distances (N x scan_size int32),
%       own_beams (N x 3: the beam count, step and centre in degrees of a
%       sweep resampled onto the grid from its own beams, 0 0 0 for the
%       others), own_distances (those beams, N x scan_size int32; no columns
%       when no sweep has them), lines, warnings (cell), skipped_lines.
%   settings = mex_tarnwick_slam('sized_for_log', log, settings [, sizing])
%       The map for the log as `tarnwick slam` sizes it. sizing: 'explored'
%       (the default: from what the log explores, unless classic or a start
%       is given), 'auto' (--auto-size) or 'fixed' (--fixed-size).
%   slam = mex_tarnwick_slam('Slam_init', laser, settings)
%   [pose, result] = mex_tarnwick_slam('Slam_step', slam, timestamp_s, odometry, distances_mm [, velocities])
%       One sweep: odometry [x_mm y_mm theta_degrees], distances int32 of
%       scan_size beams, velocities [speed turn_rate] (NaN: from odometry).
%       pose: [x_mm y_mm theta_degrees]; result: a row as below.
%   [trajectory, results] = mex_tarnwick_slam('Slam_run', slam, log)
%       Every sweep of the log; trajectory N x 4: timestamp_s, x_mm, y_mm,
%       theta_degrees; results N x 7: score, predicted_score,
%       explored_score, recent_explored_score, retried, fallback, integrated.
%   [trajectory, results, sequential] = mex_tarnwick_slam('Slam_trajectory', slam)
%       Every sweep so far (optimised once finished; sequential: the front end's).
%   trajectory = mex_tarnwick_slam('Slam_finish', slam)
%       Loop closure: the last loops closed and the map drawn again from the
%       optimised poses; no sweep may follow (tarnwick:finished).
%   loops = mex_tarnwick_slam('Slam_loops', slam)
%       The verified loop candidates: query/target keyframe and time, score,
%       runner_up, conflict, accepted, status.
%   image = mex_tarnwick_slam('Slam_map', slam)
%       The map's 8-bit image in Map_get's layout (show it with flipud(image.')).
%   info = mex_tarnwick_slam('Slam_info', slam)
%       Settings, laser, map size, start pose, sweeps, points, the guards'
%       counts (retried, fallback), time per stage.
%   mex_tarnwick_slam('write_outputs', slam, folder)
%       Finishes the run, then writes map.pgm, map.yaml, map.png,
%       trajectory.csv, trajectory.tum, odometry.csv (and with loop closure
%       trajectory_sequential.csv, loops.csv), as `tarnwick slam` writes them:
%       all of them or, when a write fails, none (the folder keeps an older set).
%   mex_tarnwick_slam('Slam_free', slam)
%   trajectory = mex_tarnwick_slam('read_trajectory', file)
%   result = mex_tarnwick_slam('evaluate', estimate, truth [, options])
%       Absolute and relative trajectory errors (N x 4 trajectories); options:
%       max_time_difference_s, align, rpe_delta.
%   relations = mex_tarnwick_slam('read_relations', file)
%       Benchmark relations "t1 t2 x y z roll pitch yaw" as N x 5: t1_s,
%       t2_s, x_m, y_m, yaw_rad.
%   result = mex_tarnwick_slam('evaluate_relations', estimate, relations [, options])
%       The relations metric of `tarnwick evaluate --relations`: matched,
%       translation_m, rotation_degrees and their squares (count, mean, std).
%       options: laser_offset_m, max_time_difference_s, min_span_s, max_span_s.
%
%
%   Localisation on a map made earlier, as `tarnwick localize` runs it (the
%   same files to the byte). Poses in and out are in the map's world frame.
%   settings = mex_tarnwick_slam('localizer_defaults')
%       Every setting of the localiser with its default (the tool's):
%       hole_width_mm, span, seed, the tracking search (deviation_xy_mm,
%       deviation_theta_degrees, iteration_limit), its motion prior
%       (prior_weight, prior_forward_mm, prior_sideways_mm, prior_degrees),
%       match_share, the wide_ and local_ searches, found_share, the doubt
%       (doubt_share, doubt_sweeps, doubt_gain, doubt_reach_mm,
%       doubt_reach_share), the rescue_ grid,
%       lost_hits, lost_sweeps,
%       lost_share, typical_sweeps, recover (false: --no-recovery),
%       settle_sweeps, settle_travel_mm, settle_lead, prune_share,
%       most_hypotheses, keep_margin, conflict_weight, contradiction_margin,
%       reseed_sweeps, drift_reach_mm, drift_share, drift_reach_degrees,
%       kidnap_sweeps, kidnap_travel_mm, kidnap_margin, the trust check
%       (trust_share, trust_hits, trust_reach_mm, trust_reach_degrees,
%       trust_drift_share, trust_drift_degrees_per_m, trust_drift_factor,
%       trust_window_mm, trust_windows), the faint walls the hits count
%       (ridge_depth_grey, ridge_reach_pixels) and the global search's global_*
%       fields.
%   loc = mex_tarnwick_slam('Localize_init', map, laser [, settings])
%       map: the YAML file that `tarnwick slam` wrote, or a struct of image
%       (square uint8 in Map_get's layout), resolution_m, origin_x_mm,
%       origin_y_mm (the centre of pixel (0, 0) in the world frame).
%   mex_tarnwick_slam('Localize_start', loc, [x_mm y_mm theta_degrees])
%   mex_tarnwick_slam('Localize_start', loc, 'global')
%       The start, given or searched for over the map's free space; a sweep
%       before it is refused (tarnwick:notStarted).
%   [pose, result] = mex_tarnwick_slam('Localize_step', loc, timestamp_s, odometry, distances_mm [, velocities])
%   [trajectory, results] = mex_tarnwick_slam('Localize_run', loc, log [, options])
%       options: first_sweep (0-based), sweeps (at most so many). results:
%       trajectory.csv's columns, a field each: timestamp_s, x_mm, y_mm,
%       theta_degrees, distance, match, hits, state (cell of tracking,
%       initializing, lost, recovered), hypotheses.
%   [trajectory, results] = mex_tarnwick_slam('Localize_results', loc)
%       Every sweep so far.
%   image = mex_tarnwick_slam('Localize_map', loc)
%   info = mex_tarnwick_slam('Localize_info', loc)
%       Settings, laser, map size and frame, free cells, sweeps, lost_sweeps,
%       recoveries, mean_match, time per stage.
%   mex_tarnwick_slam('Localize_write_outputs', loc, folder)
%       trajectory.csv and map.png (the map with the track), both or neither.
%   mex_tarnwick_slam('Localize_free', loc)
%
%   See also mex_tarnwick, TarnwickSlam, TarnwickLocalizer, tarnwick_localize, tarnwick_read_log, tarnwick_plot.
