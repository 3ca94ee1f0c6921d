#!/usr/bin/env bash
# CI step: with Debian 12's own Node 18 first on PATH, the set-up switches the
# pages to the pinned Node and the page build runs on it. Debian's nodejs is
# unpacked into a temporary folder (apt-get download + dpkg -x), not installed.
# Exit 77 (skipped) when Debian's package cannot be fetched.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/ql-node18-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

version="$(apt-cache madison nodejs 2>/dev/null | awk '$3 ~ /^18\./ { print $3; exit }')"
if [ -z "$version" ]; then
  echo "pinned-node: no Node 18 package of Debian is known to apt" >&2
  exit 77
fi
libnode="$(apt-cache depends "nodejs=$version" 2>/dev/null | grep -o 'libnode[0-9]*' | head -1)"
if ! (cd "$tmp" && apt-get download -q "nodejs=$version" ${libnode:+"$libnode=$version"} >/dev/null 2>&1); then
  echo "pinned-node: cannot download Debian's nodejs $version" >&2
  exit 77
fi
for deb in "$tmp"/*.deb; do dpkg -x "$deb" "$tmp/root"; done
mkdir -p "$tmp/bin"
cat > "$tmp/bin/node" <<WRAPPER
#!/bin/sh
LD_LIBRARY_PATH="$tmp/root/usr/lib/x86_64-linux-gnu" exec "$tmp/root/usr/bin/node" "\$@"
WRAPPER
chmod +x "$tmp/bin/node"
export PATH="$tmp/bin:$PATH"
echo "pinned-node: node on PATH is $(node --version) (Debian's)"
case "$(node --version)" in
  v18.*) ;;
  *) echo "pinned-node: Debian's Node 18 is not first on PATH" >&2; exit 1 ;;
esac

setup_log="$("$root/scripts/setup.sh" 2>&1)" || { echo "$setup_log" >&2; exit 1; }
echo "$setup_log" | grep "pinned Node" || {
  echo "pinned-node: the set-up did not switch to the pinned Node:" >&2
  echo "$setup_log" >&2
  exit 1
}

bin="$("$root/scripts/page-node.sh")"
[ -n "$bin" ] || { echo "pinned-node: page-node.sh chose Node 18" >&2; exit 1; }
export PATH="$bin:$PATH"
echo "pinned-node: the pages run on $(node --version)"
(cd "$root/ui" && npx --no-install vite build --outDir "$tmp/dist" --emptyOutDir --logLevel warn)
[ -s "$tmp/dist/index.html" ] || { echo "pinned-node: the page build wrote no index.html" >&2; exit 1; }
echo "pinned-node: pages built with the pinned Node"
