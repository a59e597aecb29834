#!/usr/bin/env bash
# The sandbox's set-up as the tests see it (run inside testbed/sandbox): the private PID namespace,
# the read-only /usr/bin overlay with rivelink, the NetBackup commands, the stand-ins first on PATH,
# fresh state per level, no process outliving a sandbox, and a host that stays read-only but for
# the product folders, the state directory, a private /tmp and the build tree.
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
# The stand-ins run often start through the stand-in server; the rest come from testbed/bin.
[ "$(readlink -f "$(command -v mount)")" = /run/velmora-sandbox-tools/standin ] || fail "mount stand-in not first on PATH"
[ "$(readlink -f "$(command -v rivelink-daemon)")" = "$VELMORA_SOURCE_DIR/testbed/bin/rivelink-daemon" ] ||
  fail "testbed/bin not on PATH"

# Nothing of the host can be changed: not its settings, programs or kernel settings, nor the
# checkout's sources.
for path in /etc/velmora-sandbox-probe /usr/velmora-sandbox-probe /usr/lib/velmora-sandbox-probe \
    /root/velmora-sandbox-probe /var/velmora-sandbox-probe "$VELMORA_SOURCE_DIR/velmora-sandbox-probe" \
    "$VELMORA_SOURCE_DIR/testbed/velmora-sandbox-probe" /dev/velmora-sandbox-probe; do
  if touch "$path" 2>/dev/null; then rm -f "$path"; fail "$path could be written"; fi
done
if echo 1 2>/dev/null > /proc/sys/vm/drop_caches; then fail "/proc/sys is writable"; fi
echo > /dev/null || fail "/dev/null cannot be written"
# Writable: the product folders, the state directory, a private /tmp and /dev/shm, the build tree.
for dir in /opt/Velmora /Velmora /usr/openv "$VELMORA_TESTBED_STATE" /tmp /dev/shm "$VELMORA_BINARY_DIR"; do
  probe=$dir/velmora-sandbox-probe.$$
  touch "$probe" || fail "$dir is not writable"
  rm "$probe"
done
[ "$(findmnt -n -o SOURCE -M /tmp | tail -n 1)" = velmora-sandbox-tmp ] || fail "/tmp is not private"

# A nested sandbox keeps the read-only view and cannot widen it.
"$VELMORA_SOURCE_DIR/testbed/sandbox" bash -c '
  if touch /etc/velmora-sandbox-probe 2>/dev/null; then exit 21; fi
  touch /tmp/velmora-sandbox-probe.nested || exit 22
' || fail "nested read-only view check $?"
[ -e /tmp/velmora-sandbox-probe.nested ] || fail "a nested sandbox has its own /tmp"
rm /tmp/velmora-sandbox-probe.nested
status=0
"$VELMORA_SOURCE_DIR/testbed/sandbox" --writable /etc true 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "a nested sandbox made /etc writable (status $status)"

# An outermost sandbox started from a checkout below /tmp: the checkout stays visible and
# read-only, its build tree writable, and /tmp otherwise fresh. (The state directory unmounted in
# a namespace of its own makes the sandbox take itself for the outermost one.)
checkout=/tmp/velmora-checkout.$$
mkdir -p "$checkout/build" "$checkout/source"
cp -r "$VELMORA_SOURCE_DIR/testbed" "$checkout/"
touch /tmp/velmora-outside-marker
unshare --mount --propagation private bash -c '
  while umount '"$VELMORA_TESTBED_STATE"' 2>/dev/null; do :; done
  cd "$0/source" && "$0/testbed/sandbox" bash -c "
    [ ! -e /tmp/velmora-outside-marker ] || exit 31
    [ -x \"\$0/testbed/sandbox\" ] || exit 32
    touch \"\$0/build/probe\" || exit 33
    if touch \"\$0/testbed/probe\" 2>/dev/null; then exit 34; fi
    [ \"\$(pwd)\" = \"\$0/source\" ] || exit 35
    if touch probe 2>/dev/null; then exit 36; fi
    if touch /etc/velmora-sandbox-probe 2>/dev/null; then exit 37; fi
  " "$0"' "$checkout" || fail "outermost sandbox below /tmp check $?"
[ -e "$checkout/build/probe" ] || fail "the build tree's write was lost"

# Carried or writable folders that lie inside one another: a clone below /tmp run from a folder
# of its build tree, and a writable folder that holds the clone and the working folder.
outer=/tmp/velmora-nest.$$
mkdir -p "$outer/clone/build/tests/x" "$outer/work"
cp -r "$VELMORA_SOURCE_DIR/testbed" "$outer/clone/"
unshare --mount --propagation private bash -c '
  while umount '"$VELMORA_TESTBED_STATE"' 2>/dev/null; do :; done
  cd "$0/clone/build/tests/x" && ../../../testbed/sandbox bash -c "
    touch probe || exit 41
    if touch \"\$0/clone/testbed/probe\" 2>/dev/null; then exit 42; fi
  " "$0" || exit $?
  cd "$0/work" && "$0/clone/testbed/sandbox" --writable "$0" bash -c "
    touch probe \"\$0/clone/probe\" || exit 43
    if touch /etc/velmora-sandbox-probe 2>/dev/null; then exit 44; fi
    for c in nbdevquery nbdevconfig bpimport bpimage; do
      target=\$(readlink -f /usr/openv/netbackup/bin/admincmd/\$c)
      [ -x \"\$target\" ] || exit 46
      if (: >> \"\$target\") 2>/dev/null; then exit 45; fi  # never the program, even from a writable checkout
    done
  " "$0"' "$outer" || fail "folders inside one another check $?"
[ -e "$outer/clone/build/tests/x/probe" ] && [ -e "$outer/work/probe" ] && [ -e "$outer/clone/probe" ] ||
  fail "a write inside nested folders was lost"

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
