# Sourced by the build and test scripts: each phase prints its wall time and
# the processor time (user + system) of the programs it ran, so a change that
# doubles one shows. Processor time hardly moves when other programs compete
# for the processors; wall time does.
#   phase_begin
#   ...
#   phase_end <name>     prints "phase: <name> took N s (CPU M s)"

# Processor seconds of the finished (waited-for) children of this shell, read
# from its /proc entry: cutime and cstime, the 16th and 17th fields, in ticks.
phase_cpu_now() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.1f\n", ($14 + $15) / hz }' "/proc/$$/stat"
}

phase_begin() {
  phase_wall_start=$SECONDS
  phase_cpu_start="$(phase_cpu_now)"
}

phase_end() {
  local cpu
  cpu="$(awk -v a="$phase_cpu_start" -v b="$(phase_cpu_now)" 'BEGIN { printf "%.0f", b - a }')"
  echo "phase: $1 took $((SECONDS - phase_wall_start)) s (CPU $cpu s)" >&2
}
