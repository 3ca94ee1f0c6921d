#!/usr/bin/env bash
# Sets up, builds (warnings as errors) and runs every test.
#   QL_SANITIZE=1     run the suite under ASan + UBSan instead (see scripts/sanitize.sh)
#   QL_TEST_LABELS=.. run only tests whose labels match this regular expression
#   QL_DEBUG_INFO=..  debug information of the build: lines (default), full or none
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The tests drive the program through its test seams. Their build carries
# line tables only (QL_DEBUG_INFO=lines): stack traces keep their files and
# lines, and compiling and linking take a third less time.
"$root/scripts/build.sh" -DQL_WERROR=ON -DQL_TEST_SEAMS=ON -DQL_DEBUG_INFO="${QL_DEBUG_INFO:-lines}" "$@"
build="${QL_BUILD_DIR:-$root/build}"
if [ "${QL_SANITIZE:-0}" = "1" ]; then
  build="${QL_BUILD_DIR:-$root/build-asan}"
  # Undefined behaviour stops the test with its stack. Which leaks a test lets
  # through (scripts/lsan.supp) is part of its CTest environment.
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
fi

label_args=()
[ -n "${QL_TEST_LABELS:-}" ] && label_args=(-L "$QL_TEST_LABELS")

cd "$build"
# A clean build folder has no measured test times yet: CTest starts from those
# of a reference run, so the slowest tests (the pages in chromium, the whole
# road on an X server) start first instead of last. CTest keeps its own after.
costs="Testing/Temporary/CTestCostData.txt"
if [ ! -f "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  { grep -v '^#' "$root/scripts/test-costs.txt"; echo '---'; } > "$costs"
fi
run=(ctest --output-on-failure --timeout 300 -j "${QL_JOBS:-$(nproc)}" "${label_args[@]}")
# Tests that open windows get a private X server.
if command -v xvfb-run >/dev/null 2>&1 && [ -z "${DISPLAY:-}" ]; then
  run=(xvfb-run -a -s "-screen 0 1920x1080x24" "${run[@]}")
fi
source "$root/scripts/phase.sh"
phase_begin
status=0
"${run[@]}" || status=$?
phase_end tests
exit "$status"
