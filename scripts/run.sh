#!/usr/bin/env bash
# Sets up, builds and runs the desktop program as a user gets it: its own
# build folder (build-run), no tests and no test seams, the recognition
# service ql-local beside the program. Arguments go to the program.
#   QL_RUN_BUILD_DIR  build folder (default: build-run)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QL_RUN_BUILD_DIR:-$root/build-run}"
QL_BUILD_DIR="$build" "$root/scripts/build.sh" -DQL_BUILD_TESTS=OFF -DQL_TEST_SEAMS=OFF
exec "$build/apps/desktop/Quillora" "$@"
