#!/usr/bin/env bash
# Runs every benchmark of the engine and prints one table: a row or rows per
# family, what was timed, the figure, and the goal with "met" or "NOT MET"
# where one is set (see orlay/bench/README.md), with the load average before
# and after at its head.
#
#   - silero, one 512-sample chunk per call on 1 thread, beside the authors'
#     TorchScript model in torch on 1 thread (goal: at most 0.2x torch);
#     256-frame batches on 1 and 8 threads (goal: 8 never slower than 1);
#   - the decoder-like step graph (40 F16 mat-vecs) at 1/2/4/8 threads, on a
#     back end that starts its threads per compute (before) and on a
#     session's persistent pool (after); the pool beside 8 busy processes on
#     1 and 8 threads (goal: 8 never slower than 1);
#   - whisper log-mel, per-feature log-mel and the Kaldi filterbank on 30 s
#     and 0.5 s at 1 and 8 threads, beside torch's best at 1 thread (goals:
#     1 thread no slower than torch, 8 threads at least 3x faster than torch
#     for the log-mel front ends, 8 threads never slower than 1);
#   - the causal-LM decoder step, whisper's encoder and decoder step (goals
#     at 8 threads) and whisper's batch of 4 against 4 single runs;
#   - every family's benchmark (orlay/src/arch/*/bench), each under its own
#     time cap (goal_table.py lists them): figures; with --torch, its torch
#     timing beside them with the ratio.
#
#   orlay/bench/run_goal_benchmarks.sh [--torch]
#     --torch             also time torch: each family's torch timing on one
#                         torch thread, its figures beside orlay's of the same
#                         case with their ratio; whisper's shapes (printed after);
#                         a family slower than torch in some figure is timed
#                         a second time, torch first, and one still slower
#                         with each side's faster pass a third time, orlay
#                         first; each side keeps its fastest pass
# Environment:
#   QL_BENCH_BUILD_DIR  build folder of the benchmarks (default: build-bench),
#                       configured Release with benchmarks and tests on (most
#                       benchmarks write their model with the test fixtures);
#                       the benchmarks are brought up to date each run
#   QL_SHARED_DATA_DIR  shared data (default: ../shared/data beside the checkout)
#   QL_BENCH_PYTHON     the Python with torch (default: /usr/bin/python3)
#   QL_BENCH_BUDGET_S   budget of the whisper and causal-LM cases (default 350,
#                       scaled as the caps are)
#   QL_BENCH_CAP_SCALE  factor on the time caps of silero, the step graph, the
#                       front ends and the whisper and causal-LM cases (default:
#                       the load average over the processor count, at least 1:
#                       a machine busier than its processors stretches every
#                       run alike)
#   QL_JOBS             build jobs (default 3)
#   QL_BENCH_QUICK=1    fewer repetitions, most families on one thread, a
#                       30 s cap each (a smoke run, not goal figures)
#   QL_BENCH_ONLY       comma-separated parts to run (silero, step, frontends,
#                       whisper, or family names); the others show "not run"
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QL_BENCH_BUILD_DIR:-$root/build-bench}"
data="${QL_SHARED_DATA_DIR:-$root/../shared/data}"
export QL_SHARED_DATA_DIR="$data"
python="${QL_BENCH_PYTHON:-/usr/bin/python3}"
table="$root/orlay/bench/goal_table.py"
with_torch=0
[ "${1:-}" = "--torch" ] && with_torch=1
quick="${QL_BENCH_QUICK:-0}"
reps=10
torch_reps=20
chunks=3000
budget_base="${QL_BENCH_BUDGET_S:-350}"
if [ "$quick" = "1" ]; then
  reps=2
  torch_reps=3
  chunks=300
  budget_base="${QL_BENCH_BUDGET_S:-150}"
fi
cap_scale="${QL_BENCH_CAP_SCALE:-$(awk -v l="$(cut -d' ' -f1 /proc/loadavg)" -v n="$(nproc)" \
  'BEGIN { s = l / n; printf "%.2f", s < 1 ? 1 : s }')}"
