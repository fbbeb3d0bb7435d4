#!/usr/bin/env bash
# Builds and tests everything: the Windows DLL (tests under Wine) and the two sanitizer
# builds on Linux. Fails if any build or test fails; leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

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
exit $status
