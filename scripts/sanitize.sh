#!/usr/bin/env bash
# Builds the AddressSanitizer + UndefinedBehaviorSanitizer tree (build-asan)
# and runs the unit-labelled tests in it.
#   QL_TEST_LABELS=..  other labels, a regular expression ('unit|xvfb' adds the
#                      tests on an X server of their own, the whole program and
#                      the end-to-end road among them)
#   QL_JOBS            parallel build jobs and tests
# Extra arguments go to CMake, as with scripts/test.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QL_SANITIZE=1
export QL_TEST_LABELS="${QL_TEST_LABELS:-unit}"
exec "$root/scripts/test.sh" "$@"