# A cap in seconds times the scale, rounded.
scaled() { awk -v c="$1" -v s="$cap_scale" 'BEGIN { printf "%d", c * s + 0.5 }'; }
budget=$(scaled "$budget_base")

silero_bench="$build/orlay/orlay_silero_bench"
step_bench="$build/orlay/orlay_step_graph_bench"
frontend_bench="$build/orlay/src/frontend/orlay_frontend_bench"
whisper_bench="$build/orlay/orlay_whisper_bench"
lm_bench="$build/orlay/src/causal_lm/orlay_causal_lm_bench"
mode=full
[ "$quick" = "1" ] && mode=quick
want() { [ -z "${QL_BENCH_ONLY:-}" ] || [[ ",$QL_BENCH_ONLY," == *",$1,"* ]]; }
families=()
while IFS= read -r line; do
  if want "${line%%$'\t'*}"; then families+=("$line"); fi
done < <("$python" "$table" families "$mode")

echo "== building the benchmarks in $build" >&2
export CCACHE_BASEDIR="$root" CCACHE_DIR="${CCACHE_DIR:-$root/.cache/ccache}" CCACHE_COMPILERCHECK=content
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQL_BUILD_BENCHMARKS=ON -DQL_BUILD_TESTS=ON \
  >/dev/null
targets=(orlay_silero_bench orlay_step_graph_bench orlay_frontend_bench orlay_whisper_bench orlay_causal_lm_bench)
for f in "${families[@]}"; do
  IFS=$'\t' read -r -a fields <<<"$f"
  targets+=("$(basename "${fields[2]}")")
