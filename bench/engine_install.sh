#!/usr/bin/env bash
# Times engine_install of a 40 MB archive from the fake web on loopback against
# curl + sha512sum + unzip of the same archive, and prints the ratio (goal: 1.2 or less).
#   bench/engine_install.sh BUILD_DIR [RUNS]
# BUILD_DIR is a build with QELVANE_TESTS=ON (a Release build gives the figures worth quoting).
set -euo pipefail
build=$(cd "${1:?usage: bench/engine_install.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
for tool in curl sha512sum unzip zip; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

work=$(mktemp -d)
web_pid=
cleanup() {
  [[ -n $web_pid ]] && kill "$web_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The program, an empty config folder and 40 MB that do not compress.
mkdir -p "$work/src/config" "$work/root"
printf '#!/bin/sh\n' > "$work/src/ArchiSteamFarm"
chmod 755 "$work/src/ArchiSteamFarm"
head -c 40000000 /dev/urandom > "$work/src/payload.bin"
(cd "$work/src" && zip -q -r "$work/root/ASF-linux-x64.zip" ArchiSteamFarm config payload.bin)
digest=$(sha512sum "$work/root/ASF-linux-x64.zip" | cut -d' ' -f1)

"$build/tests/fakes/fake_web" --port 0 --root "$work/root" > "$work/web.out" &
web_pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$work/web.out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/^listening on //p' "$work/web.out")
url="http://127.0.0.1:$port/files/ASF-linux-x64.zip"

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

ours=()
tools=()
for _ in $(seq "$runs"); do
  rm -rf "$work/home"
  mkdir -p "$work/home"
  ours+=("$("$build/bench/engine_install_once" "$url" "$digest" "$work/home")")

  rm -rf "$work/out" "$work/dl.zip"
  start=$(now)
  curl -s -f -o "$work/dl.zip" "$url"
  sha512sum "$work/dl.zip" > /dev/null
  unzip -q -o "$work/dl.zip" -d "$work/out"
  tools+=("$(awk -v a="$(now)" -v b="$start" 'BEGIN {printf "%.4f", a - b}')")
done

a=$(printf '%s\n' "${ours[@]}" | median)
b=$(printf '%s\n' "${tools[@]}" | median)
printf 'archive            %d bytes, %d runs, medians\n' "$(stat -c %s "$work/root/ASF-linux-x64.zip")" "$runs"
printf 'engine_install     %.3f s\n' "$a"
printf 'curl+sha512+unzip  %.3f s\n' "$b"
printf 'ratio              %.2f (goal <= 1.2)\n' "$(awk -v a="$a" -v b="$b" 'BEGIN {print a / b}')"
