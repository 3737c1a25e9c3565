function h = tarnwick_plot(varargin)
  % tarnwick_plot  The map image with the trajectory (and loops) over it, in
  % world coordinates (metres, y up).
  %
  %   tarnwick_plot(slam)                        a TarnwickSlam, with its accepted loops
  %   tarnwick_plot(image, mm_per_pixel, trajectory)
  %   tarnwick_plot(..., 'loops', L)             L: K x 2 pose numbers joined by a line
  %   tarnwick_plot(..., 'parent', ax)           draws into the axes ax
  %   h = tarnwick_plot(...)                     the axes
  %
  %   image: the map with row 1 at the top (TarnwickSlam.mapImage,
  %   TarnwickMap.image); trajectory: N x 3 (x_mm y_mm theta_degrees) or
  %   N x 4 (timestamp first). The centre of the map's pixel (0, 0) is the
  %   world origin, as in the map files.
  if isobject(varargin{1})
    slam = varargin{1};
    image = slam.mapImage();
    mm_per_pixel = slam.info().mm_per_pixel;
    [timed, ~] = slam.trajectory();
    trajectory = timed(:, 2:4);
    rest = varargin(2:end);
    % Accepted loops join the poses nearest their two times.
    loops = slam.loops();
    nearest = @(t) arrayfun(@(s) find(abs(timed(:, 1) - s) == min(abs(timed(:, 1) - s)), 1), t);
    keep = find(loops.accepted);
    if ~isempty(keep) && ~any(strcmp(rest(1:2:end), 'loops'))
      rest = [rest, {'loops', [nearest(loops.query_time_s(keep)), nearest(loops.target_time_s(keep))]}];
    end
  else
    image = varargin{1};
    mm_per_pixel = varargin{2};
    trajectory = varargin{3};
    rest = varargin(4:end);
  end
  options = tarnwick_options(rest);
  if size(trajectory, 2) == 4
    trajectory = trajectory(:, 2:4);
  end
  if isfield(options, 'parent')
    ax = options.parent;
  else
    ax = gca();
  end

  metres_per_pixel = mm_per_pixel / 1000;
  side = size(image, 1);
  extent = [0, (side - 1) * metres_per_pixel];
  % Row 1 of the image is the map's top row; axis xy wants the bottom row first.
  imagesc(ax, extent, extent, flipud(image), [0 255]);
  colormap(ax, gray(256));
  axis(ax, 'xy', 'equal', 'tight');
  hold(ax, 'on');
  xy = trajectory(:, 1:2) / 1000;
  if isfield(options, 'loops')
    loops = options.loops;
    for k = 1:size(loops, 1)
      plot(ax, xy(loops(k, :), 1), xy(loops(k, :), 2), 'b-');
    end
  end
  if ~isempty(xy)
    plot(ax, xy(:, 1), xy(:, 2), 'r-', 'LineWidth', 1);
    plot(ax, xy(1, 1), xy(1, 2), 'go', xy(end, 1), xy(end, 2), 'bo');
  end
  hold(ax, 'off');
  xlabel(ax, 'x (m)');
  ylabel(ax, 'y (m)');
  if nargout > 0
    h = ax;
  end
end
