% build_with_matlab_mex  Builds mex_tarnwick with MATLAB's own mex command.
%
%   Run it in MATLAB from any folder:  run('<repo>/gateway/build_with_matlab_mex.m')
%   The module (mex_tarnwick.mexa64 on Linux, mex_tarnwick.mexmaci64 on
%   macOS) is written next to this script; addpath that folder to use it.
%
%   -R2017b selects the separate-complex API, whose mxGetPr gives the data of
%   int64, int32 and uint8 arrays too; -compatibleArrayDims its 32-bit sizes
%   and indices (the _700 forms of the calls). -ffp-contract=off keeps the
%   compiler from fusing a multiplication and an addition, so that every
%   result is bit for bit that of the other builds. macOS builds the macOS
%   record layout (laser parameters in a record of their own) and links
%   libmat as well.
%
%   The sources are those of core/CMakeLists.txt and random/CMakeLists.txt,
%   less the vector kernels of the scan-to-map distance: they need an
%   instruction-set flag of their own per file, which one mex call cannot
%   give. This module therefore scores with the scalar kernel; its results
%   are the same bit for bit, only slower. The CMake build has them all.

here = fileparts(mfilename('fullpath'));
root = fileparts(here);

sources = {
  fullfile(here, 'mex_tarnwick.cpp')
  fullfile(root, 'core', 'brennic_scan.cpp')
  fullfile(root, 'core', 'brennic_rays.cpp')
  fullfile(root, 'core', 'brennic_map.cpp')
  fullfile(root, 'core', 'brennic_sisd.cpp')
  fullfile(root, 'core', 'distance_dispatch.cpp')
  fullfile(root, 'core', 'brennic_search.cpp')
  fullfile(root, 'common', 'fatal.cpp')
  fullfile(root, 'random', 'ziggurat.cpp')
  fullfile(root, 'random', 'random.cpp')
};

flags = {'-R2017b', '-compatibleArrayDims', ['-I' root], ...
         'CXXFLAGS=$CXXFLAGS -std=c++20 -ffp-contract=off -fno-fast-math', ...
         'CXXOPTIMFLAGS=-O2 -DNDEBUG', '-outdir', here, '-output', 'mex_tarnwick'};
if ismac
  flags = [flags, {'-DTARNWICK_MACOS_VARIANT=1', '-lmat'}];
else
  flags = [flags, {'-DTARNWICK_MACOS_VARIANT=0'}];
end

mex(flags{:}, sources{:});
fprintf('built %s\n', fullfile(here, ['mex_tarnwick.' mexext]));
