#!/usr/bin/env bash
# scripts/demo when its build fails: it names each stage as it starts, and shows the build's
# errors instead of ending silently. A stand-in cmake, first on PATH, configures without a word
# (whether or not the checkout's build/ was configured before: a fresh clone has none) and fails
# the build as a compiler error does, so the demo stops before its sandbox and touches nothing.
# Runs outside testbed/sandbox (inside it the demo would skip its build).
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -f "$work/bin/cmake" "$work/out" "$work/err"; rmdir "$work/bin" "$work"' EXIT
mkdir "$work/bin"
cat > "$work/bin/cmake" <<'STANDIN'
#!/bin/sh
[ "$1" = --build ] || exit 0
echo "[1/2] Building CXX object src/broken.cpp.o"
echo "FAILED: src/broken.cpp.o"
echo "src/broken.cpp:7:3: error: 'undeclared_name' was not declared in this scope"
echo "ninja: build stopped: subcommand failed."
exit 1
STANDIN
chmod +x "$work/bin/cmake"

status=0
env -u VELMORA_SANDBOX PATH="$work/bin:$PATH" "$VELMORA_SOURCE_DIR/scripts/demo" > "$work/out" 2> "$work/err" ||
  status=$?
[ "$status" -ne 0 ] || fail "the demo succeeded with a failing build"
grep -q "^demo: the build failed:" "$work/err" || fail "no build failure line: $(cat "$work/err")"
grep -q "src/broken.cpp:7:3: error: 'undeclared_name' was not declared" "$work/err" ||
  fail "the compiler's error is not shown: $(cat "$work/err")"
grep -q "^== demo: build the deliverables" "$work/out" || fail "no line for the build stage: $(cat "$work/out")"
if grep -q "^== demo: run inside the sandbox" "$work/out"; then fail "went on after the failed build"; fi
echo "demo build failure: ok"
