#!/usr/bin/env bash
# Remakes the seeds of the fuzz target fuzz_ntfs: small volumes made by mkntfs and filled
# through an ntfs-3g mount, reduced to the sectors the reader reads (ntfs_bench --seed).
# Needs root, FUSE, ntfs-3g, python3 and a built ntfs_bench. Usage: make_seeds.sh NTFS_BENCH
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=$(realpath "$1")
out=$PWD/tests/fuzz/corpus/fuzz_ntfs
work=$(mktemp -d)
driver=""
cleanup() {
  if mountpoint -q "$work/mnt"; then umount "$work/mnt" || umount -l "$work/mnt"; fi
  if [ -n "$driver" ]; then wait "$driver" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$out" "$work/mnt"

make_seed() {  # name size fill-function
  local image=$work/$1.img
  truncate -s "$2" "$image"
  mkntfs -F -q -f "$image" >/dev/null 2>&1
  ntfs-3g -o no_detach "$image" "$work/mnt" >/dev/null 2>&1 &
  driver=$!
  for _ in $(seq 300); do mountpoint -q "$work/mnt" && break; sleep 0.1; done
  (cd "$work/mnt" && "$3")
  umount "$work/mnt"
  wait "$driver"
  driver=""
  "$bench" "$image" --seed "$out/$1" >/dev/null
}

empty() { :; }
tree() {
  mkdir -p dir/sub/deeper DIR2 "ünïcödé 日本"
  for i in $(seq 60); do : > "dir/a_longer_file_name_for_index_blocks_$i"; done
  : > dir/sub/deeper/leaf
  ln dir/sub/deeper/leaf dir/sub/hardlink
  python3 -c 'import os; os.setxattr("DIR2", "system.ntfs_attrib_be", bytes([0, 0, 0, 0x16]))'
}
streams() {
  mkdir -p dir/sub
  python3 -c 'import os
for i in range(40): os.setxattr("dir", "user.a_rather_long_stream_name_%d" % i, b"v" * 100)'
  for i in $(seq 30); do : > "dir/file_$i"; done
}

make_seed empty 2M empty
make_seed tree 2M tree
make_seed streams 3M streams
ls -l "$out"
