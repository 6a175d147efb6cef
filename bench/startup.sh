#!/usr/bin/env bash
# What the native shell costs at start-up, against the same-page floor: bench/floor.c built with the
# program's asset table (the page_floor target), showing the program's own page from the same secure
# scheme with the program's WebKit settings (--same) and the page's demo backend, no native shell.
# For information, two minimal GTK3 + WebKitGTK 4.1 floors built here from bench/floor.c that show
# a tiny page (one with WebKit's default settings, one with the program's, --same) and Chromium in
# app mode on that page. All are measured in one run under Xvfb, in paired rounds (order turned
# and reversed by turns), each figure a ratio to the floors of the same round, median and spread,
# with the load:
#   exec → first contentful pixels on the screen (bench/paintwatch.c, the same for every program):
#                                                            goal <= 1.03x the same-page floor
#   private dirty memory of all processes at paint + 1.5 s: goal <= 1.07x the same-page floor
#   (USS and PSS, threads and mapped libraries of the main process at the paint, CPU up to it:
#   information; USS's clean part counts file pages that no other process maps, so it moves with
#   whatever else runs on the machine)
# Then bench/idle.mjs: hidden in the tray with a farming account and the dashboard polling (the
# engine not counted), goal <= 1.05x the CPU and the wake-ups of the polling floor: bench/floor.c
# hidden with the program's WebKit settings, sending the dashboard's poll request to the same fake
# engine every 3 s over one kept-alive connection and handing the answer to its page. The absolute
# figures (0.2 % CPU, 5 wake-ups a second, which the floor itself exceeds) are printed for
# information; the polls of both are counted to show their cadence. `node bench/idle.mjs --hour`
# checks for growth.
# The stripped binary's size is printed as information.
#
#   bench/startup.sh [ROUNDS]           builds a release configuration with the test hooks first
#                                       (build-shell/release; the same-page floor always comes from
#                                       it, so it shows this tree's page)
#   QELVANE_BASELINE=path bench/startup.sh   also measures that build of the program in the same
#                                       rounds (say, the one before a change), as a ratio
#   QELVANE_BIN=path bench/startup.sh   measures that binary (built with QELVANE_TESTS=ON: its
#                                       test hooks wire the idle run to the fakes, which come from
#                                       this tree's build, so every binary meets the same ones)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-12}"
build=build-shell/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELVANE_TESTS=ON >/dev/null
cmake --build "$build" --target page_floor >/dev/null
page_floor="$(realpath "$build/bench/page_floor")"
if [[ -z "${QELVANE_BIN:-}" ]]; then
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

echo "== start-up: first paint and memory against the same-page floor"
run node bench/startup.mjs "$bin" "$floor" "$page_floor" "$watch" "$rounds" "$size" ${QELVANE_BASELINE:+"$(realpath "$QELVANE_BASELINE")"}

echo "== hidden in the tray: CPU and wake-ups while the dashboard polls, against the polling floor"
cmake --build "$build" --target fake_engine fake_web fake_tray_host >/dev/null
run node bench/idle.mjs --bin "$bin" --fakes "$build/tests/fakes" --floor "$floor"
