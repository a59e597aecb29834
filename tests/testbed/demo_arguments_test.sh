#!/usr/bin/env bash
# scripts/demo refuses what it does not take, as scripts/test does: --jobs without its number
# and any unknown argument give the usage on standard error and status 2, before anything is
# installed or built. A stand-in cmake, first on PATH, fails at once, so a demo that went on
# would stop at its build with another status. Runs outside testbed/sandbox.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -f "$work/bin/cmake" "$work/out" "$work/err"; rmdir "$work/bin" "$work"' EXIT
mkdir "$work/bin"
printf '#!/bin/sh\necho "stand-in cmake: the demo went on" >&2\nexit 1\n' > "$work/bin/cmake"
chmod +x "$work/bin/cmake"

for args in "--jobs" "--bogus" "--jobs 2 extra" "extra"; do
  status=0
  # shellcheck disable=SC2086 # the words of each case are meant to split
  env -u VELMORA_SANDBOX PATH="$work/bin:$PATH" "$VELMORA_SOURCE_DIR/scripts/demo" $args > "$work/out" 2> "$work/err" ||
    status=$?
  [ "$status" -eq 2 ] || fail "scripts/demo $args: status $status, not 2: $(cat "$work/err")"
  grep -q "scripts/demo \[--jobs N\]" "$work/err" || fail "scripts/demo $args: no usage: $(cat "$work/err")"
  [ ! -s "$work/out" ] || fail "scripts/demo $args: went on: $(cat "$work/out")"
done
echo "demo arguments: ok"
