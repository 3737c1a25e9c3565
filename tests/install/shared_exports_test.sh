#!/bin/sh
# The dynamic symbols of the shared libraries: libtarnwick_core exports only
# functions that the public C headers declare, and the central ones among
# them; libtarnwick_slam exports only namespace tarnwick.
#   shared_exports_test.sh LIBTARNWICK_CORE LIBTARNWICK_SLAM SOURCE_DIR
set -eu
core=$1 slam=$2 source=$3
status=0

declared=$(cat "$source/core/brennic.h" "$source/core/brennic_status.h" "$source/core/threaded_search.h" \
               "$source/common/fatal.h" "$source/random/random.h" |
           grep -oE '[a-z_0-9]+\(' | tr -d '(' | sort -u)
exported=$(nm -D --defined-only "$core" | awk '$2 ~ /^[TWDBR]$/ {print $3}' | sort -u)
for symbol in $exported; do
  if ! printf '%s\n' "$declared" | grep -qx "$symbol"; then
    echo "libtarnwick_core exports $symbol, which no public header declares"
    status=1
  fi
done
for symbol in map_init map_update map_get scan_init scan_update rmhc_position_search \
              distance_scan_to_map random_new random_normal tarnwick_set_fatal_handler \
              tarnwick_map_update_checked tarnwick_map_init_checked tarnwick_last_failure_message \
              rmhc_position_search_threaded tarnwick_threads_new; do
  printf '%s\n' "$exported" | grep -qx "$symbol" || { echo "libtarnwick_core lacks $symbol"; status=1; }
done

slam_exported=$(nm -DC --defined-only "$slam" | awk '$2 ~ /^[TWDBRVu]$/' | cut -d' ' -f3-)
outside=$(printf '%s\n' "$slam_exported" |
          grep -vE '^(tarnwick::|typeinfo for tarnwick::|typeinfo name for tarnwick::|vtable for tarnwick::)' || true)
if [ -n "$outside" ]; then
  echo "libtarnwick_slam exports symbols outside namespace tarnwick:"
  printf '%s\n' "$outside" | head -20
  status=1
fi
for symbol in 'tarnwick::SlamLoop::step(' 'tarnwick::read_log(' 'tarnwick::SlamSession::write_outputs(' \
              'tarnwick::StoredMap::StoredMap(' 'tarnwick::LocalizationSession::run(' \
              'tarnwick::write_localization_outputs(' 'tarnwick::localizer_setting_names'; do
  printf '%s\n' "$slam_exported" | grep -qF "$symbol" || { echo "libtarnwick_slam lacks $symbol"; status=1; }
done
exit $status
