#!/usr/bin/env bash
# The main job: builds holmvik.dll, rkscan.exe and the fixture engine for Windows, and runs
# rkscan under Wine on a demonstration folder, with the fixture engine scripted
# (scripts/demo/scenario.txt) to report a few hidden entries and a hidden process.
# With arguments, runs rkscan with those instead: scripts/run.sh --help
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$(nproc)" --target rkscan morvex_fixture

build="$PWD/build/windows"
drive="$build/drives/t"   # T: under Wine (cmake/wine-run.sh maps the folders of HOLMVIK_DRIVES)
export HOLMVIK_DRIVES="$build/drives"
export HOLMVIK_WINEPREFIX="$build/wineprefix"
trap 'WINEPREFIX="$HOLMVIK_WINEPREFIX" /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT

# The demonstration tree: what Windows lists. The engine reports more (the scenario).
rm -rf "$drive/demo"
for folder in Windows/System32/drivers Windows/System32/config Windows/Temp ProgramData/Updater \
              Users/Public/Documents Users/Public/Pictures; do
  mkdir -p "$drive/demo/$folder"
done
echo "driver" >"$drive/demo/Windows/System32/drivers/disk.sys"
echo "settings" >"$drive/demo/Windows/System32/config/system"
echo "updater" >"$drive/demo/ProgramData/Updater/update.exe"
echo "letter" >"$drive/demo/Users/Public/Documents/letter.txt"
cp scripts/demo/scenario.txt "$drive/demo.scenario"
export HOLMVIK_FIXTURE_SCENARIO='T:\demo.scenario'

rkscan() { cmake/wine-run.sh "$build/bin/rkscan.exe" "$@"; }

if [ $# -gt 0 ]; then
  rkscan "$@"
  exit
fi

echo '== rkscan --count-folders --progress T:\demo'
status=0
rkscan --count-folders --progress 'T:\demo' || status=$?
echo "(exit status $status: 0 nothing hidden, 1 hidden objects found, 2 error)"
echo
echo '== the same scan as JSON: rkscan --json T:\demo'
rkscan --json 'T:\demo' || true
# Hidden objects found (1) is the expected outcome of the demonstration.
[ "$status" -eq 1 ]
