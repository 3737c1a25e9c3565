% Localisation on a stored map from Octave, against `tarnwick localize` on a
% simulated world: the simulator's robot maps the built-in world, `tarnwick
% slam` writes the map, and a second drive (another route, other noise) is
% localised on it from a known and from an unknown start; the toolbox's
% files are the tool's byte for byte.
variant = start_tests();
failures = {};
addpath(getenv("TARNWICK_TOOLBOX_DIR"));
cli = getenv("TARNWICK_CLI");
if isempty(cli)
  printf("FAIL: TARNWICK_CLI must name the tool\n");
  exit(1);
end
work = tempname();
mkdir(work);

function run_cli(cli, arguments)
  [status, text] = system(sprintf("'%s' %s", cli, arguments));
  if status ~= 0
    printf("FAIL: tarnwick %s\n%s\n", arguments, text);
    exit(1);
  end
end

function failures = check_slam_error(failures, what, identifier, arguments)
  try
    mex_tarnwick_slam(arguments{:});
    failures = check(failures, false, sprintf("%s: no error, expected %s", what, identifier));
  catch err
    failures = check(failures, strcmp(err.identifier, identifier), ...
                     sprintf("%s: got %s (%s), expected %s", what, err.identifier, err.message, identifier));
  end
end

function bytes = file_bytes(path)
  fid = fopen(path, "r");
  bytes = fread(fid, Inf, "uint8=>uint8");
  fclose(fid);
end

% The world: a mapping drive, a second drive on another route, the map.
route = fullfile(work, "route.csv");
fid = fopen(route, "w");
fprintf(fid, "x_mm,y_mm\n5000,7000\n5000,9000\n4300,9800\n5000,12200\n9000,11000\n12000,11000\n");
fprintf(fid, "16000,11000\n15000,9000\n15000,7000\n9800,7000\n");
fclose(fid);
run_cli(cli, sprintf("simulate --out %s/mapping.log --truth %s/mapping.csv --seed 1 --log-every 8", work, work));
run_cli(cli, sprintf("simulate --path %s --out %s/drive.log --truth %s/drive.csv --seed 2 --log-every 6", ...
                     route, work, work));
run_cli(cli, sprintf("slam %s/mapping.log --out %s/map --quiet", work, work));
map = fullfile(work, "map", "map.yaml");
log = tarnwick_read_log(fullfile(work, "drive.log"));
% The simulator's world frame in the map's frame: where the mapping drive's
% first true pose went (heading 0 on both).
mapping_truth = mex_tarnwick_slam("read_trajectory", fullfile(work, "mapping.csv"));
slam_start = mex_tarnwick_slam("read_trajectory", fullfile(work, "map", "trajectory.csv"))(1, :);
truth = mex_tarnwick_slam("read_trajectory", fullfile(work, "drive.csv"));
truth(:, 2:3) += slam_start(2:3) - mapping_truth(1, 2:3);
start = truth(1, 2:4) + [80 -60 2];  % a little off, as a user gives it

% The tool and the toolbox on the same inputs: the same files.
start_options = sprintf("--start-x-mm %.17g --start-y-mm %.17g --start-theta-degrees %.17g", start);
runs = {
  "known start", start_options, start, {}
  "global", "--global", "global", {}
  "global, tuned", "--global --seed 7 --lost-share 0.4 --global-candidates 30 --settle-sweeps 12 --settle-lead 4 --global-wall-value 20000", "global", ...
      {"seed", 7, "lost_share", 0.4, "global_candidates", 30, "settle_sweeps", 12, "settle_lead", 4, "global_wall_value", 20000}
  "global, the race's scores and the rescue", "--global --conflict-weight 0.5 --contradiction-margin 0.2 --reseed-sweeps 8 --global-start-candidates 60 --rescue-reach-mm 600 --rescue-reach-degrees 4 --rescue-share 0.3 --rescue-cost-per-m 0.2", "global", ...
      {"conflict_weight", 0.5, "contradiction_margin", 0.2, "reseed_sweeps", 8, "global_start_candidates", 60, "rescue_reach_mm", 600, "rescue_reach_degrees", 4, "rescue_share", 0.3, "rescue_cost_per_m", 0.2}
  "known start, the drift reach and the kidnap rule", [start_options " --drift-reach-mm 800 --drift-share 0.1 --drift-reach-degrees 20 --kidnap-sweeps 30 --kidnap-travel-mm 2000 --kidnap-margin 0.3"], start, ...
      {"drift_reach_mm", 800, "drift_share", 0.1, "drift_reach_degrees", 20, "kidnap_sweeps", 30, "kidnap_travel_mm", 2000, "kidnap_margin", 0.3}
  "known start, the trust check", [start_options " --trust-share 0.5 --trust-hits 0.4 --trust-reach-mm 150 --trust-reach-degrees 3 --trust-drift-share 0.05 --trust-drift-degrees-per-m 1 --trust-drift-factor 3 --trust-window-mm 1500 --trust-windows 3"], start, ...
      {"trust_share", 0.5, "trust_hits", 0.4, "trust_reach_mm", 150, "trust_reach_degrees", 3, "trust_drift_share", 0.05, "trust_drift_degrees_per_m", 1, "trust_drift_factor", 3, "trust_window_mm", 1500, "trust_windows", 3}
  "known start, the ridges counted as wall", [start_options " --ridge-depth-grey 60 --ridge-reach-pixels 1"], start, ...
      {"ridge_depth_grey", 60, "ridge_reach_pixels", 1}
  "known start, the match share and the doubt", [start_options " --match-share 0.5 --doubt-share 0.9 --doubt-sweeps 3 --doubt-gain 0.1 --doubt-reach-mm 400 --doubt-reach-share 0.1"], start, ...
      {"match_share", 0.5, "doubt_share", 0.9, "doubt_sweeps", 3, "doubt_gain", 0.1, "doubt_reach_mm", 400, "doubt_reach_share", 0.1}
  "a stretch, no recovery", [start_options " --no-recovery --first-sweep 3 --sweeps 60 --iterations 400 --prior-weight 100000"], start, ...
      {"recover", false, "first_sweep", 3, "sweeps", 60, "iteration_limit", 400, "prior_weight", 100000}
};
for k = 1:rows(runs)
  [name, cli_options, from, options] = runs{k, :};
  cli_out = fullfile(work, sprintf("cli%d", k));
  octave_out = fullfile(work, sprintf("octave%d", k));
  run_cli(cli, sprintf("localize --map %s %s/drive.log --out %s --quiet %s", map, work, cli_out, cli_options));
  [trajectory, results, loc] = tarnwick_localize(map, log, from, "out", octave_out, options{:});
  for file = {"trajectory.csv", "map.png"}
    failures = check(failures, isequal(file_bytes(fullfile(cli_out, file{1})), file_bytes(fullfile(octave_out, file{1}))), ...
                     sprintf("%s: %s is the tool's byte for byte", name, file{1}));
  end
  failures = check(failures, isequal(mex_tarnwick_slam("read_trajectory", fullfile(cli_out, "trajectory.csv")), trajectory), ...
                   sprintf("%s: the trajectory is the tool's", name));
  failures = check(failures, isequal(results.x_mm, trajectory(:, 2)) && numel(results.state) == rows(trajectory), ...
                   sprintf("%s: the results hold a row per sweep", name));
end

% Followed on the truth, from a known and from an unknown start.
settle = mex_tarnwick_slam("localizer_defaults").settle_sweeps;
for from = {start, "global"}
  [trajectory, results, loc] = tarnwick_localize(map, log, from{1});
  followed = 2:rows(truth);
  if ischar(from{1})
    followed = settle + 1:rows(truth);
    failures = check(failures, all(strcmp(results.state(1:settle), "initializing")) && results.hypotheses(1) > 1, ...
                     "global: hypotheses compete over the first sweeps");
  end
  off_mm = hypot(trajectory(followed, 2) - truth(followed, 2), trajectory(followed, 3) - truth(followed, 3));
  turn = mod(trajectory(followed, 4) - truth(followed, 4) + 180, 360) - 180;
  failures = check(failures, max(off_mm) < 300 && mean(off_mm) < 120 && max(abs(turn)) < 4, ...
                   sprintf("on the truth (largest %.0f mm, mean %.0f mm, %.1f degrees)", max(off_mm), mean(off_mm), max(abs(turn))));
  failures = check(failures, all(strcmp(results.state(followed), "tracking")), "tracked to the end");
  info = loc.info();
  failures = check(failures, info.recoveries == 0 && info.lost_sweeps == 0 && info.sweeps == rows(truth), ...
                   "no sweep lost, no recovery");
end

% Sweep by sweep (addScan) as the whole log (addLog); the same seed, the same bits.
stepped = TarnwickLocalizer(map, log.laser, "seed", 4);
stepped.startGlobal();
for k = 1:25
  [pose, result] = stepped.addScan(log.distances(k, :), log.odometry(k, :), log.timestamps(k), log.velocities(k, :));
end
whole = TarnwickLocalizer(map, log.laser, "seed", 4);
whole.startGlobal();
whole_trajectory = whole.addLog(log, 0, 25);
[stepped_trajectory, stepped_results] = stepped.trajectory();
failures = check(failures, isequal(stepped_trajectory, whole_trajectory) && isequal(pose, whole_trajectory(25, 2:4)), ...
                 "addScan and addLog give the same poses");
failures = check(failures, strcmp(result.state{1}, stepped_results.state{25}), "addScan gives the sweep's result");

% A map in memory (Map_get's layout, the map's frame) localises as its files.
info = whole.info();
yaml = fileread(map);
resolution_m = str2double(regexp(yaml, "resolution: *([^\\s]+)", "tokens"){1}{1});
in_memory = struct("image", mex_tarnwick_slam("Localize_map", whole.handle), "resolution_m", resolution_m, ...
                   "origin_x_mm", info.frame_x_mm, "origin_y_mm", info.frame_y_mm);
failures = check(failures, abs(info.mm_per_pixel - resolution_m * 1000) < 1e-9 && ...
                 isequal(size(in_memory.image), [info.map_size_pixels info.map_size_pixels]), "the map's size and resolution");
from_files = tarnwick_localize(map, log, start);
from_image = tarnwick_localize(in_memory, log, start);
failures = check(failures, isequal(from_files, from_image), "a map in memory localises as its files");
failures = check(failures, isequal(whole.mapImage(), flipud(in_memory.image.')), "mapImage is the map, y up");

% Every setting has a default, and each reaches the localiser.
defaults = mex_tarnwick_slam("localizer_defaults");
failures = check(failures, numel(fieldnames(defaults)) >= 27 && islogical(defaults.recover) && defaults.recover, ...
                 "the defaults hold every setting");
changed = TarnwickLocalizer(map, log.laser, "lost_share", 0.45, "global_cell_mm", 300, "recover", false);
failures = check(failures, changed.info().settings.lost_share == 0.45 && changed.info().settings.global_cell_mm == 300 && ...
                 ~changed.info().settings.recover && changed.info().settings.seed == defaults.seed, ...
                 "settings by name reach the localiser, the others keep their defaults");

% Wrong calls, each with its identifier.
loc = TarnwickLocalizer(map, log.laser);
slam = mex_tarnwick_slam("Slam_init", log.laser, mex_tarnwick_slam("defaults"));
freed = mex_tarnwick_slam("Localize_init", map, log.laser);
mex_tarnwick_slam("Localize_free", freed);
cases = {
  "a misspelt setting", "tarnwick:unknownField", {"Localize_init", map, log.laser, struct("lost_sharee", 0.4)}
  "a fractional count", "tarnwick:outOfRange", {"Localize_init", map, log.laser, struct("lost_sweeps", 8.5)}
  "a refused setting", "tarnwick:invalidSetting", {"Localize_init", map, log.laser, struct("lost_hits", 2)}
  "a missing map file", "tarnwick:inputError", {"Localize_init", [map ".none"], log.laser}
  "a map image not square", "tarnwick:wrongType", {"Localize_init", setfield(in_memory, "image", in_memory.image(:, 2:end)), log.laser}
  "a map of no resolution", "tarnwick:outOfRange", {"Localize_init", setfield(in_memory, "resolution_m", 0), log.laser}
  "a sweep before the start", "tarnwick:notStarted", {"Localize_step", loc.handle, 0, [0 0 0], log.distances(1, :)}
  "a log before the start", "tarnwick:notStarted", {"Localize_run", loc.handle, log}
  "a start of two numbers", "tarnwick:wrongType", {"Localize_start", loc.handle, [1 2]}
  "a start of other text", "tarnwick:wrongType", {"Localize_start", loc.handle, "anywhere"}
  "a SLAM handle", "tarnwick:unknownHandle", {"Localize_info", slam}
  "a freed handle", "tarnwick:unknownHandle", {"Localize_info", freed}
  "a localizer as SLAM loop", "tarnwick:unknownHandle", {"Slam_info", loc.handle}
};
for k = 1:rows(cases)
  failures = check_slam_error(failures, cases{k, 1}, cases{k, 2}, cases{k, 3});
end
loc.startAt(start);
failures = check_slam_error(failures, "a first sweep past the log", "tarnwick:outOfRange", ...
                            {"Localize_run", loc.handle, log, struct("first_sweep", rows(log.distances))});
failures = check_slam_error(failures, "a sweep of other beams", "tarnwick:wrongType", ...
                            {"Localize_step", loc.handle, 0, [0 0 0], log.distances(1, 2:end)});
failures = check(failures, loc.info().sweeps == 0, "the wrong calls left no row");
mex_tarnwick_slam("Slam_free", slam);

% A write that fails leaves the older pair as it was.
loc.addLog(log, 0, 20);
out = fullfile(work, "failing");
loc.writeOutputs(out);
older = file_bytes(fullfile(out, "trajectory.csv"));
loc.addLog(log, 20);
delete(fullfile(out, "map.png"));
system(sprintf("ln -s /dev/full '%s'", fullfile(out, "map.png")));
try
  loc.writeOutputs(out);
  failures = check(failures, false, "a write to a full disk fails");
catch err
  failures = check(failures, strcmp(err.identifier, "tarnwick:failed") && ~isempty(strfind(err.message, "map.png")), ...
                   sprintf("a write to a full disk fails naming the file: %s %s", err.identifier, err.message));
end
listing = dir(out);
failures = check(failures, isequal(file_bytes(fullfile(out, "trajectory.csv")), older) && numel(listing) == 4, ...
                 "the older trajectory.csv is kept, and no temporary file");

confirm_recursive_rmdir(false);
rmdir(work, "s");
finish_tests(failures, "localize_test");
