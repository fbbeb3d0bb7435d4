#!/usr/bin/env bash
# The benchmark on an NTFS volume read raw, whose file system hides some of the tree:
#   tests/crossview/benchmark_volume.sh [FOLDERS FILES ROUNDS [MODE [BIN...]]]
#   (default 20000 200000 3 both)
# Builds nothing: run after `cmake --build --preset windows`. Makes a volume image in the
# build tree, fills it from Linux (every 1000th file and every 500th folder hidden), mounts
# it with hide_hid_files as drive B: (raw: \\.\B:), runs crossview_benchmark.exe on it and
# unmounts on every path. MODE "scan" times the plain walk and the raw-view scan only.
# Given folders BIN... (each a copy of bin/crossview-test/ from some build), the one volume
# serves them all: one round each, in turn, ROUNDS times, so that the machine's load falls on
# every build alike; each run's figures, then each folder's median ratio.
set -euo pipefail
cd "$(dirname "$0")/../.."
folders=${1:-20000} files=${2:-200000} rounds=${3:-3} mode=${4:-both}
shift $(($# < 4 ? $# : 4))
bins=()
for bin in "$@"; do
  [ -f "$bin/crossview_benchmark.exe" ] || { echo "no crossview_benchmark.exe in $bin" >&2; exit 2; }
  bins+=("$(realpath "$bin")")
done
build="$PWD/build/windows"
work="$build/bench-volume"
export HOLMVIK_WINEPREFIX="$build/wineprefix"
links=("$HOLMVIK_WINEPREFIX/dosdevices/b:" "$HOLMVIK_WINEPREFIX/dosdevices/b::")
cleanup() {
  rm -f "${links[@]}"
  if mountpoint -q "$work/mnt" 2>/dev/null; then umount "$work/mnt" 2>/dev/null || umount -l "$work/mnt"; fi
  rm -rf "$work"
}
trap cleanup EXIT
cleanup
mkdir -p "$work/mnt"
truncate -s 8G "$work/volume.img"
mkntfs -F -q -f "$work/volume.img" >/dev/null 2>&1
ntfs-3g "$work/volume.img" "$work/mnt"
python3 - "$work/mnt/tree" "$folders" "$files" <<'PY'
import os, struct, sys
root, folders, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def hide(path):
    (word,) = struct.unpack(">I", os.getxattr(path, "system.ntfs_attrib_be"))
    os.setxattr(path, "system.ntfs_attrib_be", struct.pack(">I", word | 0x2))
all_ = [root]
os.mkdir(root)
nxt = 0
while len(all_) < folders + 1:
    for i in range(10):
        if len(all_) >= folders + 1: break
        path = os.path.join(all_[nxt], "folder%d" % i)
        os.mkdir(path)
        all_.append(path)
    nxt += 1
hidden_folders = 0
for n, path in enumerate(all_[1:], 1):
    if n % 500 == 0:
        hide(path); hidden_folders += 1
hidden_files = 0
for f in range(files):
    path = os.path.join(all_[f % len(all_)], "file%d.dat" % f)
    open(path, "w").close()
    if f % 1000 == 999:
        hide(path); hidden_files += 1
print("tree: %d folders, %d files; hidden by the file system: %d folders, %d files" %
      (folders, files, hidden_folders, hidden_files))
PY
umount "$work/mnt"
ntfs-3g -o hide_hid_files "$work/volume.img" "$work/mnt"
ln -sfn "$work/mnt" "${links[0]}"
ln -sfn "$work/volume.img" "${links[1]}"
if [ ${#bins[@]} -eq 0 ]; then
  cmake/wine-run.sh "$build/bin/crossview-test/crossview_benchmark.exe" 'B:\tree' "$mode" "$rounds"
  exit
fi
for round in $(seq "$rounds"); do
  for bin in "${bins[@]}"; do
    echo "== round $round: $bin ($(uptime | sed 's/.*load/load/'))"
    cmake/wine-run.sh "$bin/crossview_benchmark.exe" 'B:\tree' "$mode" 1 | tee -a "$work/$(echo "$bin" | md5sum | cut -c1-8).out"
  done
done
# As within one run: the median scan over the median walk.
for bin in "${bins[@]}"; do
  awk -v bin="$bin" '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    /^plain walk:/ { walk[++w] = $4 }
    /^scan:/ { scan[++s] = $3 }
    /^ratio scan\/walk:/ { ratios = ratios " " $3 }
    END { printf "%s: walk median %.3f s, scan median %.3f s, ratio scan/walk %.2f (each run:%s)\n",
                 bin, median(walk, w), median(scan, s), median(scan, s) / median(walk, w), ratios }
  ' "$work/$(echo "$bin" | md5sum | cut -c1-8).out"
done
