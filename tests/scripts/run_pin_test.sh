#!/usr/bin/env bash
# scripts/run pinning the engine digest from the release host, in a copy of the tree whose release
# address points at the fake web over HTTPS; setup, CMake and the program are stand-ins that log
# what they were asked. Needs FAKE_WEB and FAKE_MAKE_TLS (the ctest entry sets them).
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
: "${FAKE_WEB:?}" "${FAKE_MAKE_TLS:?}"
work=$(mktemp -d)
web_pid=
cleanup() {
  if [[ -n $web_pid ]]; then
    kill "$web_pid" 2>/dev/null || true
    wait "$web_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL [$case_name]: $*" >&2; failures=$((failures + 1)); }

# The release host: an archive and the SHA512SUMS beside it, both re-read on each request.
mkdir "$work/tls"
"$FAKE_MAKE_TLS" "$work/tls"
mkdir -p "$work/root/release"
head -c 300000 /dev/urandom > "$work/root/release/ASF-linux-x64.zip"
digest=$(sha512sum "$work/root/release/ASF-linux-x64.zip" | cut -d' ' -f1)
other=$(printf 'another archive' | sha512sum | cut -d' ' -f1)
"$FAKE_WEB" --port 0 --root "$work/root" --cert "$work/tls/server.pem" --key "$work/tls/server.key" \
  > "$work/web.out" 2>&1 &
web_pid=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$work/web.out" && break
  sleep 0.1
done
port=$(grep -o 'listening on [0-9]*' "$work/web.out" | cut -d' ' -f3)
[[ -n $port ]] || { echo "the fake web did not start: $(cat "$work/web.out")" >&2; exit 1; }
origin=https://127.0.0.1:$port
web() { curl -sS --cacert "$work/tls/ca.pem" -X "$1" "$origin$2"; }

placeholder='set(_qelvane_digest_pinned "")'
# A copy of the tree whose release address is $1 and whose digest line is $2.
prepare() {
  rm -rf "$work/tree" "$work/bin" "$work/log"
  mkdir -p "$work/tree/scripts" "$work/tree/src/engine" "$work/tree/build/release" "$work/bin" "$work/log"
  cp "$source_dir/scripts/run" "$source_dir/scripts/pin-engine-digest" "$work/tree/scripts/"
  cp "$source_dir/src/engine/CMakeLists.txt" "$work/tree/src/engine/"
  sed -i "s|^set(_qelvane_digest_pinned \"[0-9a-f]*\")$|$2|" "$work/tree/src/engine/CMakeLists.txt"
  sed "s|\"https://[^\"]*/ASF-linux-x64\.zip\"|\"$1/ASF-linux-x64.zip\"|" \
    "$source_dir/src/engine/release.hpp" > "$work/tree/src/engine/release.hpp"
  grep -q "\"$1/ASF-linux-x64.zip\"" "$work/tree/src/engine/release.hpp" || fail "the address was not replaced"
  printf '#!/bin/sh\necho setup >> "%s/log/steps"\n' "$work" > "$work/tree/scripts/setup"
  printf '#!/bin/sh\necho "cmake $*" >> "%s/log/steps"\n' "$work" > "$work/bin/cmake"
  printf '#!/bin/sh\necho "started $*" >> "%s/log/steps"\n' "$work" > "$work/tree/build/release/qelvane"
  chmod +x "$work/tree/scripts/setup" "$work/bin/cmake" "$work/tree/build/release/qelvane"
  web DELETE /_requests > /dev/null
}

run() {
  # Never a proxy between the script and the fake; the fake's CA through curl's own variable.
  status=0
  CURL_CA_BUNDLE="$work/tls/ca.pem" no_proxy='*' NO_PROXY='*' PATH="$work/bin:$PATH" \
    timeout 120 "$work/tree/scripts/run" --minimized > "$work/log/out" 2> "$work/log/err" || status=$?
}
pinned_line() { grep '^set(_qelvane_digest_pinned ' "$work/tree/src/engine/CMakeLists.txt"; }
said() { cat "$work/log/err"; }

# Whatever happened to the digest, the program was built and started with its arguments.
went_on() {
  ((status == 0)) || fail "run ended with $status: $(said)"
  local steps
  steps=$(cat "$work/log/steps" 2>/dev/null || true)
  [[ $steps == *"cmake --build build/release"* ]] || fail "not built: $steps"
  [[ $(tail -n 1 <<<"$steps") == "started --minimized" ]] || fail "not started: $steps"
}
one_line() {
  [[ $(wc -l < "$work/log/err") -eq 1 ]] || fail "not one line: $(said)"
  grep -q "$1" "$work/log/err" || fail "does not say \"$1\": $(said)"
}

