function options = tarnwick_options(pairs)
  % tarnwick_options  Name/value pairs (a cell) as a struct.
  if mod(numel(pairs), 2) ~= 0
    error('tarnwick:options', 'options come as name/value pairs');
  end
  options = struct();
  for i = 1:2:numel(pairs)
    if ~ischar(pairs{i})
      error('tarnwick:options', 'option names are text');
    end
    options.(pairs{i}) = pairs{i + 1};
  end
end
