classdef TarnwickSlam < handle
  % TarnwickSlam  The SLAM loop of `tarnwick slam` (mex_tarnwick_slam), with the
  % methods of lidarSLAM: addScan, poses, the map image, show.
  %
  %   slam = TarnwickSlam(log)                 a log from tarnwick_read_log; the map
  %                                            sized from what it explores, as the tool does
  %   slam = TarnwickSlam(log, 'seed', 7, 'classic', true, ...)   settings by name;
  %                                            'loop_closure', false: the front end alone
  %   slam = TarnwickSlam(log, 'auto_size', true)    or 'fixed_size': the tool's sizing options
  %   slam = TarnwickSlam(laser, ...)          a laser struct: the given map
  %
  %   pose = slam.addScan(distances_mm, odometry, timestamp_s [, velocities])
  %       One sweep: int32 distances of scan_size beams, the laser's odometry
  %       pose [x_mm y_mm theta_degrees]; returns the pose found.
  %   trajectory = slam.addLog(log)   every sweep of a log (N x 4 rows added)
  %   trajectory = slam.finish()      loop closure: the last loops closed, the map drawn
  %                                   again from the optimised poses (writeOutputs does it too);
  %                                   no sweep can be added after it
  %   P = slam.poses()                N x 3: x_mm, y_mm, theta_degrees
  %   [T, R, S] = slam.trajectory()   N x 4: timestamp_s, x_mm, y_mm, theta_degrees
  %                                   (optimised once finished); S: the front end's;
  %                                   R N x 7: score, predicted_score, explored_score,
  %                                   recent_explored_score, retried, fallback, integrated
  %   image = slam.mapImage()         the 8-bit map, row 1 at the top (y up)
  %   slam.show()                     map and trajectory in world coordinates
  %   slam.writeOutputs(folder)       the files of `tarnwick slam` (map.pgm, map.yaml, map.png, trajectory.csv, ...), all or none
  %   info = slam.info()              settings, map size, points, the guards' counts, stage times
  %
  %   The settings are those of mex_tarnwick_slam('defaults'); a setting
  %   left out keeps the default of the command-line tool.

  properties (SetAccess = private)
    handle
    settings
  end

  methods
    function obj = TarnwickSlam(laser_or_log, varargin)
      options = tarnwick_options(varargin);
      sizing = 'explored';
      for choice = {'auto_size', 'fixed_size'}
        if isfield(options, choice{1})
          if options.(choice{1})
            if ~strcmp(sizing, 'explored')
              error('tarnwick:options', 'auto_size and fixed_size exclude each other');
            end
            sizing = strtok(choice{1}, '_');
          end
          options = rmfield(options, choice{1});
        end
      end
      settings = mex_tarnwick_slam('defaults');
      names = fieldnames(options);
      for i = 1:numel(names)
        settings.(names{i}) = options.(names{i});
      end
      if isfield(laser_or_log, 'distances')
        laser = laser_or_log.laser;
        settings = mex_tarnwick_slam('sized_for_log', laser_or_log, settings, sizing);
      else
        if ~strcmp(sizing, 'explored')
          error('tarnwick:options', 'sizing the map needs the log, not only its laser');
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
    end

    function [trajectory, results] = addLog(obj, log)
      [trajectory, results] = mex_tarnwick_slam('Slam_run', obj.handle, log);
    end

    function trajectory = finish(obj)
      trajectory = mex_tarnwick_slam('Slam_finish', obj.handle);
    end

    function loops = loops(obj)
      % The verified loop candidates: keyframes, times, scores, status.
      loops = mex_tarnwick_slam('Slam_loops', obj.handle);
    end

    function P = poses(obj)
      T = mex_tarnwick_slam('Slam_trajectory', obj.handle);
      P = T(:, 2:4);
    end

    function [T, R, S] = trajectory(obj)
      [T, R, S] = mex_tarnwick_slam('Slam_trajectory', obj.handle);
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
      mex_tarnwick_slam('write_outputs', obj.handle, folder);
    end

    function delete(obj)
      try
        mex_tarnwick_slam('Slam_free', obj.handle);
      catch
      end
    end
  end
end
