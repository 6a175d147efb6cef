#!/usr/bin/env bash
# The program's cost against two floors, minimal GTK3 + WebKitGTK 4.1 programs (bench/floor.c, built
# here) that show a tiny page from their own scheme: one with WebKit's default settings, one with
# the program's own WebKit settings (--same); Chromium in app mode on the same page for information.
# All are measured in one run under Xvfb, in paired rounds (order turned and reversed by turns),
# each figure a ratio to the floors of the same round, median and spread, with the load:
#   exec → first contentful pixels on the screen (bench/paintwatch.c, the same for every program):
#                                                    goal <= 1.0x same-settings, <= 0.9x default floor
#   private memory (USS) of all processes at paint + 1.5 s:  goal <= 1.0x the same-settings floor
#   (PSS, threads and mapped libraries of the main process at the paint, CPU up to it: information)
# Then bench/idle.mjs: hidden in the tray with a farming account and the dashboard polling, goal
# <= 0.2 % CPU and <= 5 wake-ups per second (the engine not counted) and at most the same-settings
# floor hidden with the same 3 s round trip; the polls of both are counted to show their cadence.
# `node bench/idle.mjs --hour` checks for growth.
# The stripped binary's size is printed as information.
#
#   bench/startup.sh [ROUNDS]           builds a release configuration with the test hooks first
#   QELVANE_BASELINE=path bench/startup.sh   also measures that build of the program in the same
#                                       rounds (say, the one before a change), as a ratio
#   QELVANE_BIN=path bench/startup.sh   measures that binary (built with QELVANE_TESTS=ON: its
#                                       test hooks wire the idle run to the fakes)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-12}"
build=build-shell/release
if [[ -z "${QELVANE_BIN:-}" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELVANE_TESTS=ON >/dev/null
  cmake --build "$build" --target qelvane >/dev/null
  QELVANE_BIN="$build/qelvane"
fi
bin="$(realpath "$QELVANE_BIN")"

floor_dir="$build/bench"
mkdir -p "$floor_dir"
floor="$(realpath "$floor_dir")/floor"
# shellcheck disable=SC2046 # pkg-config's flags are separate words
cc -O2 -o "$floor" bench/floor.c $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
watch="$(realpath "$floor_dir")/paintwatch"
# shellcheck disable=SC2046
cc -O2 -o "$watch" bench/paintwatch.c $(pkg-config --cflags --libs x11 xext)

stripped="$(mktemp)"
trap 'rm -f "$stripped"' EXIT
strip -o "$stripped" "$bin"
size=$(stat -c %s "$stripped")

# -noreset: Xvfb otherwise resets whenever its last client leaves, between two starts, as a
# desktop's X server never does. A watcher connecting then failed, and every start lost what GTK
# keeps on the root window (the GL visuals it probed), so it probed GL again each time.
run() {
  if [[ -n "${DISPLAY:-}" && -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
    "$@"
  else
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "$@"
  fi
}

echo "== start-up: first paint and memory against the floors"
run node bench/startup.mjs "$bin" "$floor" "$watch" "$rounds" "$size" ${QELVANE_BASELINE:+"$(realpath "$QELVANE_BASELINE")"}

echo "== hidden in the tray: CPU and wake-ups while the dashboard polls, against the same-settings floor"
cmake --build "$(dirname "$bin")" --target fake_engine fake_web >/dev/null
run node bench/idle.mjs --bin "$bin" --floor "$floor"