done
cmake --build "$build" -j "${QL_JOBS:-3}" --target "${targets[@]}" >"$build/goal_benchmarks_build.log" 2>&1 || {
  tail -20 "$build/goal_benchmarks_build.log" >&2
  exit 1
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/whisper" "$work/families"

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "load average before: $(load)" >"$work/load"

# torch: one thread means one BLAS thread as well.
torch1=(env OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 "$python")

have_silero=0
if ! want silero; then
  echo "== silero not asked for" >&2
elif [ -f "$data/silero/silero_vad_v6.2_16k_op15.onnx" ] && [ -f "$data/silero/silero_vad_v6.2.jit" ]; then
  echo "== silero" >&2
  "$python" "$root/tools/silero-convert" --input "$data/silero/silero_vad_v6.2_16k_op15.onnx" \
    --output "$work/silero.gguf" --format gguf >/dev/null
  ORLAY_BENCH_SILERO_MODEL="$work/silero.gguf" timeout "$(scaled 90)" "$silero_bench" --benchmark_repetitions="$reps" \
    --benchmark_min_time=0.2 --benchmark_format=json --benchmark_out="$work/silero.json" >/dev/null 2>&1 || true
  timeout "$(scaled 60)" "${torch1[@]}" "$root/orlay/bench/silero_torch_time.py" "$data/silero/silero_vad_v6.2.jit" "$chunks" \
    >"$work/silero_torch.txt" || true
  have_silero=1
else
  echo "== silero skipped: no $data/silero" >&2
fi
printf 'have_silero=%s\nquick=%s\ncap_scale=%s\n' "$have_silero" "$quick" "$cap_scale" >"$work/settings"

# Every stage has a time limit: on a busy machine ggml's spinning threads
# can take seconds per iteration, and what does not finish shows as nan.
for n in 1 2 4 8; do
  want step || break
  [ "$n" = 1 ] && echo "== step graph" >&2
  timeout "$(scaled 20)" "$step_bench" --benchmark_filter="SessionPool/$n/" --benchmark_repetitions=3 \
    --benchmark_min_time=0.05 --benchmark_format=json --benchmark_out="$work/step_pool_$n.json" >/dev/null 2>&1 || true
  timeout "$(scaled 20)" "$step_bench" --benchmark_filter="ThreadsPerCompute/$n/" --benchmark_min_time=0.01 \
    --benchmark_format=json --benchmark_out="$work/step_before_$n.json" >/dev/null 2>&1 || true
done
# The session's pool beside 8 busy processes, 1 and 8 threads in turn so
# both see the same machine.
for rep in 1 2 3 4 5; do
  want step || break
  [ "$quick" = "1" ] && [ "$rep" -gt 1 ] && break
  for n in 1 8; do
    timeout "$(scaled 60)" "$step_bench" --benchmark_filter="SessionPoolLoaded/$n/8/" --benchmark_min_time=0.05 \
      --benchmark_format=json --benchmark_out="$work/step_loaded_${n}_$rep.json" >/dev/null 2>&1 || true
  done
done

if want frontends; then
  echo "== front ends" >&2
  # Repetitions in random order: the 1- and 8-thread rows compared with each
  # other sample the same stretch of the machine's time.
  timeout "$(scaled 60)" "$frontend_bench" --benchmark_filter='plain:0' --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true --benchmark_min_time=0.05 --benchmark_format=json \
    --benchmark_out="$work/frontend.json" >/dev/null 2>&1 || true
  timeout "$(scaled 60)" "${torch1[@]}" "$root/orlay/src/frontend/bench/torch_reference_time.py" "$torch_reps" 1 \
    >"$work/frontend_torch.txt" || true
fi

# One case per call, each under its own cap and all under the budget, so a
# loaded machine still gets its table (cases cut short are named).
start=$(date +%s)
n=0
run_case() {  # program, filter, cap in seconds
  n=$((n + 1))
  local left=$((budget - ($(date +%s) - start)))
  local cap=$3
  [ "$quick" = "1" ] && [ "$cap" -gt 30 ] && cap=30
  cap=$(scaled "$cap")
  [ "$left" -lt "$cap" ] && cap=$left
  if [ "$cap" -le 0 ]; then
    echo "$2" >>"$work/whisper/skipped"
    return
  fi
  if ! timeout "$cap" "$1" --benchmark_filter="$2" --benchmark_out="$work/whisper/case$n.json" \
      --benchmark_out_format=json >"$work/whisper/case$n.txt" 2>&1; then
    echo "$2" >>"$work/whisper/skipped"
    rm -f "$work/whisper/case$n.json"
  fi
}
shapes=(0 1)
[ "$quick" = "1" ] && shapes=(0)
if want whisper; then
  echo "== causal-LM step and whisper" >&2
  for t in 1 8; do run_case "$whisper_bench" "BM_MachinePeak/$t/" 40; done
  for type in 1 8; do
    for t in 1 8; do run_case "$lm_bench" "BM_DecodeStep/$type/$t/" 90; done
  done
  for shape in "${shapes[@]}"; do
    for t in 1 8; do run_case "$whisper_bench" "BM_WhisperEncoder/$shape/$t/" 40; done
  done
  for shape in "${shapes[@]}"; do
    for t in 1 8; do run_case "$whisper_bench" "BM_WhisperDecoderStep/$shape/$t/" 40; done
  done
  for t in 1 8; do
    for b in 0 1; do run_case "$whisper_bench" "BM_WhisperBatchOf4/$t/$b/" 60; done
  done
fi

# Each family under its cap, then (with --torch) its torch timing under its
# own cap, on one torch thread, in the family's folder (ecapa_tdnn's torch
# timing reads the model its benchmark left there). Output is line-buffered,
# so the cases that finished before a cap stay in the table. The caps are set
# for an idle machine and grow with the load per processor seen before each
# family, so a busy machine still finishes its runs, and with the machine's
# speed.
# They were set on a machine of a one-thread FMA peak given in goal_table.py
# (CAP_PEAK_GFLOPS): a slower one stretches them by as much.
machine_scale=1
if [ "${#families[@]}" -gt 0 ]; then
  peak_json="$work/families/machine_peak.json"
  timeout "$(scaled 60)" "$whisper_bench" --benchmark_filter='BM_MachinePeak/1/' --benchmark_out="$peak_json" \
    --benchmark_out_format=json >/dev/null 2>&1 || true
  machine_scale="$("$python" "$table" machine-scale "$peak_json")"
fi
echo "machine_scale=$machine_scale" >>"$work/settings"
scaled_cap() {  # cap in seconds
  awk -v cap="$1" -v m="$machine_scale" -v load="$(cut -d' ' -f1 /proc/loadavg)" -v procs="$(nproc)" \
    'BEGIN { f = load / procs; if (f < 1) f = 1; printf "%d\n", cap * f * m + 0.5 }'
}
run_family() {  # plan line, suffix of the output files
  local fields envs code t0 cap
  IFS=$'\t' read -r -a fields <<<"$1"
  cap="$(scaled_cap "${fields[1]}")"
  envs=()
  [ "${fields[3]}" != "-" ] && IFS=, read -r -a envs <<<"${fields[3]}"
  echo "== ${fields[0]}$2 (cap $cap s)" >&2
  t0=$(date +%s)
  code=0
  (cd "$work/families" && env "${envs[@]}" timeout "$cap" stdbuf -oL "$build/${fields[2]}" "${fields[@]:7}") \
    >"$work/families/${fields[0]}$2.out" 2>"$work/families/${fields[0]}$2.err" || code=$?
  echo "$code $(($(date +%s) - t0)) $cap" >"$work/families/${fields[0]}$2.status"
}
run_torch() {  # plan line, suffix of the output files
  local fields torch_args code t0 cap
  IFS=$'\t' read -r -a fields <<<"$1"
  cap="${fields[4]}"
  [ "$with_torch" = 1 ] && [ "$cap" != 0 ] || return 0
  cap="$(scaled_cap "$cap")"
  torch_args=()
  [ "${fields[6]}" != "-" ] && read -r -a torch_args <<<"${fields[6]}"
  echo "== ${fields[0]}$2 torch (cap $cap s)" >&2
  t0=$(date +%s)
  code=0
  (cd "$work/families" && QL_TORCH_THREADS=1 timeout "$cap" "${torch1[@]}" -u "$root/${fields[5]}" \
    "${torch_args[@]}") >"$work/families/${fields[0]}$2.torch" 2>"$work/families/${fields[0]}$2.torch.err" || code=$?
  echo "$code $(($(date +%s) - t0)) $cap" >"$work/families/${fields[0]}$2.torch.status"
}
for f in "${families[@]}"; do
  run_family "$f" ""
  run_torch "$f" ""
done
# The guest's speed drifts by tens of percent from one minute to the next,
# on both sides: a family slower than torch in some figure is timed once
# more, torch first this time, and one still slower beside each side's
# faster pass a third time, orlay first again. The table keeps each side's
# fastest pass with the first pass's ratio beside it.
time_slower_again() {  # suffix of the new pass, the side timed first, the later passes counted
  local suffix=$1 first=$2 slower f
  shift 2
  slower=" $("$python" "$table" slower "$work" "$@" | tr '\n' ' ')"
  for f in "${families[@]}"; do
    [[ "$slower" == *" ${f%%$'\t'*} "* ]] || continue
    if [ "$first" = torch ]; then
      run_torch "$f" "$suffix"
      run_family "$f" "$suffix"
    else
      run_family "$f" "$suffix"
      run_torch "$f" "$suffix"
    fi
  done
}
if [ "$with_torch" = 1 ] && [ "${#families[@]}" -gt 0 ]; then
  time_slower_again .again torch
  time_slower_again .third orlay again
fi

echo "load average after: $(load)" >>"$work/load"
# Torch at whisper's shapes, one thread beside orlay's rows in the table.
if [ "$with_torch" = 1 ] && want whisper; then
  echo "== whisper torch" >&2
  "$python" "$root/orlay/bench/whisper_torch_time.py" >"$work/whisper/torch.txt" 2>&1 || true
fi
"$python" "$table" table "$work"
if [ -s "$work/whisper/torch.txt" ]; then
  echo "torch at whisper's shapes:"
  cat "$work/whisper/torch.txt"
fi
