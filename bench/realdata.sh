#!/usr/bin/env bash
# `tarnwick slam` with its defaults on every benchmark log, with two seeds,
# scored against the benchmark's relations; writes bench/REALDATA.md and
# small map images under bench/realdata/.
#   bench/realdata.sh [TARNWICK] [-- extra slam options; default --threads 1]
# REALDATA_OUT=folder writes the report there instead of bench/.
# Skips cleanly where the datasets folder is absent. The logs are
# decompressed into a temporary folder, never into the repository.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
tarnwick=$root/build/tools/tarnwick
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  tarnwick=$1
  shift
fi
[ "${1:-}" = "--" ] && shift
data=$root/../shared/datasets/freiburg
if [ ! -d "$data" ]; then
  echo "realdata: $data is absent; nothing to run"
  exit 0
fi
# REALDATA_KEEP=folder keeps every run's outputs (loops.csv, maps) there.
if [ -n "${REALDATA_KEEP:-}" ]; then
  work=$(mkdir -p "$REALDATA_KEEP" && cd "$REALDATA_KEEP" && pwd)
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
jobs=${REALDATA_JOBS:-4}
# name, log, relations, laser offset (m)
runs=(
  "intel intel/intel.rebuilt.clf.gz intel/intel.relations 0"
  "aces aces/aces.rebuilt.clf.gz aces/aces.relations 0"
  "fr079 fr079/fr079.rebuilt.clf.gz fr079/fr079.relations 0.04"
  "mit-csail mit-csail/mit-csail.clf.gz mit-csail/mit-csail.relations 0"
  "fr-clinic fr-clinic/fr-clinic.rebuilt.clf.gz fr-clinic/fr-clinic.relations 0.22"
)
for run in "${runs[@]}"; do
  read -r name log relations offset <<< "$run"
  case " ${REALDATA_LOGS:-$name} " in *" $name "*) ;; *) continue ;; esac
  [ -f "$data/$log" ] || { echo "realdata: $log is absent; skipped"; continue; }
  zcat "$data/$log" > "$work/$name.clf"
done
one() {
  local name=$1 relations=$2 offset=$3 seed=$4
  local out=$work/$name-$seed
  mkdir -p "$out"
  # shellcheck disable=SC2086  # the extra options split on blanks
  /usr/bin/time -v "$tarnwick" slam "$work/$name.clf" --out "$out" --quiet --seed "$seed" $extra \
    > "$out/summary.txt" 2> "$out/stderr.txt" || { echo "realdata: $name seed $seed failed" >&2; return 0; }
  "$tarnwick" evaluate "$out/trajectory.csv" --relations "$data/$relations" --laser-offset-m "$offset" \
    > "$out/relations.txt" || true
  "$tarnwick" evaluate "$out/odometry.csv" --relations "$data/$relations" --laser-offset-m "$offset" \
    > "$out/odometry.txt" || true
  # With loop closure (the default) the front end's own trajectory as well.
  if [ -f "$out/trajectory_sequential.csv" ]; then
    "$tarnwick" evaluate "$out/trajectory_sequential.csv" --relations "$data/$relations" \
      --laser-offset-m "$offset" > "$out/sequential.txt" || true
  fi
  echo "realdata: $name seed $seed done"
}
export -f one
extra="${*:---threads 1}"  # one core unless told otherwise
export work tarnwick data extra
for run in "${runs[@]}"; do
  read -r name log relations offset <<< "$run"
  [ -f "$work/$name.clf" ] || continue
  for seed in 42 7; do echo "$name $relations $offset $seed"; done
done | xargs -P "$jobs" -L 1 bash -c 'one "$@"' _
# The report scales the map images with Pillow and numpy: the first Python
# that has both (a private python3 on the PATH may lack them).
python=python3
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c "import numpy, PIL" 2>/dev/null; then python="$candidate"; break; fi
done
"$python" "$here/realdata_report.py" "$work" "${REALDATA_OUT:-$here}"
