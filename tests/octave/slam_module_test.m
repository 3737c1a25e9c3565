% mex_tarnwick_slam under wrong calls: every one raises its tarnwick: error
% and leaves the loop it names as it was; a freed or made-up handle is
% refused; the defaults are the tool's.
variant = start_tests();
failures = {};
sample = fullfile(getenv("TARNWICK_SOURCE_DIR"), "data", "sample.log");

log = mex_tarnwick_slam("read_log", sample);
settings = mex_tarnwick_slam("defaults");
failures = check(failures, settings.map_size_pixels == 800 && isempty(settings.start_x_mm), ...
                 "the defaults of slam/slam_defaults.conf");
% Every key of the conf, the back end's too, with its value.
conf = regexp(fileread(fullfile(getenv("TARNWICK_SOURCE_DIR"), "slam", "slam_defaults.conf")), ...
              '^\s*([a-z_]+)\s*=\s*(\S+)\s*$', 'tokens', 'lineanchors');
missing = {};
for k = 1:numel(conf)
  if ~isfield(settings, conf{k}{1}) || double(settings.(conf{k}{1})) ~= str2double(conf{k}{2})
    missing{end + 1} = conf{k}{1};
  end
end
failures = check(failures, numel(conf) > 80 && isempty(missing) && islogical(settings.loop_bounded_lookup), ...
                 ["the conf's keys with their values: not " strjoin(missing, ", ")]);
% The largest side of a map sized from the log reaches the sizing, as --max-map-pixels does.
sized = mex_tarnwick_slam("sized_for_log", log, settings);
small = mex_tarnwick_slam("sized_for_log", log, setfield(settings, "max_map_pixels", 300));
failures = check(failures, settings.max_map_pixels == 4000 && sized.map_size_pixels > 300 && ...
                 small.map_size_pixels <= 300 && small.max_map_pixels == 300, ...
                 "max_map_pixels caps the map sized from the log");
slam = mex_tarnwick_slam("Slam_init", log.laser, settings);
first = mex_tarnwick_slam("Slam_step", slam, log.timestamps(1), log.odometry(1, :), log.distances(1, :));
before = mex_tarnwick_slam("Slam_map", slam);

function failures = check_slam_error(failures, what, identifier, arguments)
  try
    mex_tarnwick_slam(arguments{:});
    failures = check(failures, false, sprintf("%s: no error, expected %s", what, identifier));
  catch err
    failures = check(failures, strcmp(err.identifier, identifier), ...
                     sprintf("%s: got %s (%s), expected %s", what, err.identifier, err.message, identifier));
  end
end

