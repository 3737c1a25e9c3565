% build_tarnwick  Builds the toolbox's two MEX modules with MATLAB's mex.
%
%   Run it in MATLAB:  run('<repo>/toolbox/build_tarnwick.m')
%   then addpath('<repo>/toolbox'). mex_tarnwick and mex_tarnwick_slam
%   (.mexa64 on Linux, .mexmaci64 on macOS) are written into this folder,
%   beside their help files, which the script copies here from gateway/.
%
%   The same flags as gateway/build_with_matlab_mex.m: the separate-complex
%   API (-R2017b) with 32-bit sizes, -ffp-contract=off so that every result
%   is that of the other builds bit for bit, the scalar distance kernel, the
%   macOS record layout on macOS. mex_tarnwick_slam also needs libpng (its
%   map.png writer), Ceres and Eigen (the loop-closure back end; Eigen is
%   looked for in /usr/include/eigen3) and a C++20 compiler; the loop's defaults come from
%   slam/slam_defaults.conf, turned here into the header CMake would make.
%
%   This script has not been run against MATLAB by the developers (no MATLAB
%   licence on the build machines); the Octave package builds the same
%   sources with the same flags and is tested.

here = fileparts(mfilename('fullpath'));
root = fileparts(here);
generated = fullfile(tempdir, 'tarnwick_generated');

% slam/slam_defaults.h from slam/slam_defaults.conf: "key = value" lines.
template = fileread(fullfile(root, 'slam', 'slam_defaults.h.in'));
conf = regexp(fileread(fullfile(root, 'slam', 'slam_defaults.conf')), ...
              '^\s*([a-z_]+)\s*=\s*(\S+)\s*$', 'tokens', 'lineanchors');
for k = 1:numel(conf)
  template = strrep(template, ['@' conf{k}{1} '@'], conf{k}{2});
end
if ~isempty(regexp(template, '@[a-z_]+@', 'once'))
  error('tarnwick:build', 'slam/slam_defaults.conf lacks a key of slam_defaults.h.in');
end
if ~exist(fullfile(generated, 'slam'), 'dir')
  mkdir(fullfile(generated, 'slam'));
end
fid = fopen(fullfile(generated, 'slam', 'slam_defaults.h'), 'w');
fwrite(fid, template);
fclose(fid);

% Every .cpp of these folders, less the vector kernels of the distance.
core = {};
library = {};
for folder = {'core', 'common', 'random', 'io', 'slam'}
  listing = dir(fullfile(root, folder{1}, '*.cpp'));
  for k = 1:numel(listing)
    file = fullfile(root, folder{1}, listing(k).name);
    if any(strcmp(folder{1}, {'io', 'slam'}))
      library{end + 1} = file;
    elseif isempty(regexp(listing(k).name, '^brennic_avx', 'once'))
      core{end + 1} = file;
    end
  end
end

flags = {'-R2017b', '-compatibleArrayDims', ['-I' root], ['-I' generated], '-I/usr/include/eigen3', ...
         'CXXFLAGS=$CXXFLAGS -std=c++20 -ffp-contract=off -fno-fast-math', ...
         'CXXOPTIMFLAGS=-O2 -DNDEBUG', '-outdir', here};
if ismac
  flags = [flags, {'-DTARNWICK_MACOS_VARIANT=1', '-lmat'}];
else
  flags = [flags, {'-DTARNWICK_MACOS_VARIANT=0', '-lpthread'}];  % the core's worker threads
end

mex(flags{:}, '-output', 'mex_tarnwick', fullfile(root, 'gateway', 'mex_tarnwick.cpp'), core{:});
mex(flags{:}, '-output', 'mex_tarnwick_slam', fullfile(root, 'gateway', 'mex_tarnwick_slam.cpp'), ...
    library{:}, core{:}, '-lpng', '-lyaml', '-lceres', '-lglog');
copyfile(fullfile(root, 'gateway', 'mex_tarnwick.m'), here);
copyfile(fullfile(root, 'gateway', 'mex_tarnwick_slam.m'), here);
fprintf('built mex_tarnwick.%s and mex_tarnwick_slam.%s in %s\n', mexext, mexext, here);
