#!/usr/bin/env bash
# Measures the whole dictation road on this machine and prints the figures as
# JSON: resident memory of Quillora, its WebKit processes and ql-local after
# 10 s idle, main window hidden and shown; key release -> text in the target
# (median and worst over the takes, the engine's own decode time apart) on the
# scripted model and on the trained recogniser over the spoken dictation
# sentences; the recogniser's real-time factor on 1 and 4 threads.
#   QL_BUILD_DIR   build folder (default: build-e2e-bench, RelWithDebInfo)
#   QL_BENCH_TAKES number of measured takes per road (default: 20)
#   QL_BENCH_PARTS comma-separated parts: memory,scripted,speech,rtf (default: all)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QL_BUILD_DIR:-$root/build-e2e-bench}"
export CCACHE_BASEDIR="$root" CCACHE_DIR="${CCACHE_DIR:-$root/.cache/ccache}" CCACHE_COMPILERCHECK=content
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target ql_e2e_bench -j "${QL_JOBS:-3}" >&2
echo "machine: $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
"$build/tests/e2e/ql_e2e_bench" "${QL_BENCH_TAKES:-20}" "${QL_BENCH_PARTS:-memory,scripted,speech,rtf}"
echo "machine after: load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
