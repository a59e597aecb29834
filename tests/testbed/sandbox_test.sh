#!/usr/bin/env bash
# The sandbox's set-up as the tests see it (run inside testbed/sandbox): the private PID namespace,
# the read-only /usr/bin overlay with rivelink, the NetBackup commands, the stand-ins first on PATH,
# fresh state per level, and no process outliving a sandbox.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "${VELMORA_SANDBOX:-}" = 1 ] || fail "not inside testbed/sandbox"
[ "$(cat /proc/1/comm)" != systemd ] || fail "no private PID namespace"
[ -x /usr/bin/rivelink ] || fail "/usr/bin/rivelink missing"
[ -x /opt/plenwick/rivelink/bin/tarnd ] || fail "Rivelink daemon program missing"
if touch /usr/bin/velmora-sandbox-probe 2>/dev/null; then fail "/usr/bin is writable"; fi
for c in nbdevquery nbdevconfig bpimport bpimage; do
  [ -x /usr/openv/netbackup/bin/admincmd/$c ] || fail "$c missing"
done
[ "$(command -v mount)" = "$VELMORA_SOURCE_DIR/testbed/bin/mount" ] || fail "mount stand-in not first on PATH"

echo outer > "$VELMORA_TESTBED_STATE/marker"
"$VELMORA_SOURCE_DIR/testbed/sandbox" bash -c '
  [ ! -e "$VELMORA_TESTBED_STATE/marker" ] || exit 11   # fresh state directory
  [ -z "$(ls -A /opt/Velmora)" ] || exit 12
  [ -x /usr/bin/rivelink ] || exit 13
  [ -x /opt/plenwick/rivelink/bin/tarnd ] || exit 14
  sleep 4321 &                                         # left behind on purpose
' || fail "nested sandbox check $?"
sleep 0.2
if ps -ef | grep -v grep | grep -q "sleep 4321"; then fail "a process outlived its sandbox"; fi
[ -e "$VELMORA_TESTBED_STATE/marker" ] || fail "outer state lost"
echo PASS
