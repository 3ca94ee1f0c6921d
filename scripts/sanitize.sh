#!/usr/bin/env bash
# Builds the AddressSanitizer + UndefinedBehaviorSanitizer tree (build-asan)
# and runs the tests in it: by default the unit-labelled ones and the ones on
# an X server of their own (the whole program among them).
#   QL_TEST_LABELS=..  other labels (a regular expression; "." runs every test)
#   QL_JOBS            parallel build jobs and tests
# Extra arguments go to CMake, as with scripts/test.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QL_SANITIZE=1
export QL_TEST_LABELS="${QL_TEST_LABELS:-unit|xvfb}"
exec "$root/scripts/test.sh" "$@"
