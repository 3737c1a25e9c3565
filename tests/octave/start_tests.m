function variant = start_tests()
  % start_tests  Puts the module of the layout under test on the path and
  % returns that layout, 'linux' or 'macos' (ctest sets TARNWICK_MEX_DIR and
  % TARNWICK_VARIANT).
  directory = getenv("TARNWICK_MEX_DIR");
  variant = getenv("TARNWICK_VARIANT");
  if isempty(directory) || ~any(strcmp(variant, {"linux", "macos"}))
    printf("FAIL: TARNWICK_MEX_DIR and TARNWICK_VARIANT (linux or macos) must be set\n");
    exit(1);
  end
  addpath(directory);
  if ~strcmp(fileparts(which("mex_tarnwick")), directory)
    printf("FAIL: mex_tarnwick is not loaded from %s\n", directory);
    exit(1);
  end
end
