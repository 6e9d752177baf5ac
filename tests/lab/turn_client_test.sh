#!/usr/bin/env bash
# Our TURN client against coturn from behind a NAT: an allocation through the nonce/realm
# challenge, a refresh, and the release on close, which coturn logs as a refresh with lifetime 0;
# the same over TCP and over TLS, where the server's certificate must name the server.
. "$(dirname "$0")/testlib.sh"
: "${TURNPROBE:?TURNPROBE must name the turnprobe tool}"

"$lab" up nat "$RUN"
turn_env

TURN_PASSWORD="$TURN_PASSWORD" "$lab" exec "$RUN" a env TURN_PASSWORD="$TURN_PASSWORD" \
  "$TURNPROBE" --server "$TURN_HOST:$TURN_PORT" --user "$TURN_USER" \
  >"$TEST_TMP/out" 2>"$TEST_TMP/err" || { cat "$TEST_TMP/err" >&2; fail "turnprobe failed"; }
cat "$TEST_TMP/out"
grep -qE "^allocated $TURN_HOST:[0-9]+ lifetime=[0-9]+ local=[0-9]+\$" "$TEST_TMP/out" || fail "no allocation"
grep -qE "^refreshed lifetime=[0-9]+\$" "$TEST_TMP/out" || fail "no refresh"
grep -q "^released\$" "$TEST_TMP/out" || fail "not released"

log="${VANTREL_LAB_DIR:-${TMPDIR:-/tmp}/vantrel-lab}/$RUN/turn.log"
for ((i = 0; i < 400; i++)); do
  grep -qE "refresh.*lifetime=0|lifetime=0.*refresh" "$log" 2>/dev/null && break
  sleep 0.05
done
if ! grep -E "refresh.*lifetime=0|lifetime=0.*refresh" "$log"; then
  grep -iE "refresh|lifetime" "$log" >&2 || true
  fail "coturn logged no refresh with lifetime 0"
fi
probe() {
  "$lab" exec "$RUN" a env TURN_PASSWORD="$TURN_PASSWORD" "$TURNPROBE" --user "$TURN_USER" "$@"
}
probe --server "$TURN_HOST:$TURN_PORT" --transport tcp >"$TEST_TMP/tcp" 2>"$TEST_TMP/tcp.err" ||
  { cat "$TEST_TMP/tcp.err" >&2; fail "TCP: turnprobe failed"; }
grep -q "^released\$" "$TEST_TMP/tcp" || fail "TCP: not released"
probe --server "$TURN_HOST:$TURN_TLS_PORT" --transport tls --ca "$TURN_CERT" --name turn.lab.test \
  >"$TEST_TMP/tls" 2>"$TEST_TMP/tls.err" || { cat "$TEST_TMP/tls.err" >&2; fail "TLS: turnprobe failed"; }
grep -q "^released\$" "$TEST_TMP/tls" || fail "TLS: not released"
if probe --server "$TURN_HOST:$TURN_TLS_PORT" --transport tls --ca "$TURN_CERT" \
  --name wrong.lab.test >"$TEST_TMP/wrong" 2>&1; then
  fail "TLS: a certificate for another name was accepted"
fi
grep -qi "certificate\|hostname" "$TEST_TMP/wrong" || { cat "$TEST_TMP/wrong" >&2; fail "TLS: refused for another reason"; }
echo "PASS"
