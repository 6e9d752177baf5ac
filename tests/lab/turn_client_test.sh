#!/usr/bin/env bash
# Our TURN client against coturn from behind a NAT: an allocation through the nonce/realm
# challenge, a refresh, and the release on close, which coturn logs as a refresh with lifetime 0.
. "$(dirname "$0")/testlib.sh"
: "${TURNPROBE:?TURNPROBE must name the turnprobe tool}"

"$lab" up nat "$RUN"
turn_env

TURN_PASSWORD="$TURN_PASSWORD" "$lab" exec "$RUN" a env TURN_PASSWORD="$TURN_PASSWORD" \
  "$TURNPROBE" --server "$TURN_HOST:$TURN_PORT" --user "$TURN_USER" \
  >"$TEST_TMP/out" 2>"$TEST_TMP/err" || { cat "$TEST_TMP/err" >&2; fail "turnprobe failed"; }
cat "$TEST_TMP/out"
grep -qE "^allocated $TURN_HOST:[0-9]+ lifetime=[0-9]+\$" "$TEST_TMP/out" || fail "no allocation"
grep -qE "^refreshed lifetime=[0-9]+\$" "$TEST_TMP/out" || fail "no refresh"
grep -q "^released\$" "$TEST_TMP/out" || fail "not released"

log="${VANTREL_LAB_DIR:-${TMPDIR:-/tmp}/vantrel-lab}/$RUN/turn.log"
for ((i = 0; i < 40; i++)); do
  grep -qE "refresh.*lifetime=0|lifetime=0.*refresh" "$log" 2>/dev/null && break
  sleep 0.05
done
if ! grep -E "refresh.*lifetime=0|lifetime=0.*refresh" "$log"; then
  grep -iE "refresh|lifetime" "$log" >&2 || true
  fail "coturn logged no refresh with lifetime 0"
fi
echo "PASS"
