function failures = check(failures, condition, what)
  % check  Records `what` in the list of failures unless condition holds.
  %   failures = check(failures, condition, what): condition holds when it is
  %   a non-empty array whose elements are all true.
  if isempty(condition) || ~all(logical(condition(:)))
    printf("FAIL: %s\n", what);
    failures{end + 1} = what;
  end
end
