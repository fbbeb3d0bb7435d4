#!/usr/bin/env bash
# Runs a Windows executable under Wine with a private prefix inside the build tree. A launch
# that fails is recorded in wine-failures.log beside the prefix: the command, its exit
# status, how long it ran and what Wine itself printed (its error messages stay on, since a
# process that cannot start prints nothing else).
set -u
here=$(cd "$(dirname "$0")" && pwd)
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
  if [ ! -f "$WINEPREFIX/.holmvik-ready" ]; then
    "$wine" wineboot --init </dev/null >/dev/null 2>&1
    "$wineserver" -w
    touch "$WINEPREFIX/.holmvik-ready"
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
# Wine itself sometimes fails to reserve its shared user data page while it sets a process up
# (exit status 1 within milliseconds, before any code of the program runs). Only that start-up
# fault is launched again, at most twice, and each one is recorded below; any other failure,
# and any failure once the program has started, is the program's own.
for attempt in 1 2 3; do
  "$wine" "$@" 2>"$errors"
  status=$?
  [ "$status" -eq 1 ] && grep -q "failed to map the shared user data" "$errors" || break
  [ "$attempt" -eq 3 ] && break
  (
    flock 9
    {
      echo "== $(date -u +%Y-%m-%dT%H:%M:%S) Wine could not set the process up (attempt $attempt), launched again: $*"
      tail -c 2048 "$errors"
    } >>"$WINEPREFIX/../wine-failures.log"
  ) 9>"$WINEPREFIX/.lock"
done
elapsed=$((($(date +%s%N) - started) / 1000000))
cat "$errors" >&2
if [ "$status" -ne 0 ]; then
  (
    flock 9
    {
      echo "== $(date -u +%Y-%m-%dT%H:%M:%S) exit status $status after $elapsed ms: $*"
      tail -c 8192 "$errors"
    } >>"$WINEPREFIX/../wine-failures.log"
  ) 9>"$WINEPREFIX/.lock"
fi
rm -f "$errors"
exit "$status"
