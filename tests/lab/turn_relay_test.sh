#!/usr/bin/env bash
# Our relayed connection against coturn, from behind a NAT. To coturn's UDP echo peer the first
# datagram goes as a Send indication and, once the channel is bound, the next as ChannelData;
# each echo comes back through the relay (a Data indication, then ChannelData on the channel).
# Datagrams forged with the server's address (a STUN request, ChannelData on an unknown channel,
# stray bytes) are dropped and the client goes on. An allocation the server has lost (its coturn
# restarted) answers the refresh with 437, which stops all refreshing.
. "$(dirname "$0")/testlib.sh"
: "${TURNPROBE:?TURNPROBE must name the turnprobe tool}"
command -v turnutils_peer >/dev/null || {
  echo "skipped: coturn's turnutils_peer is not installed" >&2
  exit 77
}

"$lab" up nat "$RUN"
turn_env
srv_ns=$("$lab" ns "$RUN" srv)

# The echo peer on the server's second address. It stops by itself.
peer="$TURN_HOST2:3491"
timeout 150 ip netns exec "$srv_ns" turnutils_peer -L "$TURN_HOST2" -p 3491 >/dev/null 2>&1 </dev/null &
peer_pid=$!
for ((i = 0; i < 1200; i++)); do
  ip netns exec "$srv_ns" ss -Hlun "sport = :3491" | grep -q . && break
  sleep 0.05
done
ip netns exec "$srv_ns" ss -Hlun "sport = :3491" | grep -q . || fail "the echo peer did not start"

"$lab" exec "$RUN" a env TURN_PASSWORD="$TURN_PASSWORD" "$TURNPROBE" --user "$TURN_USER" \
  --server "$TURN_HOST:$TURN_PORT" --peer "$peer" --pause 60 --go "$TEST_TMP/forged" \
  >"$TEST_TMP/out" 2>"$TEST_TMP/err" &
probe=$!
wait_line "$TEST_TMP/out" "^paused\$" 30 >/dev/null
# The client's socket as the NAT maps it (it keeps the inside port), reached with the server's
# address forged from the server's host: only such packets pass the NAT at all. The probe's
# pause ends once they are out.
local_port=$(grep -oE "local=[0-9]+" "$TEST_TMP/out" | cut -d= -f2)
"$lab" exec "$RUN" srv "$TURNPROBE" --forge "$TURN_HOST:$TURN_PORT" --to "203.0.113.21:$local_port"
touch "$TEST_TMP/forged"
wait "$probe" || { cat "$TEST_TMP/err" >&2; fail "turnprobe failed"; }
cat "$TEST_TMP/out"
for line in "sent ping-1 as indication" "echo ping-1 from $peer" "sent ping-2 as channel data" \
  "echo ping-2 from $peer" "echo ping-3 from $peer" "released"; do
  grep -qx "$line" "$TEST_TMP/out" || fail "no line '$line'"
done
# How the echoes came back: the first before the channel was bound, the others on it. The bind
# runs beside the first send, so on a slow machine the server can have the channel before the
# first echo arrives; then that echo rightly comes on the channel too (the bind's answer and the
# echo reach the client in that order, but its log lines may not).
grep -aq "Data indication received from $peer" "$TEST_TMP/err" ||
  echo "the channel was bound before the first echo came back"
grep -aq "Channel data received from $peer (ch=16384)" "$TEST_TMP/err" || fail "no ChannelData"
grep -aq "Dropped inbound packet from $TURN_HOST:$TURN_PORT: unexpected STUN request" \
  "$TEST_TMP/err" || fail "the forged request did not reach the client"
grep -aq "no binding found for channel: 32766" "$TEST_TMP/err" ||
  fail "the forged ChannelData did not reach the client"
kill "$peer_pid" 2>/dev/null || true
wait "$peer_pid" || true  # ended by the signal

# A coturn instance of this test's own, restarted under the client's allocation.
conf="$TEST_TMP/own.conf"
umask 077
cat >"$conf" <<CONF
listening-ip=$TURN_HOST
relay-ip=$TURN_HOST
listening-port=3492
min-port=59000
max-port=59999
realm=$TURN_REALM
lt-cred-mech
user=$TURN_USER:$TURN_PASSWORD
no-tls
no-dtls
no-cli
pidfile=$TEST_TMP/own.pid
log-file=$TEST_TMP/own.log
simple-log
verbose
CONF
start_own() {
  timeout 120 ip netns exec "$srv_ns" turnserver -c "$conf" >/dev/null 2>&1 </dev/null &
  own_pid=$!
  for ((i = 0; i < 1200; i++)); do
    n=$(cat "$TEST_TMP/own.log" 2>/dev/null | grep -c "Total General servers" || true)
    ((n >= $1)) && return 0
    sleep 0.05
  done
  fail "coturn did not start"
}
start_own 1
"$lab" exec "$RUN" a env TURN_PASSWORD="$TURN_PASSWORD" "$TURNPROBE" --user "$TURN_USER" \
  --server "$TURN_HOST:3492" --refresh-after 60 --go "$TEST_TMP/restarted" \
  >"$TEST_TMP/lost" 2>"$TEST_TMP/lost.err" &
probe=$!
wait_line "$TEST_TMP/lost" "^allocated " 30 >/dev/null
kill "$own_pid"
wait "$own_pid" || true  # ended by the signal
start_own 2
# The refresh goes out once the new coturn listens, however long its start took.
touch "$TEST_TMP/restarted"
wait "$probe" || { cat "$TEST_TMP/lost.err" >&2; fail "turnprobe failed"; }
cat "$TEST_TMP/lost"
grep -qx "refreshing=false" "$TEST_TMP/lost" ||
  { grep -ai "refresh" "$TEST_TMP/lost.err" >&2; fail "refreshing goes on"; }
grep -aE "Stopped refreshing the allocation: .*error 437" "$TEST_TMP/lost.err" ||
  { grep -ai "refresh" "$TEST_TMP/lost.err" >&2; fail "not stopped by a 437"; }
kill "$own_pid"
wait "$own_pid" || true  # ended by the signal
echo "PASS"
