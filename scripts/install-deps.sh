#!/usr/bin/env bash
# Installs, from Debian's packages, whatever this machine lacks to build,
# test and run Tarnwick. Safe to run again: it does nothing when all is there.
set -euo pipefail

packages=(
  cmake make g++ pkg-config          # the build
  libgtest-dev libgmock-dev          # unit tests
  libbenchmark-dev                   # benchmarks
  python3                            # bench/run.sh writes its table of results
  python3-pil                        # bench/realdata.sh scales the map images
  octave octave-dev                  # the real MEX host (mkoctfile, octave-cli)
  clang lld libclang-rt-14-dev       # libFuzzer and the sanitizer runtimes
  valgrind                           # memcheck
  libcli11-dev libpng-dev zlib1g-dev            # the command-line tool
  libyaml-dev                        # map files read back (tarnwick localize, the tests)
  libceres-dev libeigen3-dev         # the loop-closure back end's pose graph
  gnuplot-nox fonts-freefont-otf     # Octave prints its plots headless
  python3-dev pybind11-dev python3-numpy python3-pytest python3-matplotlib  # the Python package
  help2man man-db                    # the tool's man page, made and rendered
  dpkg-dev file                      # the .deb (CPack runs dpkg-shlibdeps and file)
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
