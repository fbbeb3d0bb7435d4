#!/usr/bin/env bash
# NTFS test volumes for the cross-view tests under Wine, mounted through ntfs-3g (FUSE):
#   V:  a plain volume holding a copy of the prefix's C:\windows; tests add their own trees.
#   W:  a volume whose file system hides: mounted with hide_hid_files, after the entries of
#       a few trees whose names begin with cvhide_ were given the NTFS hidden attribute.
# For each, dosdevices "x:" points at the mount (the ordinary view) and "x::" at the image,
# so that \\.\X: reads the volume raw.
#
#   ntfs_volumes.sh setup|cleanup WORK_DIR WINEPREFIX WINE_RUN
#
# setup first undoes whatever an earlier run left behind. Without FUSE or ntfs-3g it makes
# nothing and says so; the tests then skip, or, where skips are failures (CI or
# HOLMVIK_REQUIRE_ALL set), setup fails.
set -euo pipefail
action=$1 work=$2 prefix=$3 wine_run=$4
volumes=(v w)

unmount_all() {
  for letter in "${volumes[@]}"; do
    rm -f "$prefix/dosdevices/${letter}:" "$prefix/dosdevices/${letter}::"
    local mount="$work/$letter"
    if mountpoint -q "$mount" 2>/dev/null; then
      umount "$mount" 2>/dev/null || umount -l "$mount"
    fi
  done
  rm -rf "$work"
}

# The trees of the hiding volume, each like the tests' HiddenTree: the cvhide_ entries are
# the hidden ones.
make_tree() {
  local root=$1
  mkdir -p "$root/sub" "$root/cvhide_dir"
  echo -n visible >"$root/visible.txt"
  echo -n alpha >"$root/cvhide_a.txt"
  echo -n plain >"$root/sub/plain.dat"
  echo -n bravo >"$root/sub/cvhide_b.dat"
  echo -n plain >"$root/cvhide_dir/plain.txt"
  echo -n inner >"$root/cvhide_dir/cvhide_inner.txt"
}

set_hidden() {
  python3 - "$@" <<'EOF'
import os, struct, sys
for path in sys.argv[1:]:
    (word,) = struct.unpack(">I", os.getxattr(path, "system.ntfs_attrib_be"))
    os.setxattr(path, "system.ntfs_attrib_be", struct.pack(">I", word | 0x2))
EOF
}

case "$action" in
cleanup)
  unmount_all
  ;;
setup)
  unmount_all
  if [ ! -e /dev/fuse ] || ! command -v ntfs-3g >/dev/null || ! command -v mkntfs >/dev/null; then
    echo "no NTFS test volumes: FUSE or ntfs-3g is missing"
    for required in "${HOLMVIK_REQUIRE_ALL:-}" "${CI:-}"; do
      case "$required" in "" | 0 | false) ;; *) exit 1 ;; esac
    done
    exit 0
  fi
  # The prefix must exist before its dosdevices can take links.
  [ -d "$prefix/dosdevices" ] || "$wine_run" cmd.exe /c exit </dev/null >/dev/null 2>&1
  mkdir -p "$work"
  trap 'status=$?; [ $status -eq 0 ] || unmount_all; exit $status' EXIT
  for letter in "${volumes[@]}"; do
    truncate -s 2G "$work/$letter.img"
    mkntfs -F -q -f "$work/$letter.img" >/dev/null 2>&1
    mkdir -p "$work/$letter"
    ntfs-3g "$work/$letter.img" "$work/$letter"
  done
  cp -r "$prefix/drive_c/windows" "$work/v/windows"
  for tree in engine scan rename rkscan native; do
    make_tree "$work/w/fshide/$tree"
    set_hidden "$work/w/fshide/$tree/cvhide_a.txt" "$work/w/fshide/$tree/sub/cvhide_b.dat" \
      "$work/w/fshide/$tree/cvhide_dir" "$work/w/fshide/$tree/cvhide_dir/cvhide_inner.txt"
  done
  umount "$work/w"
  ntfs-3g -o hide_hid_files "$work/w.img" "$work/w"
  for letter in "${volumes[@]}"; do
    echo "$letter" >"$work/$letter/holmvik-volume.txt"
    ln -sfn "$work/$letter" "$prefix/dosdevices/${letter}:"
    ln -sfn "$work/$letter.img" "$prefix/dosdevices/${letter}::"
  done
  echo "NTFS test volumes ready: V: (plain) and W: (hiding)"
  ;;
*)
  echo "usage: $0 setup|cleanup WORK_DIR WINEPREFIX WINE_RUN" >&2
  exit 2
  ;;
esac
