#!/usr/bin/env bash
# The main job: builds holmvik.dll, rkscan.exe and the engines for Windows, and runs rkscan
# under Wine twice:
#  1. with the reference engine (real cross-view detection) over a demonstration folder while
#     the demonstration hider, injected into rkscan as user-mode rootkits inject themselves,
#     hides a file, a folder and a process from the ordinary Windows view;
#  2. with the fixture engine scripted (scripts/demo/scenario.txt) to report a few hidden
#     entries and a hidden process, with progress and JSON output.
# Each run also scans rkscan's own process for hooks; in the first one that finds the hider's
# redirected imports, and a hook scan alone with the in-place hider injected finds its patches.
# With arguments, runs rkscan (fixture engine) with those instead: scripts/run.sh --help
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$(nproc)" --target rkscan morvex_fixture morvex_crossview crossview_runtime \
  crossview_hider crossview_inline_hider crossview_launcher crossview_sleeper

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

# Part 1: real detection. The hider hides every name that begins with "zzsecret".
crossview="$build/bin/crossview"
cp "$build/bin/rkscan.exe" "$crossview/rkscan.exe"
cp "$crossview/crossview_sleeper.exe" "$crossview/zzsecret_agent.exe"
rm -rf "$drive/realdemo"
mkdir -p "$drive/realdemo/Documents" "$drive/realdemo/zzsecret_stash"
echo "report" >"$drive/realdemo/Documents/report.txt"
echo "keylog" >"$drive/realdemo/Documents/zzsecret_keys.log"
echo "payload" >"$drive/realdemo/zzsecret_stash/payload.bin"
cmake/wine-run.sh "$crossview/zzsecret_agent.exe" </dev/null >/dev/null 2>&1 &
sleep 2
echo '== reference engine, hider active: cvlaunch cvhider.dll zzsecret rkscan.exe T:\realdemo'
real=0
cmake/wine-run.sh "$crossview/cvlaunch.exe" "$crossview/cvhider.dll" zzsecret "$crossview/rkscan.exe" 'T:\realdemo' ||
  real=$?
echo "(exit status $real: 0 nothing hidden, 1 hidden objects found, 2 error)"
echo
echo '== reference engine, no hider: rkscan.exe -f T:\realdemo'
cmake/wine-run.sh "$crossview/rkscan.exe" -f 'T:\realdemo' || true
echo
echo '== hook scan alone, in-place hider active: cvlaunch cvinline.dll zzsecret rkscan.exe --hooks'
hooks=0
cmake/wine-run.sh "$crossview/cvlaunch.exe" "$crossview/cvinline.dll" zzsecret "$crossview/rkscan.exe" --hooks || hooks=$?
echo "(exit status $hooks: 0 no hooks, 1 hooks found, 2 error)"
echo

echo '== fixture engine: rkscan --count-folders --progress T:\demo'
status=0
rkscan --count-folders --progress 'T:\demo' || status=$?
echo "(exit status $status: 0 nothing hidden, 1 hidden objects found, 2 error)"
echo
echo '== the same scan as JSON: rkscan --json T:\demo'
rkscan --json 'T:\demo' || true
# Hidden objects or hooks found (1) is the expected outcome of every demonstration.
[ "$status" -eq 1 ] && [ "$real" -eq 1 ] && [ "$hooks" -eq 1 ]
