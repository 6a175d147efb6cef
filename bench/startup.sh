#!/usr/bin/env bash
# The program's cost against the floor: a minimal GTK3 + WebKitGTK 4.1 program (bench/floor.c,
# built here) that shows a tiny page from its own scheme with WebKit's default settings, and
# Chromium in app mode on the same page, all measured in one run under Xvfb, in paired rounds.
#   exec → first paint, median:                       goal <= 1.05x the floor
#   PSS of all processes at paint + 1.5 s, median:    goal <= 0.8x the floor
# Then bench/idle.mjs: hidden in the tray with the dashboard polling, goal <= 0.2 % CPU and <= 5
# wake-ups per second (the engine not counted), next to the floor hidden with the same 3 s round
# trip; `node bench/idle.mjs --hour` checks for growth.
# The stripped binary's size is printed as information.
#
#   bench/startup.sh [ROUNDS]           builds a release configuration with the test hooks first
#   QELVANE_BIN=path bench/startup.sh   measures that binary (it must be built with QELVANE_TESTS=ON,
#                                       whose test hook reports the first paint)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-15}"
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

stripped="$(mktemp)"
trap 'rm -f "$stripped"' EXIT
strip -o "$stripped" "$bin"
size=$(stat -c %s "$stripped")

run() {
  if [[ -n "${DISPLAY:-}" && -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
    "$@"
  else
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$@"
  fi
}

echo "== start-up: first paint and memory against the floor"
run node bench/startup.mjs "$bin" "$floor" "$rounds" "$size"

echo "== hidden in the tray: CPU and wake-ups while the dashboard polls"
cmake --build "$(dirname "$bin")" --target fake_engine fake_web >/dev/null
run node bench/idle.mjs --bin "$bin" --floor "$floor"
