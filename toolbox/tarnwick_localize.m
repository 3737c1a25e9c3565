function [trajectory, results, loc] = tarnwick_localize(map, log, start, varargin)
  % tarnwick_localize  A log localised on a stored map, as `tarnwick localize` does.
  %
  %   [trajectory, results, loc] = tarnwick_localize('out/map.yaml', log, [x_mm y_mm theta_degrees])
  %   [trajectory, results, loc] = tarnwick_localize(map, log, 'global', 'seed', 7, ...)
  %
  %   map: the YAML file of the map (or a map struct, see TarnwickLocalizer);
  %   log: a log from tarnwick_read_log, or its file; start: the start pose
  %   in the map's world frame, or 'global' when it is unknown (--global).
  %   Options: 'first_sweep', 'sweeps' (the stretch of the log), 'out' (a
  %   folder for trajectory.csv and map.png), and the localiser's settings by
  %   name (mex_tarnwick_slam('localizer_defaults'); 'recover', false is
  %   --no-recovery).
  %   trajectory: N x 4 (timestamp_s, x_mm, y_mm, theta_degrees), world frame;
  %   results: trajectory.csv's columns; loc: the TarnwickLocalizer.
  options = tarnwick_options(varargin);
  run = {};
  for name = {'first_sweep', 'sweeps'}
    if isfield(options, name{1})
      run{end + 1} = options.(name{1});
      options = rmfield(options, name{1});
    elseif strcmp(name{1}, 'first_sweep')
      run{end + 1} = 0;
    end
  end
  out = '';
  if isfield(options, 'out')
    out = options.out;
    options = rmfield(options, 'out');
  end
  if ischar(log)
    log = tarnwick_read_log(log);
  end
  pairs = [fieldnames(options) struct2cell(options)].';
  loc = TarnwickLocalizer(map, log.laser, pairs{:});
  if ischar(start)
    if ~strcmp(start, 'global')
      error('tarnwick:options', 'start is [x_mm y_mm theta_degrees] or ''global''');
    end
    loc.startGlobal();
  else
    loc.startAt(start);
  end
  [trajectory, results] = loc.addLog(log, run{:});
  if ~isempty(out)
    loc.writeOutputs(out);
  end
end
