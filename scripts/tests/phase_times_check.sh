#!/usr/bin/env bash
# The phase lines of the build and test scripts: a phase that ran a second of
# processor work in a child reports it, an empty one reports none.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/scripts/phase.sh"

phase_begin
# A child that counts until it has used one second of processor time (its
# utime and stime, the 14th and 15th fields of its /proc entry, in ticks).
awk -v hz="$(getconf CLK_TCK)" 'BEGIN {
  while (1) {
    for (i = 0; i < 100000; i++) n++
    getline line < "/proc/self/stat"; close("/proc/self/stat")
    sub(/^.*\) /, "", line); split(line, f, " ")
    if (f[12] + f[13] >= hz) exit
  }
}'
busy="$(phase_end busy 2>&1)"
echo "$busy"
[[ "$busy" =~ ^phase:\ busy\ took\ [0-9]+\ s\ \(CPU\ ([0-9]+)\ s\)$ ]] || { echo "phase-times: unexpected line" >&2; exit 1; }
cpu="${BASH_REMATCH[1]}"
if [ "$cpu" -lt 1 ] || [ "$cpu" -gt 2 ]; then
  echo "phase-times: the busy child's processor second was reported as $cpu" >&2
  exit 1
fi

phase_begin
idle="$(phase_end idle 2>&1)"
echo "$idle"
# Wall time counts in whole seconds, so even an empty phase may cross one.
[[ "$idle" =~ ^phase:\ idle\ took\ [01]\ s\ \(CPU\ 0\ s\)$ ]] || { echo "phase-times: an empty phase reported processor time" >&2; exit 1; }
echo "phase-times: ok"
