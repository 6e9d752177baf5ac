#!/usr/bin/env bash
# Two ICE agents behind the lab's symmetric NATs: the port a STUN server reports is useless to
# the other side, so they connect only through coturn, over relay candidates; without the TURN
# server their checks fail.
. "$(dirname "$0")/testlib.sh"
: "${ICEPEER:?ICEPEER must name the icepeer tool}"

"$lab" up symmetric "$RUN"
turn_env
stun="stun:$TURN_HOST:$TURN_PORT"
turn="turn:$TURN_HOST:$TURN_PORT"

# peers DIR ARGS...: starts the agents of a and b with ARGS, signalling through DIR; their pids
# are in DIR/pids.
peers() {
  local dir=$1 pa pb
  shift
  mkdir "$dir"
  "$lab" exec "$RUN" a env TURN_PASSWORD="$TURN_PASSWORD" "$ICEPEER" --dir "$dir" --name a \
    --peer b --role controlling "$@" >"$dir/a.out" 2>"$dir/a.err" &
  pa=$!
  "$lab" exec "$RUN" b env TURN_PASSWORD="$TURN_PASSWORD" "$ICEPEER" --dir "$dir" --name b \
    --peer a --role controlled "$@" >"$dir/b.out" 2>"$dir/b.err" &
  pb=$!
  echo "$pa $pb" >"$dir/pids"
}

# Both pairs of agents at once: one without the TURN server, one with it.
direct="$TEST_TMP/direct"
relay="$TEST_TMP/relay"
peers "$direct" --stun "$stun"
peers "$relay" --stun "$stun" --turn "$turn" --turn-user "$TURN_USER"

# With the relay: the selected pair runs through coturn's relayed addresses.
wait_line "$relay/a.out" "candidate relay $TURN_HOST:[0-9]+ udp\$" 20
wait_line "$relay/b.out" "candidate relay $TURN_HOST:[0-9]+ udp\$" 20
sel=$(wait_line "$relay/a.out" " selected " 30)
[[ $sel == *" $TURN_HOST:"* ]] || fail "a selected a pair without a relay candidate: $sel"
wait_line "$relay/a.out" "exchanged 10\$" 20
touch "$relay/quit"
read -r pa pb <"$relay/pids"
wait "$pa" || fail "the agent of a exited with an error"
wait "$pb" || fail "the agent of b exited with an error"

# Without it: the agents give up connecting (icepeer waits 20 s), having selected nothing.
read -r pa pb <"$direct/pids"
if wait "$pa"; then fail "the agent of a connected without the relay"; fi
grep -q "connecting:" "$direct/a.err" || { cat "$direct/a.err" >&2; fail "a failed for another reason"; }
touch "$direct/quit"
wait "$pb" || true
if grep -E " selected " "$direct/a.out" "$direct/b.out"; then
  fail "the agents selected a pair without the relay"
fi
echo "PASS"
