#!/usr/bin/env bash
# Sets up, builds and runs the desktop program as a user gets it: its own
# build folder (build-run), a Release build with line tables (stack traces
# keep their files and lines), no tests and no test seams, the recognition
# service ql-local beside the program. Only what building and running the
# program needs is installed; scripts/test.sh installs the tests' own.
# Arguments go to the program.
#   QL_RUN_BUILD_DIR  build folder (default: build-run)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QL_RUN_BUILD_DIR:-$root/build-run}"
QL_SETUP=program QL_BUILD_DIR="$build" "$root/scripts/build.sh" \
  -DCMAKE_BUILD_TYPE=Release -DQL_DEBUG_INFO=lines -DQL_BUILD_TESTS=OFF -DQL_TEST_SEAMS=OFF
exec "$build/apps/desktop/Quillora" "$@"
