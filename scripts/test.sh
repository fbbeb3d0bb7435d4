#!/usr/bin/env bash
# Builds and tests everything: the Windows DLL (tests under Wine), the two sanitizer builds
# on Linux, and a few seconds of each fuzz target from its seed corpus (HOLMVIK_FUZZ_SECONDS,
# default 5). Fails if any build, test or fuzz run fails; leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# Where FUSE and root are there (ntfs-3g comes with the tools), every volume, NTFS and link
# test can run, so none may skip; CI makes the same demand anywhere.
if [ "$(id -u)" -eq 0 ] && [ -c /dev/fuse ]; then
  export HOLMVIK_REQUIRE_ALL=1
fi
if [ -n "${HOLMVIK_REQUIRE_ALL:-}${CI:-}" ]; then
  echo "== volume, NTFS and link tests may not skip in this run"
fi

presets=(windows linux-asan linux-tsan)
jobs=${HOLMVIK_JOBS:-$(nproc)}
stop_wine() {
  if [ -d build/windows/wineprefix ]; then
    WINEPREFIX="$PWD/build/windows/wineprefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
    WINEPREFIX="$PWD/build/windows/wineprefix" /usr/lib/wine/wineserver -w 2>/dev/null || true
  fi
}
trap stop_wine EXIT

for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
status=0
for preset in "${presets[@]}"; do
  echo "== tests: $preset"
  run=()
  # ThreadSanitizer needs a 28-bit mmap randomisation; turn it off on kernels with more.
  if [ "$preset" = linux-tsan ] && [ "$(sysctl -n vm.mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
    run=(setarch "$(uname -m)" -R)
  fi
  "${run[@]}" ctest --preset "$preset" -j"$jobs" --timeout 300 || status=1
done

echo "== fuzz: linux-fuzz"
cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz -j"$jobs"
fuzz_seconds=${HOLMVIK_FUZZ_SECONDS:-5}
for corpus in tests/fuzz/corpus/*/; do
  fuzzer=$(basename "$corpus")
  # New inputs go to a scratch copy; the committed seeds stay as they are.
  work=$(mktemp -d)
  cp "$corpus"* "$work"/
  if ! build/linux-fuzz/bin/"$fuzzer" -max_total_time="$fuzz_seconds" -timeout=120 \
      -artifact_prefix="build/linux-fuzz/$fuzzer-" "$work" >"build/linux-fuzz/$fuzzer.log" 2>&1; then
    echo "$fuzzer failed; see build/linux-fuzz/$fuzzer.log"
    tail -n 40 "build/linux-fuzz/$fuzzer.log"
    status=1
  else
    grep -E '^Done [0-9]+ runs' "build/linux-fuzz/$fuzzer.log" | sed "s/^/$fuzzer: /" || true
  fi
  rm -rf "$work"
done
exit $status
