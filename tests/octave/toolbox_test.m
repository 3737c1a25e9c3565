% The toolbox over both modules: the SLAM loop sweep by sweep and over a
% whole log, the handle classes freeing their records when cleared, the log
% reader's errors, the evaluation, and the plot printed to a PNG headless.
variant = start_tests();
failures = {};
addpath(getenv("TARNWICK_TOOLBOX_DIR"));
sample = fullfile(getenv("TARNWICK_SOURCE_DIR"), "data", "sample.log");
work = tempname();
mkdir(work);

log = tarnwick_read_log(sample);
failures = check(failures, strcmp(log.format, "tarnwick") && rows(log.distances) == rows(log.odometry), ...
                 "the sample log reads");

% CARMEN logs go through the same C++ reader.
carmen = fullfile(work, "run.clf");
fid = fopen(carmen, "w");
fprintf(fid, "PARAM robot_front_laser_max 8.0\n");
fprintf(fid, "FLASER 5 1.2 1.3 8.0 1.5 0.02 0.0 0.0 0.0 0.0 0.0 0.0 100.1 host 100.1\n");
fprintf(fid, "FLASER 5 1.1 1.3 7.5 1.4 0.03 0.01 0.0 0.01 0.01 0.0 0.01 100.3 host 100.3\n");
fclose(fid);
clf_log = tarnwick_read_log(carmen, "max_range_m", 7);
failures = check(failures, strcmp(clf_log.format, "carmen") && isequal(clf_log.distances(2, :), int32([1100 1300 0 1400 30])), ...
                 "a CARMEN log with its reader option");

% Sweep by sweep (addScan) and the whole log at once (addLog): the same bits.
stepped = TarnwickSlam(log, "seed", 3);
for k = 1:10
  stepped.addScan(log.distances(k, :), log.odometry(k, :), log.timestamps(k), log.velocities(k, :));
end
whole = TarnwickSlam(log, "seed", 3);
trajectory = whole.addLog(struct("laser", log.laser, "timestamps", log.timestamps(1:10), ...
                                 "odometry", log.odometry(1:10, :), "distances", log.distances(1:10, :)));
failures = check(failures, isequal(stepped.trajectory(), trajectory), "addScan and addLog give the same poses");
failures = check(failures, isequal(stepped.mapImage(), whole.mapImage()), "addScan and addLog give the same map");
failures = check(failures, isequal(size(stepped.poses()), [10 3]), "poses: N x 3");
other_seed = TarnwickSlam(log, "seed", 4);
other_seed.addLog(log);
failures = check(failures, ~isequal(other_seed.poses()(1:10, :), stepped.poses()), "the seed reaches the loop");

% Settings the loop cannot work with, misspelt settings and bad files are errors.
function id = error_of(f)
  id = "";
  try
    f();
  catch err
    id = err.identifier;
  end
end
failures = check(failures, strcmp(error_of(@() TarnwickSlam(log, "hole_width_mm", 0)), "tarnwick:invalidSetting"), ...
                 "a hole width of 0 is refused, and Octave lives on");
failures = check(failures, strcmp(error_of(@() TarnwickSlam(log, "auto_size", true, "start_x_mm", 5)), "tarnwick:invalidSetting"), ...
                 "auto_size with a start x is refused, as the tool refuses it");
failures = check(failures, strcmp(error_of(@() TarnwickSlam(log, "seeed", 1)), "tarnwick:unknownField"), ...
                 "a misspelt setting is refused");
failures = check(failures, strcmp(error_of(@() tarnwick_read_log(fullfile(work, "none.log"))), "tarnwick:inputError"), ...
                 "a missing log");
failures = check(failures, strcmp(error_of(@() stepped.addScan(int32([1 2 3]), [0 0 0], 99)), "tarnwick:wrongType"), ...
                 "a sweep of the wrong beam count");

% Finishing closes the loops and draws the map again; no sweep may follow.
closing = TarnwickSlam(log, "seed", 11);
closing.addLog(log);
front_end_map = closing.mapImage();
[~, ~, sequential] = closing.trajectory();
final = closing.finish();
loops = closing.loops();
failures = check(failures, any(loops.accepted) && closing.info().loops_accepted == sum(loops.accepted), ...
                 "loops are found on the sample log");
failures = check(failures, ~isequal(final, sequential) && ~isequal(closing.mapImage(), front_end_map), ...
                 "finish gives the optimised poses and the map drawn from them");
failures = check(failures, strcmp(error_of(@() closing.addScan(log.distances(1, :), log.odometry(1, :), 1e6)), ...
                                  "tarnwick:finished"), "a sweep after finish is refused");
alone = TarnwickSlam(log, "seed", 11, "loop_closure", false);
alone.addLog(log);
failures = check(failures, isequal(alone.finish(), sequential) && isempty(alone.loops().status), ...
                 "without loop closure the front end's poses are final");

% The back end's settings go by their keys beside the front end's: no match
% scores 2, so with that bar no loop is accepted.
strict = TarnwickSlam(log, "seed", 11, "loop_min_score", 2, "loop_submap_keyframes", 10);
strict.addLog(log);
strict.finish();
failures = check(failures, strict.info().loops_accepted == 0 && strict.info().loop_candidates > 0 && ...
                 strict.info().settings.loop_min_score == 2 && strict.info().settings.loop_submap_keyframes == 10 && ...
                 strict.info().settings.seed == 11, "the back end's settings reach it");

