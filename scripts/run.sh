#!/usr/bin/env bash
# The main job: builds the Windows DLL and runs a host program against it under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$(nproc)" --target hello_host
export HOLMVIK_DRIVES="$PWD/build/windows/drives"
trap 'WINEPREFIX="$PWD/build/windows/wineprefix" /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
env HOLMVIK_WINEPREFIX="$PWD/build/windows/wineprefix" cmake/wine-run.sh build/windows/bin/hello_host.exe "$@"
