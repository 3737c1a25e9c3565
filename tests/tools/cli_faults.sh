#!/usr/bin/env bash
# The tool under faults, end to end: every output on a full disk, a read
# error part way through the input, a run stopped while it writes, pipes and
# standard input, cut and
# overflowing inputs, and options that simulate must refuse. No case may
# end with status 0 unless its outputs are complete, and a failure leaves
# the previous complete set of outputs in place.
#   cli_faults.sh TARNWICK FAIL_READ_SHIM WORK_DIR
set -uo pipefail
tarnwick=$1 shim=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# expect STATUS PATTERN -- COMMAND...: the status ("nonzero" for any
# failure) and a pattern its standard error must hold.
expect() {
  local status=$1 pattern=$2
  shift 3
  "$@" > out.txt 2> err.txt
  local got=$?
  if [ "$status" = nonzero ]; then
    [ "$got" -ne 0 ] || fail "$* ended with 0"
  else
    [ "$got" -eq "$status" ] || fail "$* ended with $got, not $status: $(cat err.txt)"
  fi
  grep -q -- "$pattern" err.txt || fail "$*: no '$pattern' in: $(cat err.txt)"
}

fast=(--beams 90 --log-every 8)
"$tarnwick" simulate "${fast[@]}" --out a.log --truth a.csv > /dev/null || fail "simulate a"
"$tarnwick" simulate "${fast[@]}" --seed 2 --out b.log --truth b.csv > /dev/null || fail "simulate b"
"$tarnwick" slam --quiet a.log --out old > /dev/null || fail "slam a"
outputs=(map.pgm map.yaml map.png trajectory.csv trajectory.tum odometry.csv trajectory_sequential.csv loops.csv)

# ---- Every output of slam on a full disk: status 1 naming it, the older
# run's set untouched.
for name in "${outputs[@]}"; do
  rm -rf full && cp -r old full
  ln -sf /dev/full "full/$name"
  expect 1 "full/$name: cannot write the file" -- "$tarnwick" slam --quiet b.log --out full
  for other in "${outputs[@]}"; do
    [ "$other" = "$name" ] || cmp -s "old/$other" "full/$other" || fail "$other changed when $name failed"
  done
  [ -z "$(find full -name '.*partial*')" ] || fail "temporary files left when $name failed"
done
# A run without loop closure leaves no loop-closure file of an older run.
rm -rf sequential && cp -r old sequential
"$tarnwick" slam --quiet --no-loop-closure b.log --out sequential > /dev/null || fail "slam --no-loop-closure"
[ ! -e sequential/loops.csv ] && [ ! -e sequential/trajectory_sequential.csv ] ||
  fail "an older run's loop-closure files stayed beside a run without loop closure"
# simulate's two outputs and the results on standard output.
expect 1 "/dev/full: cannot write the file" -- "$tarnwick" simulate "${fast[@]}" --out /dev/full --truth t1.csv
[ ! -e t1.csv ] || fail "simulate wrote its truth without its log"
expect 1 "/dev/full: cannot write the file" -- "$tarnwick" simulate "${fast[@]}" --out t2.log --truth /dev/full
[ ! -e t2.log ] || fail "simulate wrote its log without its truth"
expect 1 "standard output" -- sh -c "'$tarnwick' evaluate old/trajectory.csv a.csv > /dev/full"
expect 1 "standard output" -- sh -c "'$tarnwick' slam --quiet a.log --out s > /dev/full"

# ---- A read error part way: status 1, never a run on part of the log.
size=$(wc -c < a.log)
for after in 0 4096 $((size / 2)) $((size - 1)); do
  expect 1 "a.log:.*cannot read the file" -- env TARNWICK_FAIL_READ_AFTER=$after LD_PRELOAD="$shim" \
    ASAN_OPTIONS=verify_asan_link_order=0 "$tarnwick" slam --quiet a.log --out readfail
  [ ! -e readfail ] || fail "a failed read left an output folder (after $after bytes)"
done
both=$(cat old/trajectory.csv a.csv | wc -c)
for after in 0 1000 $((both / 2)) $((both - 1)); do
  expect 1 "cannot read the file" -- env TARNWICK_FAIL_READ_AFTER=$after LD_PRELOAD="$shim" \
    ASAN_OPTIONS=verify_asan_link_order=0 "$tarnwick" evaluate old/trajectory.csv a.csv
done

