#!/usr/bin/env bash
# A sanitized program that loads WebKit exports every symbol (WebKit's link flags ask for it), so
# where it and WebKit's libraries both define an inline function, WebKit's own code calls our copy.
# None of those copies, nor anything they call in the program, may hold the dynamic-type check:
# WebKit's JavaScript engine has no RTTI, and the check aborts on its objects.
#   webkit_exports_test.sh PROGRAM...
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for program in "$@"; do
  # The WebKit libraries the program loads, and the inline functions and data they define.
  libs=$(ldd "$program" | awk '/lib(webkit2gtk|javascriptcoregtk)-/ {print $3}')
  if [[ -z $libs ]]; then echo "FAIL: $program does not load WebKit" >&2; status=1; continue; fi
  # shellcheck disable=SC2086
  nm -D --defined-only $libs | awk '$2 == "W" || $2 == "V" || $2 == "u" {print $3}' | sort -u > "$work/theirs"
  nm -D --defined-only "$program" | awk '{print $3}' | sort -u > "$work/ours"
  comm -12 "$work/theirs" "$work/ours" > "$work/shared"
  # Every function of the program reachable from those through direct calls and jumps.
  objdump -d --no-show-raw-insn "$program" | awk -v roots="$work/shared" '
    BEGIN { while ((getline s < roots) > 0) root[s] = 1 }
    /^[0-9a-f]+ <.*>:$/ { fn = substr($2, 2, length($2) - 3); next }
    fn != "" && /\t(call|jmp)/ && match($0, /<[^>]+>/) {
      t = substr($0, RSTART + 1, RLENGTH - 2); sub(/\+0x[0-9a-f]+$/, "", t); sub(/@plt$/, "", t)
      if (t ~ /^__ubsan_handle_dynamic_type_cache_miss/) checked[fn] = 1
      else if (t != fn) edge[fn] = edge[fn] " " t
    }
    END {
      n = 0
      for (r in root) { queue[n++] = r; seen[r] = r }
      for (i = 0; i < n; i++) {
        f = queue[i]
        if (f in checked) { print seen[f] " -> " f; bad = 1 }
        m = split(edge[f], next_fn, " ")
        for (j = 1; j <= m; j++) if (!(next_fn[j] in seen)) { seen[next_fn[j]] = seen[f]; queue[n++] = next_fn[j] }
      }
      exit bad
    }' > "$work/found" || {
    echo "FAIL: $program: WebKit calls into copies that check dynamic types (exported -> checking):" >&2
    c++filt < "$work/found" | head -20 >&2
    status=1
    continue
  }
  echo "ok: $program ($(wc -l < "$work/shared") definitions shared with WebKit)"
done
exit $status
