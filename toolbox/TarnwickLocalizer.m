classdef TarnwickLocalizer < handle
  % TarnwickLocalizer  The robot followed on a map made earlier, as `tarnwick
  % localize` follows it (mex_tarnwick_slam): the map is never changed.
  %
  %   loc = TarnwickLocalizer('out/map.yaml', log.laser)     the map files tarnwick slam wrote
  %   loc = TarnwickLocalizer(map, laser, 'seed', 7, 'recover', false, ...)   settings by name
  %   loc = TarnwickLocalizer(struct('image', img, 'resolution_m', 0.04, ...
  %                                  'origin_x_mm', 0, 'origin_y_mm', 0), laser)
  %       a map in memory: a square uint8 image in Map_get's layout (element
  %       (x + 1, y + 1) is pixel (x, y)); the centre of pixel (0, 0) at the origin
  %
  %   loc.startAt([x_mm y_mm theta_degrees])   the start in the map's world frame
  %   loc.startGlobal()                        the start is unknown: searched for
  %   pose = loc.addScan(distances_mm, odometry, timestamp_s [, velocities])
  %   [trajectory, results] = loc.addLog(log [, first_sweep, sweeps])
  %       sweeps first_sweep.. (0-based, as --first-sweep) of a log from
  %       tarnwick_read_log, at most sweeps of them; trajectory N x 4
  %       (timestamp_s, x_mm, y_mm, theta_degrees)
  %   [trajectory, results] = loc.trajectory()   every sweep so far; results:
  %       trajectory.csv's columns (distance, match, hits, state, hypotheses, ...)
  %   image = loc.mapImage()          the 8-bit map, row 1 at the top (y up)
  %   info = loc.info()               settings, map, lost sweeps, recoveries, times
  %   loc.writeOutputs(folder)        trajectory.csv and map.png, as the tool writes them
  %
  %   The settings are those of mex_tarnwick_slam('localizer_defaults'); a
  %   setting left out keeps the default of the command-line tool.

  properties (SetAccess = private)
    handle
    settings
  end

  methods
    function obj = TarnwickLocalizer(map, laser, varargin)
      options = tarnwick_options(varargin);
      settings = mex_tarnwick_slam('localizer_defaults');
      names = fieldnames(options);
      for i = 1:numel(names)
        settings.(names{i}) = options.(names{i});
      end
      obj.settings = settings;
      obj.handle = mex_tarnwick_slam('Localize_init', map, laser, settings);
    end

    function startAt(obj, pose)
      mex_tarnwick_slam('Localize_start', obj.handle, pose);
    end

    function startGlobal(obj)
      mex_tarnwick_slam('Localize_start', obj.handle, 'global');
    end

    function [pose, result] = addScan(obj, distances_mm, odometry, timestamp_s, velocities)
      if nargin < 5
        velocities = [NaN NaN];
      end
      [pose, result] = mex_tarnwick_slam('Localize_step', obj.handle, timestamp_s, odometry, ...
                                         int32(distances_mm), velocities);
    end

    function [trajectory, results] = addLog(obj, log, first_sweep, sweeps)
      options = struct();
      if nargin >= 3
        options.first_sweep = first_sweep;
      end
      if nargin >= 4
        options.sweeps = sweeps;
      end
      [trajectory, results] = mex_tarnwick_slam('Localize_run', obj.handle, log, options);
    end

    function [trajectory, results] = trajectory(obj)
      [trajectory, results] = mex_tarnwick_slam('Localize_results', obj.handle);
    end

    function image = mapImage(obj)
      image = flipud(mex_tarnwick_slam('Localize_map', obj.handle).');
    end

    function info = info(obj)
      info = mex_tarnwick_slam('Localize_info', obj.handle);
    end

    function writeOutputs(obj, folder)
      mex_tarnwick_slam('Localize_write_outputs', obj.handle, folder);
    end

    function delete(obj)
      try
        mex_tarnwick_slam('Localize_free', obj.handle);
      catch
      end
    end
  end
end
