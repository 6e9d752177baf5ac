#!/usr/bin/env bash
# mdns_responder: an ICE agent on host a that gathers under a multicast-DNS name
# (query-and-gather) answers dig's one-shot questions from host b for that name with a's address;
# one that only asks (query-only) answers nobody, whatever name it was given.
#
# dig asks in two ways. Asked at the group (@224.0.0.251) the responder answers by unicast from its
# own address, as RFC 6762 section 6.7 has it; this dig connects its socket to the group, so its
# kernel refuses that answer (b counts it under UDP NoPorts, which is what the test checks).
# Asked at a's address, the answer comes from where dig sent, and dig prints it.
. "$(dirname "$0")/testlib.sh"
: "${MDNSPEER:?MDNSPEER must name the mdnspeer tool}"
command -v dig >/dev/null || { echo "SKIP: dig is not installed (run scripts/setup)"; exit 77; }

"$lab" up lan "$RUN"
# dig sends to the group without naming an interface, so b needs a route for it.
"$lab" exec "$RUN" b ip route add 224.0.0.0/4 dev eth0
addr_a=$("$lab" addr "$RUN" a)
name="vantrel-$RUN.local"

peer_pid=
stop_peer() {
  if [[ -n $peer_pid ]]; then
    kill -TERM "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" || fail "mdnspeer did not end cleanly"
    peer_pid=
  fi
}

# start_peer MODE: runs mdnspeer on a and waits for its candidates.
start_peer() {
  local out="$TEST_TMP/peer-$1.out"
  "$lab" exec "$RUN" a "$MDNSPEER" --mode "$1" --name "$name" >"$out" 2>"$TEST_TMP/peer-$1.err" &
  peer_pid=$!
  for _ in $(seq 100); do
    grep -q '^ready$' "$out" && break
    kill -0 "$peer_pid" 2>/dev/null || { cat "$TEST_TMP/peer-$1.err" >&2; fail "mdnspeer $1 ended"; }
    sleep 0.2
  done
  grep -q '^ready$' "$out" || fail "mdnspeer $1 did not gather"
  cat "$out"
}

ask() {
  "$lab" exec "$RUN" b dig +time=2 +tries=1 -p 5353 "@$1" "$name" A || true
}
# Datagrams that reached b for a port nobody listens on.
noports() {
  "$lab" exec "$RUN" b awk '/^Udp:/ && ++n == 2 {print $3}' /proc/net/snmp
}

start_peer query-and-gather
# Its candidates carry the name, not the address.
grep -q "^candidate $name:" "$TEST_TMP/peer-query-and-gather.out" || fail "candidates not under $name"
before=$(noports)
ask 224.0.0.251
(($(noports) > before)) || fail "query-and-gather: no answer to the question at the group"
answer=$(ask "$addr_a")
echo "$answer"
echo "$answer" | grep -Eq "^$name\.[[:space:]]+[0-9]+[[:space:]]+IN[[:space:]]+A[[:space:]]+$addr_a\$" ||
  fail "query-and-gather: no answer with $addr_a for $name"
stop_peer

start_peer query-only
before=$(noports)
ask 224.0.0.251
(($(noports) == before)) || fail "query-only: answered the question at the group"
answer=$(ask "$addr_a")
echo "$answer"
if echo "$answer" | grep -Eq "IN[[:space:]]+A[[:space:]]"; then
  fail "query-only: answered for $name"
fi
echo "$answer" | grep -q "no servers could be reached\|timed out" || fail "query-only: dig saw something"
stop_peer
echo "PASS"
