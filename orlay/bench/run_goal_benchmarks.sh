#!/usr/bin/env bash
# Runs every speed goal of the session runtime, silero and the front ends in
# one go and prints one table with the verdicts (a few minutes on an idle
# machine; building the benchmarks, when needed, comes on top):
#
#   - silero, one 512-sample chunk per call on 1 thread, beside the authors'
#     TorchScript model in torch on 1 thread (goal: at most 0.2x torch);
#     256-frame batches on 1 and 8 threads (goal: 8 never slower than 1);
#   - the decoder-like step graph (40 F16 mat-vecs) at 1/2/4/8 threads, on a
#     back end that starts its threads per compute (before) and on a
#     session's persistent pool (after);
#   - whisper log-mel, per-feature log-mel and the Kaldi filterbank on 30 s
#     and 0.5 s at 1 and 8 threads, beside torch's best at 1 thread (goals:
#     1 thread no slower than torch, 8 threads at least 3x faster than torch
#     for the log-mel front ends, 8 threads never slower than 1).
#
# Environment:
#   QL_BENCH_BUILD_DIR  build folder with the benchmarks (default: build-bench;
#                       configured and built here when a benchmark is missing)
#   QL_SHARED_DATA_DIR  shared data (default: ../shared/data beside the checkout)
#   QL_BENCH_PYTHON     the Python with torch (default: /usr/bin/python3)
#   QL_BENCH_QUICK=1    fewer repetitions (a smoke run)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QL_BENCH_BUILD_DIR:-$root/build-bench}"
data="${QL_SHARED_DATA_DIR:-$root/../shared/data}"
python="${QL_BENCH_PYTHON:-/usr/bin/python3}"
reps=10
torch_reps=20
chunks=3000
if [ "${QL_BENCH_QUICK:-0}" = "1" ]; then
  reps=2
  torch_reps=3
  chunks=300
fi

silero_bench="$build/orlay/orlay_silero_bench"
step_bench="$build/orlay/orlay_step_graph_bench"
frontend_bench="$build/orlay/src/frontend/orlay_frontend_bench"
if [ ! -x "$silero_bench" ] || [ ! -x "$step_bench" ] || [ ! -x "$frontend_bench" ]; then
  echo "== building the benchmarks in $build" >&2
  export CCACHE_BASEDIR="$root" CCACHE_DIR="${CCACHE_DIR:-$root/.cache/ccache}" CCACHE_COMPILERCHECK=content
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQL_BUILD_BENCHMARKS=ON -DQL_BUILD_TESTS=OFF \
    >/dev/null
  cmake --build "$build" -j "${QL_JOBS:-$(nproc)}" --target orlay_silero_bench orlay_step_graph_bench \
    orlay_frontend_bench >/dev/null
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "load average before: $(load)" >"$work/load"

# torch: one thread means one BLAS thread as well.
torch1=(env OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 "$python")

have_silero=0
if [ -f "$data/silero/silero_vad_v6.2_16k_op15.onnx" ] && [ -f "$data/silero/silero_vad_v6.2.jit" ]; then
  echo "== silero" >&2
  "$python" "$root/tools/silero-convert" --input "$data/silero/silero_vad_v6.2_16k_op15.onnx" \
    --output "$work/silero.gguf" --format gguf >/dev/null
  ORLAY_BENCH_SILERO_MODEL="$work/silero.gguf" timeout 90 "$silero_bench" --benchmark_repetitions="$reps" \
    --benchmark_min_time=0.2 --benchmark_format=json --benchmark_out="$work/silero.json" >/dev/null 2>&1 || true
  timeout 60 "${torch1[@]}" "$root/orlay/bench/silero_torch_time.py" "$data/silero/silero_vad_v6.2.jit" "$chunks" \
    >"$work/silero_torch.txt" || true
  have_silero=1
else
  echo "== silero skipped: no $data/silero" >&2
fi

echo "== step graph" >&2
# Every stage has a time limit: on a busy machine ggml's spinning threads
# can take seconds per iteration, and what does not finish shows as nan.
for n in 1 2 4 8; do
  timeout 20 "$step_bench" --benchmark_filter="SessionPool/$n/" --benchmark_repetitions=3 \
    --benchmark_min_time=0.05 --benchmark_format=json --benchmark_out="$work/step_pool_$n.json" >/dev/null 2>&1 || true
  timeout 20 "$step_bench" --benchmark_filter="ThreadsPerCompute/$n/" --benchmark_min_time=0.01 \
    --benchmark_format=json --benchmark_out="$work/step_before_$n.json" >/dev/null 2>&1 || true
done

echo "== front ends" >&2
timeout 60 "$frontend_bench" --benchmark_filter='plain:0' --benchmark_repetitions="$reps" --benchmark_min_time=0.05 \
  --benchmark_format=json --benchmark_out="$work/frontend.json" >/dev/null 2>&1 || true
timeout 60 "${torch1[@]}" "$root/orlay/src/frontend/bench/torch_reference_time.py" "$torch_reps" 1 >"$work/frontend_torch.txt" || true
echo "load average after: $(load)" >>"$work/load"

"$python" "$root/orlay/bench/goal_table.py" "$work" "$have_silero"
