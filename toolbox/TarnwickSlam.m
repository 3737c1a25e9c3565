classdef TarnwickSlam < handle
  % TarnwickSlam  The SLAM loop of `tarnwick slam` (mex_tarnwick_slam), with the
  % methods of lidarSLAM: addScan, poses, the map image, show.
  %
  %   slam = TarnwickSlam(log)                 a log from tarnwick_read_log
  %   slam = TarnwickSlam(laser, 'map_size_meters', 40, 'seed', 7, ...)
  %   slam = TarnwickSlam(log, 'auto_size', true)   a map sized for the log
  %
  %   pose = slam.addScan(distances_mm, odometry, timestamp_s [, velocities])
  %       One sweep: int32 distances of scan_size beams, the laser's odometry
  %       pose [x_mm y_mm theta_degrees]; returns the pose found.
  %   trajectory = slam.addLog(log)   every sweep of a log (N x 4 rows added)
  %   P = slam.poses()                N x 3: x_mm, y_mm, theta_degrees
  %   T = slam.trajectory()           N x 4: timestamp_s, x_mm, y_mm, theta_degrees
  %   image = slam.mapImage()         the 8-bit map, row 1 at the top (y up)
  %   slam.show()                     map and trajectory in world coordinates
  %   slam.writeOutputs(folder)       map.pgm, map.yaml, map.png, trajectory.csv
  %   info = slam.info()              settings, map size, points, stage times
  %
  %   The settings are those of mex_tarnwick_slam('defaults'); a setting
  %   left out keeps the default of the command-line tool.

  properties (SetAccess = private)
    handle
    settings
  end

  properties (Access = private)
    rows = zeros(0, 4);
  end

  methods
    function obj = TarnwickSlam(laser_or_log, varargin)
      options = tarnwick_options(varargin);
      auto_size = isfield(options, 'auto_size') && options.auto_size;
      if isfield(options, 'auto_size')
        options = rmfield(options, 'auto_size');
      end
      settings = mex_tarnwick_slam('defaults');
      names = fieldnames(options);
      for i = 1:numel(names)
        settings.(names{i}) = options.(names{i});
      end
      if isfield(laser_or_log, 'distances')
        laser = laser_or_log.laser;
        if auto_size
          if ~isempty(settings.start_x_mm) || ~isempty(settings.start_y_mm)
            error('tarnwick:options', 'auto_size puts the start at the map''s centre; drop start_x_mm and start_y_mm');
          end
          settings = mex_tarnwick_slam('auto_sized', laser_or_log, settings);
        end
      else
        if auto_size
          error('tarnwick:options', 'auto_size needs the log, not only its laser');
        end
        laser = laser_or_log;
      end
      obj.settings = settings;
      obj.handle = mex_tarnwick_slam('Slam_init', laser, settings);
    end

    function pose = addScan(obj, distances_mm, odometry, timestamp_s, velocities)
      if nargin < 5
        velocities = [NaN NaN];
      end
      pose = mex_tarnwick_slam('Slam_step', obj.handle, timestamp_s, odometry, int32(distances_mm), velocities);
      obj.rows(end + 1, :) = [timestamp_s, pose];
    end

    function trajectory = addLog(obj, log)
      trajectory = mex_tarnwick_slam('Slam_run', obj.handle, log);
      obj.rows = [obj.rows; trajectory];
    end

    function P = poses(obj)
      P = obj.rows(:, 2:4);
    end

    function T = trajectory(obj)
      T = obj.rows;
    end

    function image = mapImage(obj)
      image = flipud(mex_tarnwick_slam('Slam_map', obj.handle).');
    end

    function info = info(obj)
      info = mex_tarnwick_slam('Slam_info', obj.handle);
    end

    function h = show(obj, varargin)
      h = tarnwick_plot(obj, varargin{:});
    end

    function writeOutputs(obj, folder)
      if ~exist(folder, 'dir')
        mkdir(folder);
      end
      mex_tarnwick_slam('write_outputs', obj.handle, folder, obj.rows);
    end

    function delete(obj)
      try
        mex_tarnwick_slam('Slam_free', obj.handle);
      catch
      end
    end
  end
end
