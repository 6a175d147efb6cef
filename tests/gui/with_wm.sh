#!/bin/sh
# Runs a command in a private X server with a window manager, for the tests of the window functions
# (minimise, maximise, drag) that only a window manager carries out.
set -eu
exec xvfb-run -a -s "-screen 0 1280x800x24" sh -c '
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  i=0
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
    i=$((i + 1))
    if [ "$i" -gt 100 ]; then echo "the window manager did not start" >&2; kill "$wm"; exit 1; fi
    sleep 0.1
  done
  status=0
  QELVANE_TEST_WM=1 "$@" || status=$?
  kill "$wm" 2>/dev/null || true
  exit "$status"
' with_wm "$@"
