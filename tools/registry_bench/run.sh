#!/usr/bin/env bash
# rkscan --registry-all over the Wine prefix's registry as it is, then with a made-up subtree
# of KEYS keys (default 200000) added: keys per second (median of ROUNDS, default 3) and the
# peak resident memory of one run, measured from Linux. Run after the Windows build; removes
# the subtree at the end. Not a test.
set -euo pipefail
cd "$(dirname "$0")/../.."
keys=${1:-200000}
rounds=${2:-3}
bin=build/windows/bin
run() { env HOLMVIK_WINEPREFIX="$PWD/build/windows/wineprefix" cmake/wine-run.sh "$@"; }
peak() { /usr/bin/time -f "peak resident memory %M KiB" env HOLMVIK_WINEPREFIX="$PWD/build/windows/wineprefix" \
  cmake/wine-run.sh "$bin/rkscan.exe" --registry-all --no-hooks 2>&1 >/dev/null | grep 'peak resident'; }
trap 'run "$bin/registry_bench.exe" remove >/dev/null 2>&1 || true' EXIT
echo "== the prefix's registry"
run "$bin/registry_bench.exe" run "$rounds"
peak
echo "== with $keys keys more"
run "$bin/registry_bench.exe" generate "$keys"
run "$bin/registry_bench.exe" run "$rounds"
peak
