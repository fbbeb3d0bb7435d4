#!/usr/bin/env bash
# NTFS test volumes for the cross-view tests under Wine, mounted through ntfs-3g (FUSE):
#   V:  a plain volume holding a copy of the prefix's C:\windows; tests add their own trees.
#   W:  a volume whose file system hides: mounted with hide_hid_files, after the entries of
#       a few trees whose names begin with cvhide_ were given the NTFS hidden attribute.
#   J:  a volume whose disk lags its file system, as a live Windows volume's does while the
#       cache is not yet written: \\.\J: reads a copy of the image taken before the changes
#       made through the mount since, with a few index names in the copy crafted to hold
#       characters no Windows name may hold.
# For each, dosdevices "x:" points at the mount (the ordinary view) and "x::" at the image
# (for J: its stale copy), so that \\.\X: reads the volume raw.
#
#   ntfs_volumes.sh setup|cleanup WORK_DIR WINEPREFIX WINE_RUN
#
# setup first undoes whatever an earlier run left behind. Without FUSE or ntfs-3g it makes
# nothing and says so; the tests then skip, or, where skips are failures (CI or
# HOLMVIK_REQUIRE_ALL set), setup fails.
set -euo pipefail
action=$1 work=$2 prefix=$3 wine_run=$4
volumes=(v w j)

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

# The stale volume's tree, before the copy of its image is taken.
fill_stale() {
  local root=$1
  echo -n root >"$root/cvhide_root.txt"
  mkdir -p "$root/stale/case" "$root/stale/gone" "$root/stale/replaced" "$root/stale/moved/sw" "$root/stale/moved/empty" \
    "$root/stale/hostile/cvhide_s" "$root/stale/steer/keep" "$root/short/A Folder With A Long Name"
  for name in Renamed.TXT Again.txt keep.txt; do echo -n x >"$root/stale/case/$name"; done
  echo -n x >"$root/stale/gone/gone.txt"
  echo -n x >"$root/stale/gone/keep.txt"
  echo -n old >"$root/stale/replaced/cvhide_replaced.txt"
  echo -n kept >"$root/stale/replaced/cvhide_kept.txt"
  echo -n x >"$root/stale/moved/sw/old.txt"
  echo -n target >"$root/stale/hostile/cvhide_s/target.txt"
  for name in cvhide_sXtarget.txt cvhide_cXname cvhide_nXname cvhide_fXname visible.txt; do
    echo -n x >"$root/stale/hostile/$name"
  done
  echo -n target >"$root/stale/steer/keep/target.txt"
  echo -n x >"$root/stale/steer/keepXtarget.txt"
  echo -n short >"$root/short/A Folder With A Long Name/cvhide_short.txt"
  # The short name Wine makes up for the folder, so that both mean the same folder.
  python3 -c 'import os, sys; os.setxattr(sys.argv[1], "system.ntfs_dos_name", b"A_FO~RMO")' \
    "$root/short/A Folder With A Long Name"
}

# What changes through the mount once the copy is taken: the disk (the copy) lags these.
change_stale() {
  local root=$1
  mv "$root/stale/case/Renamed.TXT" "$root/stale/case/renamed.txt"
  rm "$root/stale/case/Again.txt"
  echo -n y >"$root/stale/case/AGAIN.txt"
  rm "$root/stale/gone/gone.txt"
  # A new record under the old name: made first, so that it cannot take the old one's place.
  echo -n new >"$root/stale/replaced/replacement.tmp"
  rm "$root/stale/replaced/cvhide_replaced.txt"
  mv "$root/stale/replaced/replacement.tmp" "$root/stale/replaced/cvhide_replaced.txt"
  mv "$root/stale/moved/sw" "$root/stale/moved/sw_old"
  mkdir "$root/stale/moved/sw"
  echo -n new >"$root/stale/moved/sw/cvhide_new.txt"
  echo -n x >"$root/stale/moved/sw/visible.txt"
  # Its old folder held nothing: the disk shows no name the file system lacks.
  mv "$root/stale/moved/empty" "$root/stale/moved/empty_old"
  mkdir "$root/stale/moved/empty"
  echo -n new >"$root/stale/moved/empty/cvhide_new.txt"
  echo -n x >"$root/stale/moved/empty/visible.txt"
}

# Names in the copy's index (and records) with their X replaced: a backslash, a colon, NUL
# and a slash. Each must be found at least once.
craft_names() {
  python3 - "$1" <<'PY'
import mmap, sys
with open(sys.argv[1], "r+b") as f, mmap.mmap(f.fileno(), 0) as image:
    for name, unit in (("cvhide_sXtarget.txt", "\\"), ("cvhide_cXname", ":"), ("cvhide_nXname", "\0"),
                       ("cvhide_fXname", "/"), ("keepXtarget.txt", "\\")):
        needle = name.encode("utf-16-le")
        at = image.find(needle)
        if at < 0:
            sys.exit("no " + name + " in the image")
        while at >= 0:
            x = at + 2 * name.index("X")
            image[x:x + 2] = unit.encode("utf-16-le")
            at = image.find(needle, at + 1)
PY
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
    size=2G
    [ "$letter" = j ] && size=64M
    truncate -s "$size" "$work/$letter.img"
    mkntfs -F -q -f "$work/$letter.img" >/dev/null 2>&1
    mkdir -p "$work/$letter"
    ntfs-3g "$work/$letter.img" "$work/$letter"
  done
  # The stale volume: filled, unmounted so that the image is complete, copied, mounted
  # again and changed.
  fill_stale "$work/j"
  umount "$work/j"
  cp --sparse=always "$work/j.img" "$work/j-stale.img"
  craft_names "$work/j-stale.img"
  ntfs-3g "$work/j.img" "$work/j"
  change_stale "$work/j"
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
    raw="$work/$letter.img"
    [ "$letter" = j ] && raw="$work/j-stale.img"
    ln -sfn "$raw" "$prefix/dosdevices/${letter}::"
  done
  echo "NTFS test volumes ready: V: (plain), W: (hiding) and J: (its disk stale)"
  ;;
*)
  echo "usage: $0 setup|cleanup WORK_DIR WINEPREFIX WINE_RUN" >&2
  exit 2
  ;;
esac
