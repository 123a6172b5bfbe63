#!/bin/bash
# The seeded mail trial (engine/commands/tests/mail_trial.h) over any seeds,
# for a long run or the replay of one seed a failure named.
#
#   scripts/mail_trial.sh SEEDS [JOBS]
#
# SEEDS is one seed (7), a range (1-200) or a list of both (3,9,20-40); JOBS
# how many trials run at once (default 2). ORVANE_MAIL_TRIAL_ACTIONS sets
# how many actions a trial draws (default 40). It runs the test program of
# the AddressSanitizer build (build/asan, or ORVANE_BUILD_DIR; build it with
# `cmake --build build/asan --target test_mail_trial`) against loopback
# peers of its own, which it stops at the end, prints each trial's summary
# and each failure with its trail, and ends with the totals. Every trial's
# whole trail is kept in a directory of the run's own under the build's
# mail-trial-logs. The exit status is 1 when a trial failed.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build/asan}
seeds=${1:?usage: scripts/mail_trial.sh SEEDS [JOBS]}
jobs=${2:-2}
program=$build/engine/commands/test_mail_trial
if [ ! -x "$program" ]; then
  echo "no $program: cmake --build $build --target test_mail_trial" >&2
  exit 2
fi

# The seeds one by one.
list=()
IFS=, read -r -a parts <<< "$seeds"
for part in "${parts[@]}"; do
  if [[ $part == *-* ]]; then
    for ((s = ${part%-*}; s <= ${part#*-}; s++)); do list+=("$s"); done
  else
    list+=("$part")
  fi
done

work=$(mktemp -d /tmp/orvane-mail-trial.XXXXXX)
logs=$build/mail-trial-logs/$(date +%Y%m%d-%H%M%S)
mkdir -p "$logs"
peers_env=$work/peers.env
stop_peers() { /usr/bin/python3 "$root/testing/peers/peers.py" stop "$peers_env" > /dev/null; rm -rf "$work"; }
trap stop_peers EXIT
/usr/bin/python3 "$root/testing/peers/peers.py" start "$peers_env" > /dev/null || exit 2

# Each job runs every JOBS-th seed, one test program for all of them.
pids=()
for ((j = 0; j < jobs; j++)); do
  mine=""
  for ((i = j; i < ${#list[@]}; i += jobs)); do mine+="${mine:+,}${list[i]}"; done
  [ -z "$mine" ] && continue
  ORVANE_PEERS_ENV_FILE=$peers_env ORVANE_MAIL_TRIAL_SEEDS=$mine ORVANE_MAIL_TRIAL_LOG_DIR=$logs \
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
    "$program" > "$work/job$j.out" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

cat "$work"/job*.out | grep -v -e '^\[ *\(RUN\|OK\) ' -e '^Running main' -e '^\[==' -e '^\[--' -e '^\[  PASSED' \
  -e '^\[  FAILED  \] [0-9]* test' -e '^ *[0-9]* FAILED TEST' -e '^$'
summaries=$(cat "$work"/job*.out | grep '^mail-trial seed=')
ran=$(grep -c . <<< "$summaries")
failed=$(grep -c 'violations=[1-9]' <<< "$summaries")
sum() { grep -o "$1=[0-9]*" <<< "$summaries" | awk -F= '{n += $2} END {print n + 0}'; }
apart=$(sum duplicates_apart)
refiled=$(sum refiled_apart)
echo "mail trial: $ran of ${#list[@]} trials ran, $failed with violations, $apart duplicates and $refiled Sent copies filed again after a restart counted apart; trails in $logs"
[ "$ran" -eq "${#list[@]}" ] && [ "$failed" -eq 0 ]
