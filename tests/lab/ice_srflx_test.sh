#!/usr/bin/env bash
# Two ICE agents behind the endpoint-independent NATs gather their host and server-reflexive
# candidates from coturn's STUN service and connect server-reflexive to server-reflexive: the
# private host addresses cannot reach each other, and each selected pair runs between the two
# routers' public addresses.
. "$(dirname "$0")/testlib.sh"
: "${ICEPEER:?ICEPEER must name the icepeer tool}"

"$lab" up nat "$RUN"
turn_env
sig="$TEST_TMP/signal"
mkdir "$sig"
stun="stun:$TURN_HOST:$TURN_PORT"

"$lab" exec "$RUN" a "$ICEPEER" --dir "$sig" --name a --peer b --role controlling \
  --stun "$stun" >"$TEST_TMP/a.out" 2>"$TEST_TMP/a.err" &
pa=$!
"$lab" exec "$RUN" b "$ICEPEER" --dir "$sig" --name b --peer a --role controlled \
  --stun "$stun" >"$TEST_TMP/b.out" 2>"$TEST_TMP/b.err" &
pb=$!

A=203.0.113.21
B=203.0.113.22
wait_line "$TEST_TMP/a.out" "candidate srflx $A:[0-9]+\$" 20
wait_line "$TEST_TMP/b.out" "candidate srflx $B:[0-9]+\$" 20
grep -qE " candidate host 192\.168\.1\.[0-9]+:" "$TEST_TMP/a.out" || fail "a gathered no host candidate"
wait_line "$TEST_TMP/a.out" "selected $A:[0-9]+ $B:[0-9]+\$" 20
wait_line "$TEST_TMP/b.out" "selected $B:[0-9]+ $A:[0-9]+\$" 20
wait_line "$TEST_TMP/a.out" "exchanged 10\$" 20

touch "$sig/quit"
wait "$pa" || fail "the agent of a exited with an error"
wait "$pb" || fail "the agent of b exited with an error"
# An agent that starts its checks before the other's candidates have come through the files has
# no pair to ping yet and says so: that warning is about timing, not a fault. So is the STUN
# server's answer to a request the gatherer sent again when the first answer was slow: it comes
# after the candidate took the socket over, and the agent rightly discards it, as it carries no
# integrity of the peer's.
if grep -E " log (warn|error) " "$TEST_TMP/a.out" "$TEST_TMP/b.out" |
  grep -v "Failed to ping without candidate pairs" |
  grep -v "Discard success response with broken integrity from ($TURN_HOST:$TURN_PORT)"; then
  fail "the agents logged warnings"
fi
echo "PASS"
