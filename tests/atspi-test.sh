#!/usr/bin/env bash
# What a screen reader hears of the real program: in an X server and a session bus of its own,
# through AT-SPI (as Orca reads it), not through Qt's own accessibility API.
#   atspi-test.sh PROGRAM
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
xvfb=
cleanup() {
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number once it takes connections; no reset when a
# client leaves (the accessibility bus launcher does, early), which would refuse the program.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 600); do
  [[ -s $work/display ]] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; exit 1; }

# The system's Python, which has the AT-SPI bindings, whatever the caller's PATH puts first; it
# writes no byte code beside the script, which is in the source tree.
env -i PATH="$PATH" HOME="$work" PYTHONDONTWRITEBYTECODE=1 XDG_RUNTIME_DIR="$work" DISPLAY=":$(head -n1 "$work/display")" \
  ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} \
  dbus-run-session -- /usr/bin/python3 -B "$here/atspi_test.py" "$program" "$work" 2>"$work/bus.log" ||
  { status=$?; grep -v -e 'fd limit' -e 'Activating service' -e 'Successfully activated' \
      -e 'SpiRegistry' "$work/bus.log" >&2 || true; exit "$status"; }
