% Tarnwick: fast, exact 2D laser-scan SLAM.
%
% SLAM over logs
%   TarnwickSlam        - The SLAM loop: addScan, addLog, poses, mapImage, show
%   tarnwick_read_log   - Reads our plain logs and CARMEN logs (C++ readers)
%   tarnwick_plot       - Map and trajectory (and loops) in world coordinates
%
% Localisation on a map made earlier
%   TarnwickLocalizer   - startAt, startGlobal, addScan, addLog, trajectory, writeOutputs
%   tarnwick_localize   - A whole log localised in one call, as tarnwick localize does
%
% The core, record by record (freed when the object is cleared)
%   TarnwickMap         - Map_init, Map_update, Map_get, Map_set
%   TarnwickScan        - Scan_init, Scan_update
%   TarnwickRandomizer  - Randomizer_init, rmhcPositionSearch
%
% The modules
%   mex_tarnwick        - The core's nine commands and the added ones (help mex_tarnwick)
%   mex_tarnwick_slam   - The SLAM library, readers, writers, evaluation
%   build_tarnwick      - Builds both modules with MATLAB's mex
