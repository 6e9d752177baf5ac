#!/usr/bin/env bash
# Two of our peer connections behind the endpoint-independent NATs, coturn as their STUN
# server: each gathers a server-reflexive candidate at its router's public address, they connect
# through the signaling files, carry messages on a data channel, restart ICE and carry more.
. "$(dirname "$0")/testlib.sh"
: "${PCPEER:?PCPEER must name the pcpeer tool}"

"$lab" up nat "$RUN"
turn_env
sig="$TEST_TMP/signal"
mkdir "$sig"
stun="stun:$TURN_HOST:$TURN_PORT"

"$lab" exec "$RUN" a "$PCPEER" --dir "$sig" --role offer --stun "$stun" \
  >"$TEST_TMP/a.out" 2>"$TEST_TMP/a.err" &
pa=$!
"$lab" exec "$RUN" b "$PCPEER" --dir "$sig" --role answer --stun "$stun" \
  >"$TEST_TMP/b.out" 2>"$TEST_TMP/b.err" &
pb=$!

A=203.0.113.21
B=203.0.113.22
wait_line "$TEST_TMP/a.out" "candidate srflx $A:[0-9]+\$" 30
wait_line "$TEST_TMP/b.out" "candidate srflx $B:[0-9]+\$" 30
wait_line "$TEST_TMP/a.out" " open\$" 60
wait_line "$TEST_TMP/a.out" " exchanged 10\$" 30
wait_line "$TEST_TMP/a.out" " restarted\$" 60
[ "$(grep -c ' exchanged 10$' "$TEST_TMP/a.out")" -ge 1 ] || fail "nothing crossed"
for ((i = 0; i < 600; i++)); do
  [ "$(grep -c ' exchanged 10$' "$TEST_TMP/a.out")" -ge 2 ] && break
  sleep 0.05
done
[ "$(grep -c ' exchanged 10$' "$TEST_TMP/a.out")" -ge 2 ] || fail "nothing crossed after the restart"

touch "$sig/quit"
wait "$pa" || fail "the offering side exited with an error: $(cat "$TEST_TMP/a.err")"
wait "$pb" || fail "the answering side exited with an error: $(cat "$TEST_TMP/b.err")"
grep -q " closed\$" "$TEST_TMP/a.out" || fail "the offering side did not close"
grep -q " closed\$" "$TEST_TMP/b.out" || fail "the answering side did not close"
echo "PASS"
