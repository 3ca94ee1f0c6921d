#!/usr/bin/env bash
# Builds the AddressSanitizer + UndefinedBehaviorSanitizer tree (build-asan)
# and runs every test in it: the same as QL_SANITIZE=1 scripts/test.sh.
#   QL_TEST_LABELS=..  only the tests whose labels match this regular expression
#                      ('unit' for a quick pass without the X server, the
#                      program and the whole road)
#   QL_JOBS            parallel build jobs and tests
# Extra arguments go to CMake, as with scripts/test.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QL_SANITIZE=1
exec "$root/scripts/test.sh" "$@"
