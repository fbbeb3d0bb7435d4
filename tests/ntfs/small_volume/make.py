#!/usr/bin/env python3
"""Makes the small NTFS volume the reader's image tests read without FUSE.

    tests/ntfs/small_volume/make.py [OUTDIR] [--keep-image]

Needs root, FUSE, mkntfs and ntfs-3g. Makes a 4 MiB volume with mkntfs, fills it through an
ntfs-3g mount (long names with short names, hidden entries, subfolders, a hard link, names
that differ only in case, a junction, a folder whose index needs blocks), then writes to
OUTDIR (default: this script's folder)
  volume.tar.xz  the image as small_volume.img, packed (a delta filter suits $UpCase);
  listing.txt    every entry as the mount shows it, one a line, sorted by path:
                 path, MFT record, attribute word, short name, reparse tag (hex; - for none).
The image differs from run to run (times, serial number); the listing does not.
"""
import lzma
import os
import subprocess
import sys
import tarfile
import tempfile
import time

IMAGE = "small_volume.img"
VOLUME_BYTES = 4 << 20


def attributes(path):
    return int.from_bytes(os.getxattr(path, "system.ntfs_attrib_be", follow_symlinks=False), "big")


def set_attributes(path, value):
    os.setxattr(path, "system.ntfs_attrib_be", value.to_bytes(4, "big"), follow_symlinks=False)


def junction(path, target):
    """A folder made a mount point naming `target` (a Windows path)."""
    os.mkdir(path)
    substitute, printed = ("\\??\\" + target).encode("utf-16-le"), target.encode("utf-16-le")
    body = (b"\0\0" + len(substitute).to_bytes(2, "little") + (len(substitute) + 2).to_bytes(2, "little")
            + len(printed).to_bytes(2, "little") + substitute + b"\0\0" + printed + b"\0\0")
    data = (0xA0000003).to_bytes(4, "little") + len(body).to_bytes(2, "little") + b"\0\0" + body
    os.setxattr(path, "system.ntfs_reparse_data", data)


def fill(root):
    def file(rel, text="x"):
        with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
            f.write(text)

    def folder(rel):
        os.mkdir(os.path.join(root, rel))

    def short(rel, name):
        os.setxattr(os.path.join(root, rel), "system.ntfs_dos_name", name.encode("ascii"))

    folder("A Folder With A Long Name")
    short("A Folder With A Long Name", "A_FO~RMO")
    file("A Folder With A Long Name/inside.txt")
    file("LongFileName.document")
    short("LongFileName.document", "LONGFI~1.DOC")
    file("hidden.sys")
    set_attributes(os.path.join(root, "hidden.sys"), 0x26)  # hidden, system, archive
    folder("sub")
    folder("sub/deeper")
    file("sub/deeper/leaf.txt", "leaf")
    os.link(os.path.join(root, "sub/deeper/leaf.txt"), os.path.join(root, "sub/leaf-link.txt"))
    folder("sub/Hidden Folder")
    set_attributes(os.path.join(root, "sub/Hidden Folder"), 0x12)  # hidden folder
    file("sub/Hidden Folder/secret.txt")
    folder("case")
    file("case/readme")
    file("case/README")
    folder("unicode")
    file("unicode/café")
    file("unicode/日本語のファイル")
    junction(os.path.join(root, "junction"), "C:\\elsewhere")
    # Long names, so that most bytes of its index blocks are names, the ends of sectors too.
    folder("many")
    for i in range(200):
        file("many/entry %03d of a folder whose index needs several blocks" % i, "")


def listing(root):
    lines = []
    for parent, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(parent, name)
            try:
                short = os.getxattr(path, "system.ntfs_dos_name", follow_symlinks=False).decode("ascii")
            except OSError:
                short = "-"
            try:
                data = os.getxattr(path, "system.ntfs_reparse_data", follow_symlinks=False)
                tag = "%08x" % int.from_bytes(data[:4], "little")
            except OSError:
                tag = "-"
            rel = os.path.relpath(path, root)
            lines.append("%s\t%d\t%08x\t%s\t%s" % (rel, os.lstat(path).st_ino, attributes(path), short, tag))
    return sorted(lines)


def mounted(dir):
    with open("/proc/mounts", encoding="utf-8") as mounts:
        return any(line.split()[1] == dir for line in mounts)


def main():
    args = [a for a in sys.argv[1:] if a != "--keep-image"]
    out = os.path.abspath(args[0] if args else os.path.dirname(os.path.abspath(__file__)))
    os.makedirs(out, exist_ok=True)
    # Inside a given OUTDIR (a test's scratch folder, whose cleanup unmounts what a killed run
    # left mounted); in the system's temporary folder when writing beside this script.
    with tempfile.TemporaryDirectory(prefix="work-", dir=out if args else None) as work:
        image, mount = os.path.join(work, IMAGE), os.path.join(work, "mnt")
        with open(image, "wb") as f:
            f.truncate(VOLUME_BYTES)
        subprocess.run(["mkntfs", "-F", "-q", "-f", "-T", image], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        os.mkdir(mount)
        # no_detach: the driver stays our child, so its exit says the image is written whole.
        driver = subprocess.Popen(["ntfs-3g", "-o", "no_detach", image, mount], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while not mounted(mount):
                if driver.poll() is not None or time.monotonic() > deadline:
                    sys.exit("ntfs-3g could not mount the volume")
                time.sleep(0.01)
            fill(mount)
            lines = listing(mount)
        finally:
            if mounted(mount) and subprocess.run(["umount", mount]).returncode != 0:
                subprocess.run(["umount", "-l", mount])
            code = driver.wait()
        if code != 0:
            sys.exit("ntfs-3g did not exit cleanly")
        with open(os.path.join(out, "listing.txt"), "w", encoding="utf-8", newline="\n") as f:
            f.write("# path\trecord\tattributes\tshort name\treparse tag (made by make.py from the ntfs-3g mount)\n")
            f.write("".join(line + "\n" for line in lines))
        info = tarfile.TarInfo(IMAGE)
        info.size, info.mode = VOLUME_BYTES, 0o644
        filters = [{"id": lzma.FILTER_DELTA, "dist": 2}, {"id": lzma.FILTER_LZMA2, "preset": 9 | lzma.PRESET_EXTREME}]
        with lzma.open(os.path.join(out, "volume.tar.xz"), "wb", format=lzma.FORMAT_XZ, filters=filters) as packed:
            with tarfile.open(fileobj=packed, mode="w", format=tarfile.USTAR_FORMAT) as tar, open(image, "rb") as f:
                tar.addfile(info, f)
        if "--keep-image" in sys.argv[1:]:
            os.replace(image, os.path.join(out, IMAGE))


if __name__ == "__main__":
    main()
