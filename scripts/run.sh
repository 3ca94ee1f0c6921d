#!/usr/bin/env bash
# Sets up, builds and runs the desktop program. Arguments go to the program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh"
exec "${QL_BUILD_DIR:-$root/build}/apps/desktop/Quillora" "$@"
