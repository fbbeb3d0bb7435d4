#!/usr/bin/env bash
# The main job: builds holmvik.dll, rkscan.exe and the engines for Windows, and runs rkscan
# under Wine twice:
#  1. with the reference engine (real cross-view detection) over a demonstration folder while
#     the demonstration hider, injected into rkscan as user-mode rootkits inject themselves,
#     hides a file, a folder and a process from the ordinary Windows view;
#  2. with the reference engine over an NTFS volume whose file system itself hides a driver,
#     a folder and a document (ntfs-3g's hide_hid_files, the kernel-mode class): found through
#     the volume read raw, and nothing found once the raw view is unavailable;
#  3. with the fixture engine scripted (scripts/demo/scenario.txt) to report a few hidden
#     entries and a hidden process, with progress, JSON output and ECS events.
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
# The file-system demonstration's volume: U: lists the mount, \\.\U: reads the image raw.
fsdemo="$build/fsdemo"
fslinks=("$HOLMVIK_WINEPREFIX/dosdevices/u:" "$HOLMVIK_WINEPREFIX/dosdevices/u::")
fsdemo_cleanup() {
  rm -f "${fslinks[@]}"
  if mountpoint -q "$fsdemo/mnt" 2>/dev/null; then umount "$fsdemo/mnt" 2>/dev/null || umount -l "$fsdemo/mnt"; fi
  rm -rf "$fsdemo"
}
trap 'fsdemo_cleanup; WINEPREFIX="$HOLMVIK_WINEPREFIX" /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT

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
# The shipped engine scans; the hiders and the process to hide are test fixtures.
crossview="$build/bin/crossview"
fixtures="$build/bin/crossview-test"
cp "$build/bin/rkscan.exe" "$crossview/rkscan.exe"
cp "$fixtures/crossview_sleeper.exe" "$crossview/zzsecret_agent.exe"
rm -rf "$drive/realdemo"
mkdir -p "$drive/realdemo/Documents" "$drive/realdemo/zzsecret_stash"
echo "report" >"$drive/realdemo/Documents/report.txt"
echo "keylog" >"$drive/realdemo/Documents/zzsecret_keys.log"
echo "payload" >"$drive/realdemo/zzsecret_stash/payload.bin"
cmake/wine-run.sh "$crossview/zzsecret_agent.exe" </dev/null >/dev/null 2>&1 &
sleep 2
echo '== reference engine, hider active: cvlaunch cvhider.dll zzsecret rkscan.exe T:\realdemo'
real=0
cmake/wine-run.sh "$fixtures/cvlaunch.exe" "$fixtures/cvhider.dll" zzsecret "$crossview/rkscan.exe" 'T:\realdemo' ||
  real=$?
echo "(exit status $real: 0 nothing hidden, 1 hidden objects found, 2 error)"
echo
echo '== reference engine, no hider: rkscan.exe -f T:\realdemo'
cmake/wine-run.sh "$crossview/rkscan.exe" -f 'T:\realdemo' || true
echo
echo '== hook scan alone, in-place hider active: cvlaunch cvinline.dll zzsecret rkscan.exe --hooks'
hooks=0
cmake/wine-run.sh "$fixtures/cvlaunch.exe" "$fixtures/cvinline.dll" zzsecret "$crossview/rkscan.exe" --hooks || hooks=$?
echo "(exit status $hooks: 0 no hooks, 1 hooks found, 2 error)"
echo

# Part 2: the file system hides. The volume is filled from Linux, the hidden attribute set on
# three entries, and the volume mounted again with hide_hid_files.
fs=0
fsraw=0
fsdemo_cleanup
if [ -e /dev/fuse ] && command -v ntfs-3g >/dev/null && command -v mkntfs >/dev/null; then
  mkdir -p "$fsdemo/mnt"
  truncate -s 256M "$fsdemo/volume.img"
  mkntfs -F -q -f "$fsdemo/volume.img" >/dev/null 2>&1
  ntfs-3g "$fsdemo/volume.img" "$fsdemo/mnt"
  m="$fsdemo/mnt"
  mkdir -p "$m/Windows/System32/drivers" "$m/ProgramData/zzcache" "$m/Users/Public/Documents"
  echo "driver" >"$m/Windows/System32/drivers/disk.sys"
  echo "rootkit" >"$m/Windows/System32/drivers/zzroot.sys"
  echo "payload" >"$m/ProgramData/zzcache/payload.bin"
  echo "letter" >"$m/Users/Public/Documents/letter.txt"
  echo "stolen" >"$m/Users/Public/Documents/passwords.xlsx"
  python3 - "$m/Windows/System32/drivers/zzroot.sys" "$m/ProgramData/zzcache" \
      "$m/Users/Public/Documents/passwords.xlsx" <<'PY'
import os, struct, sys
for path in sys.argv[1:]:
    (word,) = struct.unpack(">I", os.getxattr(path, "system.ntfs_attrib_be"))
    os.setxattr(path, "system.ntfs_attrib_be", struct.pack(">I", word | 0x2))
PY
  umount "$m"
  ntfs-3g -o hide_hid_files "$fsdemo/volume.img" "$m"
  ln -sfn "$m" "${fslinks[0]}"
  ln -sfn "$fsdemo/volume.img" "${fslinks[1]}"
  echo '== reference engine, the file system hides: rkscan.exe -f U:\   (dir U:\ /s shows:)'
  cmake/wine-run.sh cmd.exe /c dir /s /b 'U:\' | tr -d '\r' | sed 's/^/    /'
  cmake/wine-run.sh "$crossview/rkscan.exe" -f 'U:\' || fs=$?
  echo "(exit status $fs: 0 nothing hidden, 1 hidden objects found, 2 error)"
  echo
  # Without the raw link \\.\U: cannot be opened: the engine compares the ordinary view with
  # ntdll's, both of which come from the hiding file system.
  rm -f "${fslinks[1]}"
  echo '== the same scan with the raw view unavailable: rkscan.exe -f U:\'
  cmake/wine-run.sh "$crossview/rkscan.exe" -f 'U:\' || fsraw=$?
  echo "(exit status $fsraw)"
  echo
  fsdemo_cleanup
else
  echo '== (file-system demonstration skipped: FUSE or ntfs-3g is missing)'
  fs=1
fi

echo '== fixture engine: rkscan --count-folders --progress T:\demo'
status=0
rkscan --count-folders --progress 'T:\demo' || status=$?
echo "(exit status $status: 0 nothing hidden, 1 hidden objects found, 2 error)"
echo
echo '== the same scan as JSON: rkscan --json T:\demo'
rkscan --json 'T:\demo' || true
echo
echo '== the same scan as ECS events, one a line, for a SIEM: rkscan --format ecs --no-hooks T:\demo'
rkscan --format ecs --no-hooks 'T:\demo' || true
# Hidden objects or hooks found (1) is the expected outcome of every demonstration, nothing (0)
# that of the scan without the raw view.
[ "$status" -eq 1 ] && [ "$real" -eq 1 ] && [ "$hooks" -eq 1 ] && [ "$fs" -eq 1 ] && [ "$fsraw" -eq 0 ]
