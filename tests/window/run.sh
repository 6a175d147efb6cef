#!/bin/sh
# Runs the real-window suite in an X server and a session bus of its own: the program claims its
# name on the bus and its window takes part of the screen, so suites running side by side would
# meet each other. Both end with the suite.
set -eu
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$@"
