classdef TarnwickMap < handle
  % TarnwickMap  A map of the core (mex_tarnwick), freed when the object goes.
  %
  %   map = TarnwickMap(size_pixels, size_meters)
  %   map.update(scan, pose, quality, hole_width_mm)   scan: a TarnwickScan
  %   image = map.image()      the 8-bit image, map row y = 0 at the bottom (y up)
  %   map.setImage(image)      loads an image in the layout image() returns
  %   raw = map.raw()          Map_get's layout: element (x + 1, y + 1) is pixel (x, y)
  %
  %   pose: a struct with x_mm, y_mm and theta_degrees, or [x_mm y_mm theta_degrees].

  properties (SetAccess = private)
    handle        % the int64 handle of mex_tarnwick
    size_pixels
    size_meters
  end

  methods
    function obj = TarnwickMap(size_pixels, size_meters)
      obj.handle = mex_tarnwick('Map_init', size_pixels, size_meters);
      obj.size_pixels = fix(size_pixels);
      obj.size_meters = size_meters;
    end

    function update(obj, scan, pose, quality, hole_width_mm)
      mex_tarnwick('Map_update', obj.handle, scan.handle, tarnwick_pose(pose), quality, hole_width_mm);
    end

    function raw = raw(obj)
      raw = mex_tarnwick('Map_get', obj.handle);
    end

    function image = image(obj)
      image = flipud(obj.raw().');
    end

    function setImage(obj, image)
      mex_tarnwick('Map_set', obj.handle, flipud(image).');
    end

    function disp(obj)
      mex_tarnwick('Map_disp', obj.handle);
    end

    function delete(obj)
      % After clear mex the record is gone already and the handle is unknown.
      try
        mex_tarnwick('Map_free', obj.handle);
      catch
      end
    end
  end
end