no_velocities = rmfield(log, "velocities");
short_log = log;
short_log.odometry = log.odometry(1:5, :);
% Own beams (a sweep's own fan, as read_log gives it for a resampled sweep)
% that no scan could hold, or with nothing beside them.
own_log = @(row, columns) setfield(setfield(log, "own_beams", [row; zeros(rows(log.timestamps) - 1, 3)]), ...
                                   "own_distances", zeros(rows(log.timestamps), columns, "int32"));
beams = double(log.laser.scan_size);
cases = {
  "no command", "tarnwick:unknownCommand", {"Slam_Init", log.laser}
  "no name", "tarnwick:unknownCommand", {42}
  "a missing file", "tarnwick:inputError", {"read_log", [sample ".none"]}
  "a file name that is no text", "tarnwick:wrongType", {"read_log", 7}
  "a misspelt reader option", "tarnwick:unknownField", {"read_log", sample, struct("max_range", 4)}
  "a misspelt back-end setting", "tarnwick:unknownField", {"Slam_init", log.laser, struct("loop_min_scor", 1)}
  "a laser without offset_mm", "tarnwick:missingField", {"Slam_init", rmfield(log.laser, "offset_mm"), settings}
  "a laser of no beams", "tarnwick:outOfRange", {"Slam_init", setfield(log.laser, "scan_size", 0), settings}
  "a laser sweeping 10^9 times a second", "tarnwick:outOfRange", {"Slam_init", setfield(log.laser, "scan_rate_hz", 1e9), settings}
  "a fractional seed", "tarnwick:outOfRange", {"Slam_init", log.laser, struct("seed", 1.5)}
  "a quality of 300", "tarnwick:invalidSetting", {"Slam_init", log.laser, struct("quality", 300)}
  "a map of 0 pixels", "tarnwick:invalidSetting", {"Slam_init", log.laser, struct("map_size_pixels", 0)}
  "a setting as text", "tarnwick:wrongType", {"Slam_init", log.laser, struct("seed", "7")}
  "distances as doubles", "tarnwick:wrongType", {"Slam_step", slam, 1, [0 0 0], double(log.distances(2, :))}
  "too few distances", "tarnwick:wrongType", {"Slam_step", slam, 1, [0 0 0], log.distances(2, 1:10)}
  "odometry of two numbers", "tarnwick:wrongType", {"Slam_step", slam, 1, [0 0], log.distances(2, :)}
  "no timestamp", "tarnwick:missingArgument", {"Slam_step", slam}
  "a log of uneven fields", "tarnwick:sizeMismatch", {"Slam_run", slam, short_log}
  "a log without distances", "tarnwick:wrongType", {"Slam_run", slam, rmfield(log, "distances")}
  "own beams past the grid's count", "tarnwick:outOfRange", {"Slam_run", slam, own_log([beams + 1, 0.5, 0], beams)}
  "own beams a turn and more wide", "tarnwick:outOfRange", {"Slam_run", slam, own_log([100, 4, 0], beams)}
  "own beams of no step", "tarnwick:outOfRange", {"Slam_run", slam, own_log([100, 0, 0], beams)}
  "own beams without their distances", "tarnwick:outOfRange", {"Slam_run", slam, own_log([100, 0.5, 0], 0)}
  "own distances of another width", "tarnwick:wrongType", {"Slam_run", slam, own_log([100, 0.5, 0], beams - 1)}
  "a handle as a double", "tarnwick:invalidHandle", {"Slam_map", double(slam)}
  "a made-up handle", "tarnwick:unknownHandle", {"Slam_map", int64(123456)}
  "a trajectory of 3 columns", "tarnwick:wrongType", {"evaluate", zeros(5, 3), zeros(5, 3)}
  "one pose to evaluate", "tarnwick:invalidSetting", {"evaluate", zeros(1, 4), zeros(1, 4)}
  "an output too many", "tarnwick:tooManyOutputs", {"Slam_free", slam}
};
for k = 1:rows(cases)
  if strcmp(cases{k, 1}, "an output too many")
    try
      out = mex_tarnwick_slam(cases{k, 3}{:});
      failures = check(failures, false, "Slam_free returned an output");
    catch err
      failures = check(failures, strcmp(err.identifier, cases{k, 2}), ["an output too many: " err.identifier]);
    end
  else
    failures = check_slam_error(failures, cases{k, 1}, cases{k, 2}, cases{k, 3});
  end
end
failures = check(failures, isequal(mex_tarnwick_slam("Slam_map", slam), before), "rejected calls left the map as it was");
second = mex_tarnwick_slam("Slam_step", slam, log.timestamps(2), log.odometry(2, :), log.distances(2, :));
again = mex_tarnwick_slam("Slam_init", log.laser, settings);
mex_tarnwick_slam("Slam_run", again, struct("laser", log.laser, "timestamps", log.timestamps(1:2), ...
                                           "odometry", log.odometry(1:2, :), "distances", log.distances(1:2, :)));
info = mex_tarnwick_slam("Slam_info", again);
failures = check(failures, isequal(mex_tarnwick_slam("Slam_map", again), mex_tarnwick_slam("Slam_map", slam)), ...
                 "after the rejected calls the loop goes on as one that never saw them");
failures = check(failures, info.points > 0 && info.map_size_pixels == 800, "Slam_info");

text = evalc("help mex_tarnwick_slam");
for name = {"defaults", "read_log", "sized_for_log", "Slam_init", "Slam_step", "Slam_run", "Slam_trajectory", "Slam_map", ...
            "Slam_info", "Slam_free", "write_outputs", "read_trajectory", "evaluate", "read_relations", ...
            "evaluate_relations"}
  failures = check(failures, ~isempty(strfind(text, name{1})), ["help mex_tarnwick_slam names " name{1}]);
end

% Freed and cleared handles are refused.
mex_tarnwick_slam("Slam_free", slam);
failures = check_slam_error(failures, "a freed loop", "tarnwick:unknownHandle", {"Slam_step", slam, 1, [0 0 0], log.distances(3, :)});
clear mex_tarnwick_slam
failures = check_slam_error(failures, "a loop from before clear", "tarnwick:unknownHandle", {"Slam_map", again});

finish_tests(failures, "slam_module_test");
