#!/bin/sh
# The seeded trial of calendar and contact write-back, run long: every seed
# of SEEDS on each server named, JOBS trials at a time.
#
# usage: scripts/dav_trial.sh SEEDS [SERVER...]
#   SEEDS    "7", "1-300" or "3,9,20-40"
#   SERVER   Radicale, Xandikos (both when none is named)
# environment: JOBS (3), STEPS (the steps of each trial, 20),
#   BUILD (the build directory, build/asan; test_dav_trial built there)
#
# It runs the trials on loopback servers of its own, which it stops when it
# ends (a ctest run in the same build meanwhile keeps its own). It prints
# one line per trial and, for each failing one, what it found, the command
# that runs it again and its trail; it exits 1 when any trial failed. Each
# trial's whole output stays in BUILD/dav-trial-logs (with
# ORVANE_DAV_TRIAL_TRAIL=1, a passing trial's trail too).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/asan}
program=$build/engine/commands/test_dav_trial
[ $# -ge 1 ] || { sed -n '4,9p' "$0" >&2; exit 2; }
seeds=$1
shift
servers=${*:-Radicale Xandikos}
[ -x "$program" ] || { echo "build $program first" >&2; exit 2; }

logs=$build/dav-trial-logs
mkdir -p "$logs"
work=$(mktemp -d /tmp/orvane-dav-trial.XXXXXX)
verdicts=$work/verdicts
export ORVANE_PEERS_ENV_FILE=$work/peers.env
trap '/usr/bin/python3 "$root/testing/peers/peers.py" stop "$ORVANE_PEERS_ENV_FILE" >> "$work/peers.log" 2>&1; rm -rf "$work"' EXIT
/usr/bin/python3 "$root/testing/peers/peers.py" start "$ORVANE_PEERS_ENV_FILE" > "$work/peers.log" 2>&1 ||
  { cat "$work/peers.log" >&2; exit 2; }

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export ORVANE_DAV_TRIAL_STEPS="${STEPS:-20}"
for server in $servers; do
  echo "$seeds" | tr ',' '\n' | while IFS=- read -r first last; do
    seq "$first" "${last:-$first}" | sed "s/^/$server /"
  done
done | xargs -P "${JOBS:-3}" -L 1 sh -c '
  ORVANE_DAV_TRIAL_SERVER=$2 ORVANE_DAV_TRIAL_SEEDS=$3 "$0" --gtest_filter=DavTrialNamed.Seeds \
    > "$1/$2-$3.log" 2>&1 && verdict=pass || verdict=FAIL
  echo "$verdict $2 $3 $(sed -n "s/^\[dav trial\] [A-Za-z]* seed [0-9]*: //p" "$1/$2-$3.log")"' "$program" "$logs" \
  | tee "$verdicts"

failed=$(grep -c '^FAIL' "$verdicts" || true)
echo "$(wc -l < "$verdicts") trials, $failed failed; each trial's output in $logs"
grep '^FAIL' "$verdicts" | while read -r _ server seed _; do
  echo "==== $server seed $seed"
  # What the trial found; the end of the output where it did not get there.
  grep -q 'Failure' "$logs/$server-$seed.log" && sed -n '/Failure/,/^\[  FAILED/p' "$logs/$server-$seed.log" ||
    tail -n 40 "$logs/$server-$seed.log"
done
[ "$failed" -eq 0 ]
