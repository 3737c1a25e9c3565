classdef TarnwickRandomizer < handle
  % TarnwickRandomizer  The search's random generator, freed when the object goes.
  %
  %   randomizer = TarnwickRandomizer(seed)
  %   pose = randomizer.search(start, map, scan, deviation_xy_mm, deviation_theta_degrees, iteration_limit)
  %       rmhcPositionSearch from start on a TarnwickMap with a TarnwickScan;
  %       pose: [x_mm y_mm theta_degrees].

  properties (SetAccess = private)
    handle
  end

  methods
    function obj = TarnwickRandomizer(seed)
      obj.handle = mex_tarnwick('Randomizer_init', seed);
    end

    function pose = search(obj, start, map, scan, deviation_xy_mm, deviation_theta_degrees, iteration_limit)
      [x, y, theta] = mex_tarnwick('rmhcPositionSearch', tarnwick_pose(start), map.handle, scan.handle, ...
          scan.laser, deviation_xy_mm, deviation_theta_degrees, iteration_limit, obj.handle);
      pose = [x y theta];
    end

    function delete(obj)
      try
        mex_tarnwick('Randomizer_free', obj.handle);
      catch
      end
    end
  end
end
