#!/usr/bin/env bash
# Sets up (scripts/setup.sh), configures and builds. Extra arguments go to CMake.
#   QL_BUILD_DIR   build folder (default: build, or build-asan with QL_SANITIZE=1)
#   QL_JOBS        parallel jobs (default: all processors)
#   QL_SANITIZE=1  AddressSanitizer + UndefinedBehaviorSanitizer build
#   QL_SETUP=program  set up only what the program needs (scripts/run.sh)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Each phase prints its wall and processor time, so a change that doubles one shows.
source "$root/scripts/phase.sh"
phase_begin
setup_args=()
[ "${QL_SETUP:-}" = "program" ] && setup_args=(--program)
"$root/scripts/setup.sh" "${setup_args[@]}"
phase_end setup

sanitize="${QL_SANITIZE:-0}"
default_dir="$root/build"
[ "$sanitize" = "1" ] && default_dir="$root/build-asan"
build="${QL_BUILD_DIR:-$default_dir}"

# One compiler cache in a stable folder. Paths under the checkout are hashed
# relative to it, so another checkout of the same sources hits the cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-$root/.cache/ccache}"
export CCACHE_COMPILERCHECK=content
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

san_flag=OFF
[ "$sanitize" = "1" ] && san_flag=ON
# Configured only when the folder is new or its options changed: after that
# the build itself runs CMake again whenever a CMakeLists.txt changes.
options="$(printf '%s\n' -G Ninja -DQL_SANITIZE="$san_flag" "$@")"
stamp="$build/.ql-configure-options"
phase_begin
if [ ! -f "$build/build.ninja" ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$options" ]; then
  rm -f "$stamp"
  cmake -S "$root" -B "$build" -G Ninja -DQL_SANITIZE="$san_flag" "$@" >/dev/null
  printf '%s\n' "$options" > "$stamp"
fi
phase_end configure
phase_begin
cmake --build "$build" -j "${QL_JOBS:-$(nproc)}"
phase_end build
