#!/usr/bin/env bash
# Runs the speed goals of the causal-LM decoder step, the whisper encoder and
# decoder step, and whisper's batched decoding, then prints one table with
# the load average before and after. See orlay/bench/README.md.
#
#   orlay/bench/run_whisper_goal_benchmarks.sh [--torch]
#     QL_BENCH_BUILD_DIR  Release build with benchmarks (default: build-bench;
#                         configured and built here when the programs are missing)
#     QL_SHARED_DATA_DIR  shared data (default: ../shared/data beside the tree)
#     --torch             also time the torch reference at the whisper shapes
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QL_BENCH_BUILD_DIR:-$root/build-bench}"
export QL_SHARED_DATA_DIR="${QL_SHARED_DATA_DIR:-$root/../shared/data}"
with_torch=0
[ "${1:-}" = "--torch" ] && with_torch=1

whisper_bench="$build/orlay/orlay_whisper_bench"
lm_bench="$build/orlay/src/causal_lm/orlay_causal_lm_bench"
if [ ! -x "$whisper_bench" ] || [ ! -x "$lm_bench" ]; then
  export CCACHE_BASEDIR="$root" CCACHE_DIR="${CCACHE_DIR:-$root/.cache/ccache}" CCACHE_COMPILERCHECK=content
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQL_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" --target orlay_whisper_bench orlay_causal_lm_bench -j "${QL_JOBS:-3}"
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date +%s)
budget="${QL_BENCH_BUDGET_S:-350}"

# One case per call, each under its own cap and the whole run under the
# budget, so a loaded machine still gets its table (cases cut short are named).
n=0
run_case() {  # program, filter, cap in seconds
  n=$((n + 1))
  local left=$((budget - ($(date +%s) - start)))
  local cap=$3
  [ "$left" -lt "$cap" ] && cap=$left
  if [ "$cap" -le 0 ]; then
    echo "$2" >>"$out/skipped"
    return
  fi
  if ! timeout "$cap" "$1" --benchmark_filter="$2" --benchmark_out="$out/case$n.json" \
      --benchmark_out_format=json >"$out/case$n.txt" 2>&1; then
    echo "$2" >>"$out/skipped"
    rm -f "$out/case$n.json"
  fi
}
for t in 1 8; do run_case "$whisper_bench" "BM_MachinePeak/$t/" 40; done
for type in 1 8; do
  for t in 1 8; do run_case "$lm_bench" "BM_DecodeStep/$type/$t/" 90; done
done
for shape in 0 1; do
  for t in 1 8; do run_case "$whisper_bench" "BM_WhisperEncoder/$shape/$t/" 40; done
done
for shape in 0 1; do
  for t in 1 8; do run_case "$whisper_bench" "BM_WhisperDecoderStep/$shape/$t/" 40; done
done
for t in 1 8; do
  for mode in 0 1; do run_case "$whisper_bench" "BM_WhisperBatchOf4/$t/$mode/" 60; done
done
if [ "$with_torch" = 1 ]; then
  /usr/bin/python3 "$root/orlay/bench/whisper_torch_time.py" >"$out/torch.txt" 2>&1 || true
fi

load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$out" "$load_before" "$load_after" "$(( $(date +%s) - start ))" "$(nproc)" <<'EOF'
import glob
import json
import os
import sys

out, load_before, load_after, seconds, cpus = sys.argv[1:6]


def all_runs():
    found = []
    for path in sorted(glob.glob(f"{out}/case*.json")):
        try:
            with open(path, encoding="utf-8") as f:
                found += [b for b in json.load(f)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
        except (OSError, ValueError):
            pass
    return found


def runs(name):
    lm = [b for b in all_runs() if b["name"].startswith("BM_DecodeStep")]
    return lm if name == "lm" else [b for b in all_runs() if not b["name"].startswith("BM_DecodeStep")]


def ms(b):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale


def args(b):
    return [int(a) for a in b["name"].split("/")[1:] if a.lstrip("-").isdigit()]


rows = []  # goal, case, threads, time, figure, verdict


def verdict(ok, threads):
    if threads != 8:
        return ""
    return "met" if ok else "MISSED"


def errored(b):
    return b.get("error_occurred", False)


for b in runs("lm"):
    if errored(b):
        rows.append(("LM step <= 2x read bound", b["name"], "", "", b.get("error_message", "error"), "n/a"))
        continue
    type_id, threads = args(b)[:2]
    kind = {1: "F16", 8: "Q8_0"}.get(type_id, str(type_id))
    rows.append(("LM step <= 2x read bound", f"0.6B {kind}, 1000 cached", threads, f"{ms(b):.2f} ms",
                 f"bound {b['bound_ms']:.2f} ms, ratio {b['ratio']:.2f}", verdict(b["ratio"] <= 2.0, threads)))

shapes = {0: "tiny", 1: "base"}
peaks = {}
for b in runs("whisper"):
    if b["name"].startswith("BM_MachinePeak") and not errored(b):
        peaks[args(b)[0]] = (b["FMA GFLOP/s"], b["read GB/s"])
batch = {}
for b in runs("whisper"):
    name = b["name"]
    if name.startswith("BM_MachinePeak"):
        continue
    if errored(b):
        rows.append(("whisper", name, "", "", b.get("error_message", "error"), "n/a"))
        continue
    a = args(b)
    if name.startswith("BM_WhisperEncoder"):
        shape, threads = shapes[a[0]], a[1]
        frac = b["GFLOP/s"] / b["peak_GFLOP/s"]
        rows.append(("encoder >= 50% FP32 peak", f"{shape}, 30 s window", threads, f"{ms(b):.1f} ms",
                     f"{b['GFLOP/s']:.0f} of {b['peak_GFLOP/s']:.0f} GFLOP/s = {100 * frac:.0f}%",
                     verdict(frac >= 0.5, threads)))
    elif name.startswith("BM_WhisperDecoderStep"):
        shape, threads = shapes[a[0]], a[1]
        rows.append(("decoder step <= 2x read bound", f"{shape}, 1500 frames", threads, f"{ms(b):.2f} ms",
                     f"bound {b['bound_ms']:.2f} ms, ratio {b['ratio']:.2f}", verdict(b["ratio"] <= 2.0, threads)))
    elif name.startswith("BM_WhisperBatchOf4"):
        threads, mode = a[0], a[1]
        batch[(threads, mode)] = (ms(b), b["text_bytes"])

for threads in sorted({t for t, _ in batch}):
    if (threads, 0) in batch and (threads, 1) in batch:
        (tb, nb), (ts, ns) = batch[(threads, 0)], batch[(threads, 1)]
        rows.append(("batch of 4 vs 4 single runs", "tiny, 5/10/15/20 s", threads, f"{tb:.0f} vs {ts:.0f} ms",
                     f"{ts / tb:.2f}x (text {nb:.0f} / {ns:.0f} bytes)", "figure"))

head = ("goal", "case", "threads", "time", "figure", "at 8 threads")
widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"  # noqa: E731
print(line(head))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    print(line(r))
for n, (fma, bw) in sorted(peaks.items()):
    print(f"machine, {n} thread(s): FP32 FMA peak {fma:.0f} GFLOP/s, read {bw:.1f} GB/s")
if os.path.exists(f"{out}/skipped"):
    with open(f"{out}/skipped", encoding="utf-8") as f:
        print("cut short (time cap or budget): " + ", ".join(line.strip() for line in f if line.strip()))
print(f"{cpus} processors; load average before {load_before}, after {load_after}; {seconds} s")
EOF
if [ "$with_torch" = 1 ]; then
  echo "torch reference:"
  cat "$out/torch.txt"
fi