% The handle classes free their records when the last reference goes.
map = TarnwickMap(32, 3.2);
scan = TarnwickScan(log.laser, 1);
randomizer = TarnwickRandomizer(11);
handles = {map.handle, scan.handle, randomizer.handle, stepped.handle};
scan.update(log.distances(1, :), 600, [0 0]);
map.update(scan, [1600 1600 0], 50, 600);
found = randomizer.search([1600 1600 0], map, scan, 100, 20, 100);
failures = check(failures, numel(found) == 3 && all(isfinite(found)), "the search through the classes");
picture = map.image();
copy = TarnwickMap(32, 3.2);
copy.setImage(picture);
failures = check(failures, isequal(copy.image(), picture), "setImage then image");
clear map scan randomizer stepped copy
failures = check(failures, strcmp(error_of(@() mex_tarnwick("Map_disp", handles{1})), "tarnwick:unknownHandle"), ...
                 "clearing a TarnwickMap frees its map");
failures = check(failures, strcmp(error_of(@() mex_tarnwick("Scan_disp", handles{2})), "tarnwick:unknownHandle"), ...
                 "clearing a TarnwickScan frees its scan");
failures = check(failures, strcmp(error_of(@() mex_tarnwick("Randomizer_free", handles{3})), "tarnwick:unknownHandle"), ...
                 "clearing a TarnwickRandomizer frees its randomizer");
failures = check(failures, strcmp(error_of(@() mex_tarnwick_slam("Slam_map", handles{4})), "tarnwick:unknownHandle"), ...
                 "clearing a TarnwickSlam frees its loop");

% The evaluation: an estimate against itself, and against a shifted copy.
estimate = other_seed.trajectory();
same = mex_tarnwick_slam("evaluate", estimate, estimate);
failures = check(failures, same.matched == rows(estimate) && same.ate_rmse_mm == 0, "a trajectory against itself");
shifted = estimate;
shifted(:, 2) += 100;
moved = mex_tarnwick_slam("evaluate", estimate, shifted, struct("align", false));
failures = check(failures, abs(moved.ate_rmse_mm - 100) < 1e-6, sprintf("a 100 mm shift: ATE %g mm", moved.ate_rmse_mm));

% The relations metric: a trajectory against its own motions, then shifted in heading.
relations_file = fullfile(work, "own.relations");
fid = fopen(relations_file, "w");
for i = 1:7:(rows(estimate) - 10)
  a = estimate(i, :);
  b = estimate(i + 10, :);
  heading = a(4) * pi / 180;
  d = [(b(2) - a(2)), (b(3) - a(3))] / 1000;
  fprintf(fid, "%.17g %.17g %.17g %.17g 0 0 0 %.17g\n", a(1), b(1), cos(heading) * d(1) + sin(heading) * d(2), ...
          -sin(heading) * d(1) + cos(heading) * d(2), (b(4) - a(4)) * pi / 180);
end
fclose(fid);
relations = mex_tarnwick_slam("read_relations", relations_file);
own = mex_tarnwick_slam("evaluate_relations", estimate, relations);
failures = check(failures, own.matched == rows(relations) && own.translation_m.mean < 1e-9, ...
                 sprintf("a trajectory against its own relations: %g m", own.translation_m.mean));
turned = estimate;
turned(:, 4) += (1:rows(turned))' * 0.01;
off = mex_tarnwick_slam("evaluate_relations", turned, relations, struct("max_time_difference_s", 0.02));
failures = check(failures, abs(off.rotation_degrees.mean - 0.1) < 1e-6, ...
                 sprintf("a heading drifting 0.1 degrees per 10 sweeps: %g degrees", off.rotation_degrees.mean));

% The plot, printed headless to a PNG.
warning("off", "Octave:gnuplot-graphics");
if isempty(available_graphics_toolkits())
  failures = check(failures, false, "no graphics toolkit (scripts/install-deps.sh installs gnuplot)");
else
  if any(strcmp(available_graphics_toolkits(), "gnuplot"))
    graphics_toolkit("gnuplot");
  end
  figure_handle = figure("visible", "off");
  axes_handle = tarnwick_plot(other_seed, "loops", [1 200; 50 300]);
  limits = [xlim(axes_handle); ylim(axes_handle)];
  % Pixel centres from 0 to (side - 1) pixels: the edges half a pixel beyond.
  pixel_m = other_seed.info().mm_per_pixel / 1000;
  edges_m = [-0.5, other_seed.info().map_size_pixels - 0.5] * pixel_m;
  failures = check(failures, all(all(abs(limits - [edges_m; edges_m]) < 1e-9)), ...
                   sprintf("the plot spans the map in metres: [%g %g; %g %g]", limits'));
  clf(figure_handle);
  closed_axes = tarnwick_plot(closing);
  lines = findobj(closed_axes, "type", "line");
  failures = check(failures, numel(lines) >= sum(loops.accepted) + 2, ...
                   sprintf("a finished run is drawn with its %d loops: %d lines", sum(loops.accepted), numel(lines)));
  png = fullfile(work, "map.png");
  print(figure_handle, png, "-dpngcairo");
  listing = dir(png);
  failures = check(failures, numel(listing) == 1 && listing.bytes > 1000, "the plot is printed to a PNG");
  close(figure_handle);
end

confirm_recursive_rmdir(false);
rmdir(work, "s");
finish_tests(failures, "toolbox_test");
