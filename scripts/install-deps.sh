#!/usr/bin/env bash
# Installs the build and test tools on Debian 12 when they are missing.
set -euo pipefail
# clang-14 and libclang-rt-14-dev (its libFuzzer runtime) build the fuzz targets; ntfs-3g
# (mkntfs and the FUSE driver) makes and mounts the NTFS test volumes; Debian's Python with
# its JSON-schema validator and YAML parser checks rkscan's ECS events and the integrations;
# gdb lets the Wine wrapper record the address space of a start that Wine could not set up.
packages=(cmake g++ g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 googletest libgtest-dev clang-14 libclang-rt-14-dev ntfs-3g
          gdb python3 python3-jsonschema python3-yaml)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  # Without --no-install-recommends Wine pulls in over a hundred media packages.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
