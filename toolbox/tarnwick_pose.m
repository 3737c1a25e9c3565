function pose = tarnwick_pose(pose)
  % tarnwick_pose  A position struct (x_mm, y_mm, theta_degrees) from a struct
  % or from [x_mm y_mm theta_degrees].
  if ~isstruct(pose)
    pose = struct('x_mm', pose(1), 'y_mm', pose(2), 'theta_degrees', pose(3));
  end
end
