#!/usr/bin/env bash
# scripts/setup against stand-ins for dpkg-query, apt-get, sudo, id and npm, in a copy of the tree:
# which packages each mode asks for, how apt-get is called, the lock wait, and the npm install.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL [$case_name]: $*" >&2; failures=$((failures + 1)); }
has_word() { grep -qw -- "$2" <<<"$1"; }

# A fresh copy of the tree and the stand-ins; $1: packages already installed, one per line.
prepare() {
  rm -rf "$work/tree" "$work/bin" "$work/log"
  mkdir -p "$work/tree/scripts" "$work/bin" "$work/log"
  cp "$source_dir/scripts/setup" "$work/tree/scripts/"
  cp "$source_dir/package-lock.json" "$work/tree/"
  printf '%s\n' "$1" > "$work/log/installed"
  echo 0 > "$work/log/lock_failures"
  cat > "$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
# -W -f FORMAT NAME...: a line for each installed one, an error for the others.
mapfile -t have < "$STUB_LOG/installed"
status=0
for name in "${@:3}"; do
  if [[ " ${have[*]} " == *" $name "* ]]; then echo "$name install ok installed"
  else echo "dpkg-query: no packages found matching $name" >&2; status=1; fi
done
exit $status
STUB
  cat > "$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "frontend=${DEBIAN_FRONTEND:-} $*" >> "$STUB_LOG/apt-get"
if [[ " $* " == *" update "* ]]; then
  n=$(cat "$STUB_LOG/lock_failures")
  if [[ $n == network ]]; then echo "E: Failed to fetch http://deb.debian.org/ 503" >&2; exit 100; fi
  if ((n > 0)); then
    echo $((n - 1)) > "$STUB_LOG/lock_failures"
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 7 (apt-get)" >&2
    exit 100
  fi
fi
exit 0
STUB
  cat > "$work/bin/sudo" <<'STUB'
#!/usr/bin/env bash
echo "$*" >> "$STUB_LOG/sudo"
# Like sudo: the caller's environment does not pass.
exec env -u DEBIAN_FRONTEND "$@"
STUB
  cat > "$work/bin/id" <<'STUB'
#!/usr/bin/env bash
echo "${STUB_UID:-1000}"
STUB
  cat > "$work/bin/npm" <<'STUB'
#!/usr/bin/env bash
echo "$*" >> "$STUB_LOG/npm"
rm -rf node_modules && mkdir node_modules
STUB
  printf '#!/bin/sh\nexit 0\n' > "$work/bin/node"
  chmod +x "$work/bin"/*
}

setup() {
  STUB_LOG="$work/log" DEBIAN_FRONTEND=noninteractive PATH="$work/bin:$PATH" \
    "$work/tree/scripts/setup" "$@" > "$work/log/out" 2>&1
}
log() { cat "$work/log/$1" 2>/dev/null || true; }
install_line() { log apt-get | grep ' install ' || true; }

run_only=(libwebkit2gtk-4.1-dev libgtk-3-dev cmake ninja-build ca-certificates
  fonts-noto-color-emoji libicu72 libssl3 zlib1g libgssapi-krb5-2)
test_only=(chromium libgtest-dev libgmock-dev xvfb openbox libcpp-httplib-dev webkit2gtk-driver xdotool)

# --- what each mode asks apt for ------------------------------------------------------------
for mode in run test; do
  case_name="fresh machine, $mode"
  prepare ""
  args=()
  [[ $mode == test ]] && args=(--test)
  setup "${args[@]}" || fail "exit $? $(log out)"
  line=$(install_line)
  for p in "${run_only[@]}"; do has_word "$line" "$p" || fail "$p not installed: $line"; done
  for p in "${test_only[@]}"; do
    if [[ $mode == test ]]; then has_word "$line" "$p" || fail "$p not installed: $line"
    else has_word "$line" "$p" && fail "test-only $p installed to run: $line"; fi
  done
  has_word "$line" nodejs && fail "nodejs asked for although node is there"
  [[ $line == *"-o DPkg::Lock::Timeout=600"* ]] || fail "install does not wait for the lock: $line"
  [[ $line == frontend=noninteractive* ]] || fail "the frontend was lost through sudo: $line"
  log apt-get | grep ' update' | grep -q 'DPkg::Lock::Timeout=600' || fail "update without the lock wait"
  [[ -n $(log sudo) ]] || fail "apt-get not run through sudo"
  npm_line=$(log npm)
  if [[ $mode == test ]]; then
    [[ $npm_line == "ci "* && $npm_line != *--omit=dev* ]] || fail "npm: $npm_line"
    cmp -s "$work/tree/package-lock.json" "$work/tree/node_modules/.qelvane-lock" || fail "no full stamp"
  else
    [[ $npm_line == "ci "*"--omit=dev"* ]] || fail "npm: $npm_line"
    cmp -s "$work/tree/package-lock.json" "$work/tree/node_modules/.qelvane-lock-run" || fail "no run stamp"
  fi
done

case_name="as root, no sudo"
prepare ""
STUB_UID=0 setup || fail "exit $?"
[[ -z $(log sudo) && -n $(install_line) ]] || fail "sudo: $(log sudo)"

case_name="only the test packages missing, run mode"
# Every package of the script's run list is there.
prepare "$(sed -n '/^packages=(/,/^)/p' "$source_dir/scripts/setup" | sed '1d;$d' | tr ' ' '\n' | sed '/^$/d')"
setup || fail "exit $? $(log out)"
[[ -z $(log apt-get) ]] || fail "apt-get called with everything there: $(log apt-get)"
case_name="only the test packages missing, test mode"
setup --test || fail "exit $?"
line=$(install_line)
has_word "$line" chromium || fail "chromium missing from: $line"
has_word "$line" cmake && fail "cmake is there already: $line"

# --- npm stamps -----------------------------------------------------------------------------
# (first mode, second mode, npm calls expected on the second)
while read -r first second expect; do
  case_name="npm: $first then $second"
  prepare ""
  a=(); [[ $first == test ]] && a=(--test)
  b=(); [[ $second == test ]] && b=(--test)
  setup "${a[@]}" && setup "${b[@]}" || fail "exit $?"
  calls=$(log npm | wc -l)
  ((calls == 1 + expect)) || fail "npm called $calls times: $(log npm)"
done <<'CASES'
run run 0
test test 0
test run 0
run test 1
CASES

case_name="npm: a changed lock file reinstalls"
prepare ""
setup --test
echo '{}' > "$work/tree/package-lock.json"
setup --test
[[ $(log npm | wc -l) -eq 2 ]] || fail "npm: $(log npm)"

# --- the package lists' lock ----------------------------------------------------------------
case_name="update waits while another apt holds the lists lock"
prepare ""
echo 2 > "$work/log/lock_failures"
setup || fail "exit $? $(log out)"
[[ $(log apt-get | grep -c ' update') -eq 3 ]] || fail "updates: $(log apt-get)"
[[ -n $(install_line) ]] || fail "no install after the lock was free"

case_name="another update failure is not retried"
prepare ""
echo network > "$work/log/lock_failures"
if setup; then fail "reported success"; fi
[[ $(log apt-get | grep -c ' update') -eq 1 && -z $(install_line) ]] || fail "$(log apt-get)"
grep -q 'Failed to fetch' "$work/log/out" || fail "the error was not shown"

case_name="unknown argument"
prepare ""
if setup --tests; then fail "accepted --tests"; fi
[[ -z $(log apt-get) ]] || fail "installed anyway"

if ((failures)); then echo "$failures failure(s)" >&2; exit 1; fi
echo "all cases passed"
