#!/usr/bin/env bash
# tarnwick localize end to end: a simulated log mapped by tarnwick slam, then
# localised on the map files from its first pose and from no start at all.
# Usage: localize_cli.sh TARNWICK WORK_DIR
set -euo pipefail
tarnwick=$1
work=$2
rm -rf "$work"
mkdir -p "$work"

"$tarnwick" simulate --out "$work/log.txt" --truth "$work/truth.csv" --seed 3 --log-every 8 > /dev/null
"$tarnwick" slam "$work/log.txt" --out "$work/slam" --quiet > /dev/null
start=$(sed -n 2p "$work/slam/trajectory.csv")
x=$(echo "$start" | cut -d, -f2)
y=$(echo "$start" | cut -d, -f3)
theta=$(echo "$start" | cut -d, -f4)
sweeps=$(($(wc -l < "$work/slam/trajectory.csv") - 1))

fail() { echo "FAIL: $*" >&2; exit 1; }

# The SLAM map's frame is the world frame of its YAML file: the start pose
# of the SLAM run is a start on the map.
"$tarnwick" localize --map "$work/slam/map.yaml" "$work/log.txt" --out "$work/known" --quiet \
  --start-x-mm "$x" --start-y-mm "$y" --start-theta-degrees "$theta" > "$work/known.txt"
"$tarnwick" localize --map "$work/slam/map.yaml" "$work/log.txt" --out "$work/global" --quiet --global \
  > "$work/global.txt"
for run in known global; do
  csv="$work/$run/trajectory.csv"
  [ -s "$work/$run/map.png" ] || fail "$run: no map.png"
  [ "$(head -1 "$csv")" = "timestamp_s,x_mm,y_mm,theta_degrees,distance,match,hits,state,hypotheses" ] \
    || fail "$run: header $(head -1 "$csv")"
  [ $(($(wc -l < "$csv") - 1)) -eq "$sweeps" ] || fail "$run: not one row per sweep"
  grep -q "^recoveries   0$" "$work/$run.txt" || fail "$run: recoveries in $(cat "$work/$run.txt")"
  # The last pose agrees with the SLAM run's within 0.3 m.
  paste -d, <(tail -1 "$csv") <(tail -1 "$work/slam/trajectory.csv") |
    awk -F, '{ d = sqrt(($2 - $11) ^ 2 + ($3 - $12) ^ 2); if (d > 300) { print d; exit 1 } }' \
    || fail "$run: the last pose is far from the SLAM run's"
  # The localisation's trajectory reads as a trajectory.
  "$tarnwick" evaluate "$csv" "$work/slam/trajectory.csv" > /dev/null || fail "$run: evaluate cannot read it"
done
grep -q ",initializing," "$work/global/trajectory.csv" || fail "global: no initializing sweep"

# The start is either given or searched for.
for args in "" "--global --start-x-mm 0 --start-y-mm 0" "--start-x-mm 0"; do
  # shellcheck disable=SC2086
  if "$tarnwick" localize --map "$work/slam/map.yaml" "$work/log.txt" --out "$work/bad" $args 2> /dev/null; then
    fail "accepted: '$args'"
  fi
done
echo "localize CLI: ok"