# ---- A run stopped in its write stage (after 100 kB, inside map.pgm, and
# after 700 kB, beyond it) leaves the older set whole; a signal the tool
# handles also takes its temporary files with it.
for signal in 15 2 9; do
  for after in 100000 700000; do
    rm -rf stopped && cp -r old stopped
    env TARNWICK_STOP_AFTER_WRITTEN=$after TARNWICK_STOP_SIGNAL=$signal LD_PRELOAD="$shim" \
      ASAN_OPTIONS=verify_asan_link_order=0 "$tarnwick" slam --quiet b.log --out stopped > /dev/null 2>&1
    status=$?
    [ "$status" -eq $((128 + signal)) ] || fail "a run stopped by signal $signal ended with $status"
    for name in "${outputs[@]}"; do
      cmp -s "old/$name" "stopped/$name" || fail "$name changed in a run stopped by signal $signal after $after bytes"
    done
    if [ "$signal" -ne 9 ] && [ -n "$(find stopped -name '.*partial*')" ]; then
      fail "signal $signal left temporary files"
    fi
  done
done

# ---- Pipes and standard input give the same run as the file.
"$tarnwick" slam --quiet - --out stdin < a.log > /dev/null || fail "slam - < log"
cat a.log | "$tarnwick" slam --quiet - --out pipe > /dev/null || fail "slam - from a pipe"
"$tarnwick" slam --quiet <(cat a.log) --out fd > /dev/null || fail "slam <(...)"
for run in stdin pipe fd; do
  cmp -s old/trajectory.csv "$run/trajectory.csv" || fail "slam from $run differs from the file's run"
done
"$tarnwick" evaluate - a.csv < old/trajectory.csv > /dev/null || fail "evaluate -"

# ---- Cut and overflowing inputs: status 1 naming the file and line.
head -c $((size - 3)) a.log > cut.log
expect 1 "cut.log:[0-9]*: .*cut short" -- "$tarnwick" slam --quiet cut.log --out cut
header=$'tarnwick-log 1\nscan_size 5\nscan_rate_hz 10\ndetection_angle_degrees 180\ndistance_no_detection_mm 4000\ndetection_margin 0\noffset_mm 0\n'
printf '%s0 0 0 1e308 1000 1000 1000 1000 1000\n' "$header" > heading.log
expect 1 "heading.log:8: theta_degrees" -- "$tarnwick" slam --quiet heading.log --out huge
printf 'FLASER 3 1 1 1 0 0 0 0 0 0 1 h 1\nFLASER 3 1 1 1 0 0 0 1e306 0 0 2 h 2\n' > huge.carmen
expect 1 "huge.carmen:2: x '1e306'" -- "$tarnwick" slam --quiet huge.carmen --out huge
printf 'PARAM robot_front_laser_max many\nFLASER 3 1 1 1 0 0 0 0 0 0 1 h 1\n' > param.carmen
expect 1 "param.carmen:1:" -- "$tarnwick" slam --quiet --skip-bad-lines param.carmen --out huge
printf 'timestamp_s,x_mm,y_mm,theta_degrees\n0,0,0,0\n1,-1e300,0,0\n' > far.csv
printf '0 1 1e300 0 0 0 0 0\n' > far.relations
expect 1 "not finite" -- "$tarnwick" evaluate far.csv --relations far.relations
printf '0,0,0,0\n1,1e300,0,0\n' > far_truth.csv
expect 1 "not finite" -- "$tarnwick" evaluate far.csv far_truth.csv
expect 1 "start heading" -- "$tarnwick" slam --quiet a.log --out huge --start-theta-degrees 1e308
[ ! -e huge ] && [ ! -e cut ] || fail "a refused run left an output folder"
expect nonzero "quality" -- "$tarnwick" slam --quiet a.log --out rejected --quality 999
[ ! -e rejected ] || fail "a rejected option set left an output folder"

# ---- simulate refuses options that would overflow or give a log slam refuses.
printf 'P2\n4 4\n255\n255 255 255 255\n255 255 255 255\n255 255 255 255\n255 255 255 255\n' > world.pgm
printf 'x_mm,y_mm\n100,100\n300,300\n' > path.csv
while read -r options; do
  rm -f s.log s.csv
  # shellcheck disable=SC2086
  expect nonzero "" -- "$tarnwick" simulate $options --out s.log --truth s.csv
  [ ! -e s.log ] && [ ! -e s.csv ] || fail "simulate $options wrote its outputs"
done <<'CASES'
--world world.pgm --path path.csv --world-cell-mm 0
--world world.pgm --path path.csv --world-cell-mm nan
--world world.pgm --path path.csv --world-cell-mm 1e-300
--offset-mm nan
--offset-mm 1e300
--noise-mm 1e12
--noise-mm 20000 --range-mm 10000
--speed-mm-per-s inf
--distance-scale-error nan
--beams 0
--beams 10000000
--log-every 100000000
CASES
expect nonzero "same file" -- "$tarnwick" simulate "${fast[@]}" --out same.log --truth ./same.log
[ ! -e same.log ] || fail "simulate wrote one file for both outputs"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "every fault ends in a failure with the previous outputs whole"