# --- the release host's answers (SHA512SUMS as the release writes it, then variants) ---------
# (case, SHA512SUMS content or "-" for none, pinned?, what the line says)
while IFS='|' read -r case_name sums pins says; do
  prepare "$origin/files/release" "$placeholder"
  rm -f "$work/root/release/SHA512SUMS"
  [[ $sums == - ]] || printf '%b' "$sums" | sed "s/%D/$digest/g; s/%O/$other/g" > "$work/root/release/SHA512SUMS"
  run
  went_on
  one_line "$says"
  if [[ $pins == yes ]]; then
    [[ $(pinned_line) == "set(_qelvane_digest_pinned \"$digest\")" ]] || fail "not pinned: $(pinned_line)"
  else
    [[ $(pinned_line) == "$placeholder" ]] || fail "pinned anyway: $(pinned_line)"
  fi
done <<'CASES'
agreeing sums|%O  ASF-generic.zip\n%D  ASF-linux-x64.zip\n%O  ASF-win-x64.zip\n|yes|pinned the engine release's SHA-512
agreeing sums, binary-mode line|%D *ASF-linux-x64.zip\n|yes|pinned the engine release's SHA-512
disagreeing sums|%O  ASF-generic.zip\n%O  ASF-linux-x64.zip\n|no|does not agree with the release's SHA512SUMS
sums name another archive only|%D  ASF-linux-arm64.zip\n|no|SHA512SUMS lists no ASF-linux-x64.zip
sums disagree among themselves|%D  ASF-linux-x64.zip\n%O  ASF-linux-x64.zip\n|no|holds no single SHA-512
no SHA512SUMS published|-|no|could not download https://.*/SHA512SUMS: .*404
CASES

case_name="the archive is fetched from the release address, after its SHA512SUMS"
prepare "$origin/files/release" "$placeholder"
printf '%s  ASF-linux-x64.zip\n' "$digest" > "$work/root/release/SHA512SUMS"
run
asked=$(web GET /_requests | grep -o '"path":"[^"]*"' | tr '\n' ' ')
[[ $asked == '"path":"/files/release/SHA512SUMS" "path":"/files/release/ASF-linux-x64.zip" ' ]] || fail "asked: $asked"

case_name="unreachable host"
# Nothing listens on port 1.
prepare "https://127.0.0.1:1/files/release" "$placeholder"
run
went_on
one_line "could not download https://127.0.0.1:1/files/release/SHA512SUMS: curl: (7)"
[[ $(pinned_line) == "$placeholder" ]] || fail "pinned anyway"

case_name="http address refused"
prepare "http://127.0.0.1:$port/files/release" "$placeholder"
run
went_on
one_line "only https is trusted"
[[ $(pinned_line) == "$placeholder" ]] || fail "pinned anyway"
[[ $(web GET /_requests) == "[]" ]] || fail "asked the host: $(web GET /_requests)"

case_name="an already pinned tree is left alone"
prepare "$origin/files/release" "set(_qelvane_digest_pinned \"$other\")"
run
went_on
[[ ! -s $work/log/err ]] || fail "said: $(said)"
[[ $(pinned_line) == "set(_qelvane_digest_pinned \"$other\")" ]] || fail "changed: $(pinned_line)"
[[ $(web GET /_requests) == "[]" ]] || fail "asked the host: $(web GET /_requests)"

case_name="a build folder configured before the pin takes the pinned digest"
# The digest lines of the engine's CMake file on their own, with the real CMake.
mkdir -p "$work/project"
sed -n '1,/^string(TOLOWER/p' "$source_dir/src/engine/CMakeLists.txt" |
  sed "s|^set(_qelvane_digest_pinned \"[0-9a-f]*\")$|$placeholder|" > "$work/project/digest.cmake"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(digest NONE)\ninclude(digest.cmake)\n' > "$work/project/CMakeLists.txt"
cached() { grep '^QELVANE_ENGINE_SHA512:' "$work/project-build/CMakeCache.txt" | cut -d= -f2; }
cmake -S "$work/project" -B "$work/project-build" > /dev/null || fail "configure"
[[ $(cached) =~ ^0{128}$ ]] || fail "not the placeholder: $(cached)"
sed -i "s|^$placeholder$|set(_qelvane_digest_pinned \"$digest\")|" "$work/project/digest.cmake"
cmake "$work/project-build" > /dev/null || fail "reconfigure"
[[ $(cached) == "$digest" ]] || fail "kept: $(cached)"
cmake -DQELVANE_ENGINE_SHA512="$other" "$work/project-build" > /dev/null || fail "reconfigure"
[[ $(cached) == "$other" ]] || fail "a value given by hand was replaced: $(cached)"

if ((failures)); then echo "$failures failure(s)" >&2; exit 1; fi
echo "all cases passed"
