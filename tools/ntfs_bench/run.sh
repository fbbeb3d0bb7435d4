#!/usr/bin/env bash
# Makes a volume of 20,000 folders and 200,000 files through an ntfs-3g mount (once; kept in
# WORK), then lists every folder through the reader and through the mount. Needs root, FUSE
# and ntfs-3g. Usage: tools/ntfs_bench/run.sh [WORK]   (default build/ntfs-bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$(realpath -m "${1:-build/ntfs-bench}")
image=$work/volume.img
mnt=$work/mnt
mkdir -p "$work" "$mnt"

driver=""
cleanup() {
  if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
  if [ -n "$driver" ]; then wait "$driver" || true; fi
}
trap cleanup EXIT
mount_volume() {
  ntfs-3g -o no_detach "$image" "$mnt" >/dev/null 2>&1 &
  driver=$!
  for _ in $(seq 600); do mountpoint -q "$mnt" && return 0; sleep 0.1; done
  echo "mount failed" >&2
  return 1
}
unmount_volume() {
  umount "$mnt"
  wait "$driver"
  driver=""
}

# An optimised build of the tool, apart from the sanitizer presets.
cmake -S . -B build/ntfs-bench-build -DCMAKE_BUILD_TYPE=Release -DHOLMVIK_BUILD_TESTS=OFF >/dev/null
cmake --build build/ntfs-bench-build --target ntfs_bench -j8 >/dev/null
bench=build/ntfs-bench-build/bin/ntfs_bench

if [ ! -f "$work/complete" ]; then
  rm -f "$image"
  truncate -s 2G "$image"
  mkntfs -F -q -f "$image" >/dev/null 2>&1
  mount_volume
  start=$(date +%s)
  for top in $(seq -w 0 19); do
    mkdir "$mnt/top$top"
    (cd "$mnt/top$top" && seq -w 0 998 | sed 's/^/folder/' | xargs mkdir)
    for folder in "$mnt/top$top"/folder*; do
      (cd "$folder" && touch file0 file1 file2 file3 file4 file5 file6 file7 file8 file9)
    done
  done
  # 20 + 19,980 = 20,000 folders; 199,800 files in them and 200 more at the top.
  for top in $(seq -w 0 19); do (cd "$mnt/top$top" && touch $(seq -f "top_file%g" 0 9)); done
  echo "volume filled in $(( $(date +%s) - start )) s"
  unmount_volume
  touch "$work/complete"
fi

echo "== reader (image in the page cache after a first pass)"
"$bench" "$image" >/dev/null
"$bench" "$image"
echo "== mount"
mount_volume
"$bench" "$image" "$mnt" | grep '^mount'
"$bench" "$image" "$mnt" | grep '^mount'
unmount_volume
