#!/usr/bin/env bash
# Our TURN client against a coturn whose nonces go stale after 2 s: a refresh made later is
# answered 438 with a new nonce, and the client retries with it and succeeds.
. "$(dirname "$0")/testlib.sh"
: "${TURNPROBE:?TURNPROBE must name the turnprobe tool}"

"$lab" up nat "$RUN"
turn_env

# A coturn instance of this test's own, beside the lab's, on port 3490. It stops by itself.
conf="$TEST_TMP/stale.conf"
umask 077
cat >"$conf" <<CONF
listening-ip=$TURN_HOST
relay-ip=$TURN_HOST
listening-port=3490
min-port=58000
max-port=58999
realm=$TURN_REALM
lt-cred-mech
user=$TURN_USER:$TURN_PASSWORD
stale-nonce=2
no-tls
no-dtls
no-cli
pidfile=$TEST_TMP/stale.pid
log-file=$TEST_TMP/stale.log
simple-log
verbose
CONF
timeout 120 ip netns exec "$("$lab" ns "$RUN" srv)" turnserver -c "$conf" >/dev/null 2>&1 </dev/null &
stale_pid=$!
# coturn starts within a second or so; a machine busy with builds can take much longer.
for ((i = 0; i < 1200; i++)); do
  grep -q "Total General servers" "$TEST_TMP/stale.log" 2>/dev/null && break
  sleep 0.05
done
grep -q "Total General servers" "$TEST_TMP/stale.log" 2>/dev/null || fail "coturn did not start"

"$lab" exec "$RUN" a env TURN_PASSWORD="$TURN_PASSWORD" "$TURNPROBE" --user "$TURN_USER" \
  --server "$TURN_HOST:3490" --refresh-after 3 >"$TEST_TMP/out" 2>"$TEST_TMP/err" ||
  { cat "$TEST_TMP/err" >&2; fail "turnprobe failed"; }
cat "$TEST_TMP/out"
grep -qE "^refreshed lifetime=[1-9][0-9]* nonce=changed\$" "$TEST_TMP/out" ||
  { grep -iE "refresh|438|nonce" "$TEST_TMP/stale.log" >&2 || true; fail "no retried refresh"; }
grep -q "^released\$" "$TEST_TMP/out" || fail "not released"
kill "$stale_pid"
wait "$stale_pid" || true  # ended by the signal
echo "PASS"
