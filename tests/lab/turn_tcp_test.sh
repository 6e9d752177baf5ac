#!/usr/bin/env bash
# TCP relays (RFC 6062) of our TURN client against coturn, from behind a NAT: a TCP allocation
# over a TCP control connection, a connection through it to an echo peer on the internet, and a
# peer that connects to the relayed address arriving through a Connection-Attempt and Accept.
. "$(dirname "$0")/testlib.sh"
: "${TURNTCPPROBE:?TURNTCPPROBE must name the turntcpprobe tool}"

"$lab" up nat "$RUN"
turn_env

# The echo peer listens on the server host's second address; it ends when the run goes down.
"$lab" exec "$RUN" srv "$TURNTCPPROBE" echo --listen "$TURN_HOST2:7000" >"$TEST_TMP/echo" 2>&1 &
for ((i = 0; i < 1200; i++)); do
  grep -q "^listening" "$TEST_TMP/echo" && break
  sleep 0.05
done
grep -q "^listening" "$TEST_TMP/echo" || { cat "$TEST_TMP/echo" >&2; fail "the echo peer did not start"; }

# The relay client in a; the peer that connects in b, seen on the internet as router B.
"$lab" exec "$RUN" a env TURN_PASSWORD="$TURN_PASSWORD" "$TURNTCPPROBE" relay \
  --server "$TURN_HOST:$TURN_PORT" --user "$TURN_USER" --peer "$TURN_HOST2:7000" \
  --accept-from 203.0.113.22 >"$TEST_TMP/relay" 2>"$TEST_TMP/relay.err" &
relay_pid=$!
for ((i = 0; i < 1200; i++)); do
  grep -q "^ready$" "$TEST_TMP/relay" && break
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.05
done
cat "$TEST_TMP/relay"
grep -q "^ready$" "$TEST_TMP/relay" || { tail -30 "$TEST_TMP/relay.err" >&2; fail "the relay was not ready"; }
grep -qE "^allocated $TURN_HOST:[0-9]+\$" "$TEST_TMP/relay" || fail "no TCP allocation"
grep -qE "^dialled $TURN_HOST2:7000 echoed\$" "$TEST_TMP/relay" || fail "no echo through the relay"
relayed=$(awk '/^allocated/ {print $2}' "$TEST_TMP/relay")

"$lab" exec "$RUN" b "$TURNTCPPROBE" connect --to "$relayed" --text "hello relay" \
  >"$TEST_TMP/peer" 2>&1 || { cat "$TEST_TMP/peer" >&2; fail "the peer could not connect"; }
cat "$TEST_TMP/peer"
grep -q "^got relay: hello relay$" "$TEST_TMP/peer" || fail "the peer had no answer through the relay"
wait "$relay_pid" || { tail -30 "$TEST_TMP/relay.err" >&2; fail "the relay client failed"; }
cat "$TEST_TMP/relay"
grep -qE "^accepted 203\.0\.113\.22:[0-9]+ said hello relay\$" "$TEST_TMP/relay" || fail "no accepted peer"
grep -q "^released$" "$TEST_TMP/relay" || fail "not released"
echo "PASS"
