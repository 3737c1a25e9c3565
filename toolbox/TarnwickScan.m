classdef TarnwickScan < handle
  % TarnwickScan  A scan of the core (mex_tarnwick), freed when the object goes.
  %
  %   scan = TarnwickScan(laser, span)    laser: the struct of a log (log.laser)
  %   scan.update(distances_mm, hole_width_mm, velocities)
  %       distances_mm: int32, scan_size beams; velocities [speed_mm_per_s turn_rate_degrees_per_s]
  %
  %   Works with the module of either record layout: in the macOS layout the
  %   laser record made with the scan is kept and freed with it.

  properties (SetAccess = private)
    handle        % the scan's int64 handle
    laser_handle  % the laser record's handle in the macOS layout, else []
    laser         % the laser struct
  end

  methods
    function obj = TarnwickScan(laser, span)
      if nargin < 2
        span = 1;
      end
      obj.laser = laser;
      obj.laser_handle = [];
      if tarnwick_layout_is_macos()
        [obj.handle, obj.laser_handle] = mex_tarnwick('Scan_init', laser, span);
      else
        obj.handle = mex_tarnwick('Scan_init', laser, span);
      end
    end

    function update(obj, distances_mm, hole_width_mm, velocities)
      if nargin < 4
        velocities = [0 0];
      end
      if isempty(obj.laser_handle)
        mex_tarnwick('Scan_update', obj.handle, int32(distances_mm), hole_width_mm, velocities);
      else
        mex_tarnwick('Scan_update', obj.handle, obj.laser_handle, int32(distances_mm), hole_width_mm, velocities);
      end
    end

    function disp(obj)
      mex_tarnwick('Scan_disp', obj.handle);
    end

    function delete(obj)
      try
        if isempty(obj.laser_handle)
          mex_tarnwick('Scan_free', obj.handle);
        else
          mex_tarnwick('Scan_free', obj.handle, obj.laser_handle);
        end
      catch
      end
    end
  end
end
