function finish_tests(failures, name)
  % finish_tests  Reports the checks of one test script and ends Octave with
  % status 0 when none failed, 1 otherwise. The explicit exit keeps an error
  % caught earlier from changing the status as Octave shuts down.
  if isempty(failures)
    printf("%s: all checks passed\n", name);
    exit(0);
  end
  printf("%s: %d checks failed\n", name, numel(failures));
  exit(1);
end
