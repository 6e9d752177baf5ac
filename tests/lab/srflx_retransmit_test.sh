#!/usr/bin/env bash
# Server-reflexive gathering over a path that loses the first two Binding requests: router ra
# drops them on their way to coturn. The request goes out again on the retransmission schedule,
# and the third send (1.5 s after the first) still gives the server-reflexive candidate within
# the 5 s limit of the query.
. "$(dirname "$0")/testlib.sh"
: "${ICEPEER:?ICEPEER must name the icepeer tool}"

"$lab" up nat "$RUN"
turn_env

# A Binding request has the STUN message type 0x0001 right after the UDP header. The limit's
# bucket holds two packets and refills once an hour, so the first two match and are dropped.
"$lab" exec "$RUN" ra nft -f - <<NFT
table inet lossy {
  chain lose {
    type filter hook forward priority 0; policy accept;
    ip daddr $TURN_HOST udp dport $TURN_PORT @th,64,16 0x0001 limit rate 1/hour burst 2 packets counter drop
  }
}
NFT

start=$(date +%s%3N)
"$lab" exec "$RUN" a "$ICEPEER" --gather-only --stun "stun:$TURN_HOST:$TURN_PORT" \
  >"$TEST_TMP/a.out" 2>"$TEST_TMP/a.err" ||
  { cat "$TEST_TMP/a.err" >&2; fail "icepeer failed"; }
cat "$TEST_TMP/a.out"

dropped=$("$lab" exec "$RUN" ra nft list table inet lossy | awk '/counter/ {print $(NF-3)}')
[[ $dropped == 2 ]] || fail "the router dropped $dropped Binding requests, not 2"
line=$(grep -E -m1 " candidate srflx 203\.0\.113\.21:[0-9]+\$" "$TEST_TMP/a.out") ||
  fail "no server-reflexive candidate after two lost requests"
if grep -q "failed to get server reflexive address" "$TEST_TMP/a.out"; then
  fail "a query gave up"
fi
echo "server-reflexive candidate $(( ${line%% *} - start )) ms after the start, 2 requests lost"
echo "PASS"
