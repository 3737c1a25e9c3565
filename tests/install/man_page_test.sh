#!/bin/sh
# The man page made from the built tool: its title line names the version,
# every command has a section with its options, and man renders it without
# a warning.
#   man_page_test.sh TARNWICK_1_GZ VERSION COMMAND...
set -eu
page=$1 version=$2
shift 2
status=0
text=$(zcat "$page")
printf '%s\n' "$text" | grep -q "^\.TH TARNWICK \"1\" .* \"tarnwick $version\"" ||
  { echo "the title line does not name tarnwick $version"; status=1; }
for command in "$@"; do
  printf '%s\n' "$text" | grep -q "^\.SS tarnwick $command\$" || { echo "no section for $command"; status=1; }
done
printf '%s\n' "$text" | grep -q -- '--hole-width-mm' || { echo "the slam options are missing"; status=1; }
warnings=$(MANWIDTH=80 man -l --warnings "$page" 2>&1 >/dev/null || true)
[ -z "$warnings" ] || { echo "man warns: $warnings"; status=1; }
exit $status
