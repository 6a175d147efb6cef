#!/usr/bin/env bash
# Start-up of the real program: from exec of qelvane to the page's first paint (median of several
# runs under Xvfb), the native process's peak resident memory, and the stripped binary's size.
# Goals: first paint < 400 ms, peak RSS < 60 MB, binary < 5 MB.
#
#   bench/startup.sh [RUNS]           builds a release configuration with the test hooks first
#   QELVANE_BIN=path bench/startup.sh  measures that binary (it must be built with QELVANE_TESTS=ON,
#                                      whose test hook reports the first paint)
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-9}"
if [[ -z "${QELVANE_BIN:-}" ]]; then
  build=build-shell/release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELVANE_TESTS=ON >/dev/null
  cmake --build "$build" --target qelvane >/dev/null
  QELVANE_BIN="$build/qelvane"
fi
bin="$(realpath "$QELVANE_BIN")"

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
run node bench/startup.mjs "$bin" "$runs" "$size"
# Hidden in the tray while the dashboard polls: CPU % and wake-ups against their goals.
cmake --build "$(dirname "$bin")" --target fake_engine fake_web >/dev/null && run node bench/idle.mjs --bin "$bin"
