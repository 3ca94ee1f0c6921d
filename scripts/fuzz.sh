#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz (clang, ASan + UBSan) and runs
# each for a bounded time, at most QL_FUZZ_JOBS at once.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#     SECONDS  time per target (default 120: the 23 targets in about eight
#              minutes on 14 processors)
#     TARGET   wav, request, or model:<family> (default: all of them)
#   QL_FUZZ_JOBS  targets at once (default: half the processors, at least 1)
#   QL_FUZZ_DIR   the tree (default: build-fuzz)
#   QL_JOBS       build jobs (default: 4)
# Inputs that crash land in <tree>/crashers/<target>/ (the model target's as
# crashers/model/<family>/); each one, once mended, goes into
# tests/fuzz-regressions/ under the same name so the ordinary test build
# replays it. The corpus grows in <tree>/corpus/ from run to run. The exit
# status is 1 when any target found a crasher.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-120}"
shift || true
tree="${QL_FUZZ_DIR:-$root/build-fuzz}"
processors="$(nproc 2>/dev/null || echo 2)"
jobs="${QL_FUZZ_JOBS:-$((processors / 2 > 1 ? processors / 2 : 1))}"

families=(whisper parakeet gigaam medasr sensevoice cohere canary moonshine moonshine_streaming qwen3_asr moss
          funasr_nano voxtral voxtral_realtime granite5_ctc granite_speech granite_speech_nar canary_qwen ecapa_tdnn
          sortformer silero_vad)
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(wav request)
  for f in "${families[@]}"; do targets+=("model:$f"); done
fi

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_DIR="${CCACHE_DIR:-$root/.cache/ccache}"
export CCACHE_COMPILERCHECK=content
if [ ! -f "$tree/build.ninja" ]; then
  cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQL_DEBUG_INFO=lines \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQL_FUZZ=ON -DQL_TEST_SEAMS=ON >/dev/null
fi
cmake --build "$tree" -j "${QL_JOBS:-4}" --target wav_fuzzer request_fuzzer model_fuzzer

# Leaks in a crashing run are reported with the crash; the engine's
# process-wide caches are not leaks of one input.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/ubsan.supp"

seed_corpus() {  # target dir
  local target="$1" dir="$2"
  [ -n "$(ls -A "$dir" 2>/dev/null)" ] && return 0
  case "$target" in
    wav)
      # 100 samples of a 16 kHz mono 16-bit file, and one without its data.
      printf 'RIFF\xec\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00data\xc8\x00\x00\x00' > "$dir/tone"
      head -c 200 /dev/urandom >> "$dir/tone"
      printf 'RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00' > "$dir/empty"
      ;;
    request)
      printf '%s\n' '{"type":"hello","id":1,"proto":1,"parentPid":0,"logLevel":"info"}' \
        '{"type":"ping","id":2,"nonce":9}' '{"type":"health","id":3}' > "$dir/hello"
      printf '%s\n' '{"type":"load","id":2,"tierId":"local-live","runtime":"ql-rt-1","files":[{"fileId":"live-v1","path":"/nonexistent"}],"aux":[],"device":"cpu","threads":4}' > "$dir/load"
      printf '%s\n' '{"type":"stream_begin","id":4,"takeId":"s1","tierId":"local-live","lang":"auto"}' \
        '{"type":"audio","id":5,"takeId":"s1","seq":0,"pcm16le":"AQD/fw=="}' '{"type":"stream_end","id":6,"takeId":"s1"}' \
        '{"type":"cancel","id":7,"takeId":"s1"}' '{"type":"shutdown","id":8}' > "$dir/stream"
      printf '%s\n' '{"type":"transcribe_file","id":3,"takeId":"t1","tierId":"local-lite","path":"/tmp/x.wav","lang":"EN "}' > "$dir/file"
      ;;
    model)
      # The fixture as it is, and streamed with timestamps.
      printf '\x05\x00\x00\x83\x40\x1f\x00\x00\x00\x00\x00\x00' > "$dir/stream"
      printf '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' > "$dir/first-key-zero"
      ;;
  esac
}

run_one() {  # target
  local spec="$1" target family="" name
  target="${spec%%:*}"
  [ "$target" = model ] && family="${spec#model:}"
  name="$target${family:+/$family}"
  local corpus="$tree/corpus/$name" crashers="$tree/crashers/$name" log="$tree/logs/${name//\//-}.log"
  mkdir -p "$corpus" "$crashers" "$(dirname "$log")"
  seed_corpus "$target" "$corpus"
  local extra=(-max_len=65536)
  # Recipes of up to ten steps from the start (libFuzzer would grow them from
  # one step slowly, at a few runs a second).
  [ "$target" = model ] && extra=(-max_len=120 -len_control=0)
  local status=0
  QL_FUZZ_FAMILY="$family" "$tree/tests/fuzz/${target}_fuzzer" "$corpus" -max_total_time="$seconds" \
    -timeout=20 -rss_limit_mb=3072 -print_final_stats=1 -artifact_prefix="$crashers/" \
    "${extra[@]}" >"$log" 2>&1 || status=$?
  local execs
  execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $name FOUND A CRASHER after $execs runs (log $log, inputs in $crashers)"
    return 1
  fi
  echo "fuzz: $name: ${seconds}s, $execs runs, nothing found"
}

status=0
running=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=("$!")
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit "$status"
