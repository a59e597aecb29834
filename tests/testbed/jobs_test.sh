#!/usr/bin/env bash
# scripts/jobs, the one jobs setting of every script: VELMORA_JOBS when it is a positive whole
# number, a refusal (status 2, no number printed) for anything else, and without it every core up
# to four and half of them above.
set -uo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
jobs=$VELMORA_SOURCE_DIR/scripts/jobs

for value in 1 3 64; do
  got=$(VELMORA_JOBS=$value "$jobs") || fail "VELMORA_JOBS=$value refused"
  [ "$got" = "$value" ] || fail "VELMORA_JOBS=$value gave $got"
done
for value in 0 -2 x 2.5 " 3" 99999; do
  got=$(VELMORA_JOBS=$value "$jobs" 2>/dev/null)
  status=$?
  [ "$status" -eq 2 ] || fail "VELMORA_JOBS='$value' gave status $status"
  [ -z "$got" ] || fail "VELMORA_JOBS='$value' printed '$got'"
done
cores=$(nproc)
expected=$((cores <= 4 ? cores : cores / 2))
got=$(env -u VELMORA_JOBS "$jobs") || fail "no default"
[ "$got" = "$expected" ] || fail "default $got on $cores cores, expected $expected"
got=$(VELMORA_JOBS= "$jobs") || fail "an empty VELMORA_JOBS is refused"
[ "$got" = "$expected" ] || fail "an empty VELMORA_JOBS gave $got, expected the default $expected"
echo "jobs: ok"
