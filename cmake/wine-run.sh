#!/usr/bin/env bash
# Runs a Windows executable under Wine with a private prefix inside the build tree. A launch
# that fails is recorded in wine-failures.log beside the prefix: the command, its exit
# status, how long it ran and what Wine itself printed (its error messages stay on, since a
# process that cannot start prints nothing else).
set -u
here=$(cd "$(dirname "$0")" && pwd)
# Debian's Wine has no preloader: the kernel maps the loader itself at 0x7d000000 and starts
# the brk heap up to 1 GiB above it at random. Now and then (about one start in 5,000) its
# first 132 KiB cover 0x7ffe0000, the page Wine needs for its shared user data, and the
# process dies while Wine sets it up. Without randomization the heap starts right after the
# loader, 48 MiB below that page. The personality is inherited, so every process Wine starts
# for the tests gets the same layout.
no_randomize=$((0x0040000))
randomized=""
personality=$(cat /proc/$$/personality 2>/dev/null) || personality=0
if (((0x$personality & no_randomize) == 0)); then
  # Started again once at most, should the flag not hold after all.
  if [ -z "${holmvik_wine_relaunched:-}" ] && setarch "$(uname -m)" -R true 2>/dev/null; then
    holmvik_wine_relaunched=1 exec setarch "$(uname -m)" -R "$BASH" "$0" "$@"
  fi
  # Refused, as a container's system-call filter may do: the layout stays random.
  [ "$(cat /proc/sys/kernel/randomize_va_space 2>/dev/null)" = 0 ] || randomized=1
fi
unset holmvik_wine_relaunched
: "${HOLMVIK_WINEPREFIX:=${here}/../build/wineprefix}"
export WINEPREFIX="$HOLMVIK_WINEPREFIX"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all,err+all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
unset DISPLAY
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
mkdir -p "$WINEPREFIX"
(
  flock 9
  # A prefix whose first boot failed is not marked ready: the next launch boots it again.
  if [ ! -f "$WINEPREFIX/.holmvik-ready" ]; then
    "$wine" wineboot --init </dev/null >/dev/null 2>&1 && booted=1 || booted=""
    "$wineserver" -w
    [ -z "$booted" ] || touch "$WINEPREFIX/.holmvik-ready"
  fi
  # Scratch drives of the tests: each folder of $HOLMVIK_DRIVES becomes the drive of its name.
  if [ -n "${HOLMVIK_DRIVES:-}" ] && [ -d "$WINEPREFIX/dosdevices" ]; then
    for folder in "$HOLMVIK_DRIVES"/?; do
      [ -d "$folder" ] || continue
      letter=$(basename "$folder")
      link="$WINEPREFIX/dosdevices/${letter}:"
      [ "$(readlink "$link" 2>/dev/null)" = "$folder" ] || ln -sfn "$folder" "$link"
    done
  fi
  # Keep one server and Wine's own services alive between tests, started detached: whoever
  # starts them lends them its output, and ctest would wait for those pipes to close.
  now=$(date +%s)
  last=$(cat "$WINEPREFIX/.holmvik-warm" 2>/dev/null || echo 0)
  if [ $((now - last)) -gt 20 ]; then
    "$wineserver" -p30 </dev/null >/dev/null 2>&1 9>&-
    "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&-
  fi
  echo "$now" > "$WINEPREFIX/.holmvik-warm"
) 9>"$WINEPREFIX/.lock"
# Standard error goes to a file, not through a pipe that a daemon started by this launch
# could keep open; it is passed on once the program has ended.
records="$WINEPREFIX/../wine-stderr"
mkdir -p "$records"
errors="$records/$$.txt"
started=$(date +%s%N)
startup_fault="failed to map the shared user data"
log_failure() {
  (
    flock 9
    {
      echo "== $(date -u +%Y-%m-%dT%H:%M:%S) $1: $2"
      tail -c 8192 "$errors"
      [ -z "${3:-}" ] || cat "$3"
    } >>"$WINEPREFIX/../wine-failures.log"
  ) 9>"$WINEPREFIX/.lock"
}
# The address space of a process that died is gone; with a fixed layout a second start of the
# same command has the same one. It runs under gdb, stopped at Wine's request for the shared
# user data page, and its mappings are recorded; no code of the program runs.
layout_at_fault() {
  local dump="$records/$$.layout"
  if [ -n "$randomized" ]; then
    echo "(layout not reproducible: address randomization is on)" >"$dump"
  elif ! command -v gdb >/dev/null; then
    echo "(layout not recorded: gdb is not installed)" >"$dump"
  else
    echo "-- mappings of a second start, at its request for 0x7ffe0000:" >"$dump"
    timeout 120 gdb -q -nx -batch -ex 'set startup-with-shell off' -ex 'catch syscall mmap' \
      -ex 'condition 1 $rdi == 0x7ffe0000' -ex run -ex 'info proc mappings' -ex kill \
      --args "$wine" "$@" </dev/null 2>&1 | grep -E '^ +0x[0-9a-f]{1,8} |Start Addr|heap|rror' >>"$dump"
  fi
  echo "$dump"
}
# Only where randomization cannot be turned off is Wine's start-up fault launched again, at
# most twice and recorded each time: there each start draws a new layout. With a fixed layout
# the same start fails the same way, so it is recorded with its layout and reported.
dump=""
for attempt in 1 2 3; do
  "$wine" "$@" 2>"$errors"
  status=$?
  [ "$status" -eq 1 ] && grep -q "$startup_fault" "$errors" || break
  if [ -z "$randomized" ] || [ "$attempt" -eq 3 ]; then
    dump=$(layout_at_fault "$@")
    break
  fi
  log_failure "Wine could not set the process up (address randomization on; attempt $attempt), launched again" "$*"
  echo "wine-run.sh: Wine's start-up fault with address randomization on; launched again" >&2
done
elapsed=$((($(date +%s%N) - started) / 1000000))
cat "$errors" >&2
[ "$status" -eq 0 ] || log_failure "exit status $status after $elapsed ms" "$*" "$dump"
rm -f "$errors" ${dump:+"$dump"}
exit "$status"
