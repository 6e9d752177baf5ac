#!/usr/bin/env bash
# Nomination over a network that drops only the nominations (binding requests with
# USE-CANDIDATE) sent to one of b's ports: the controlling agent gives each unanswered pair up
# after eight nominations and connects over a pair to the other port. Then, with nothing
# dropped, a manual renomination moves the traffic to the pair of the two other candidates, and
# the pair counters of both agents show it.
. "$(dirname "$0")/testlib.sh"
: "${ICEPEER:?ICEPEER must name the icepeer tool}"

"$lab" up lan "$RUN"
A=$("$lab" addr "$RUN" a)
B=$("$lab" addr "$RUN" b)
sig="$TEST_TMP/signal"
mkdir "$sig"

# A nomination from a: a binding request (type 0x0001 right after the UDP header) whose second
# attribute, after USERNAME (two 16-letter username fragments and a colon, padded to 36 bytes),
# is USE-CANDIDATE (0x0025). That puts its type 68 bytes into the datagram.
"$lab" exec "$RUN" b nft -f - <<NFT
table inet nomdrop {
  chain in {
    type filter hook input priority 0; policy accept;
    udp dport 40001 @th,64,16 0x0001 @th,544,16 0x0025 counter drop
  }
}
NFT

# a nominates once every pair has had 2 s to succeed: the most preferred pair (to b's 40001) goes
# first, as it could not if a pair to 40002 had succeeded alone by a's first chance to nominate.
"$lab" exec "$RUN" a "$ICEPEER" --dir "$sig" --name a --peer b --role controlling --renominate \
  --host-wait 2000 --addr "$A" --ports 40001,40002 >"$TEST_TMP/a.out" 2>"$TEST_TMP/a.err" &
pa=$!
"$lab" exec "$RUN" b "$ICEPEER" --dir "$sig" --name b --peer a --role controlled \
  --addr "$B" --ports 40001,40002 >"$TEST_TMP/b.out" 2>"$TEST_TMP/b.err" &
pb=$!

wait_line "$TEST_TMP/a.out" "exchanged 10\$" 20
gaveup=$(grep -cE "log warn Nominated pair .* did not answer 8 nominations, trying the next valid pair" \
  "$TEST_TMP/a.out") || true
((gaveup >= 1)) || fail "no nomination was given up"
first=$(grep -E -m1 " selected " "$TEST_TMP/a.out")
read -r _ _ local1 remote1 <<<"$first"
[[ $remote1 == "$B:40002" ]] || fail "connected over $first, not over b's second port"
dropped=$("$lab" exec "$RUN" b nft list table inet nomdrop | awk '/counter/ {print $(NF-3)}')
echo "gave up $gaveup pair(s); $dropped nominations dropped; connected $local1 -> $remote1"
((dropped >= 8)) || fail "only $dropped nominations were dropped"
"$lab" exec "$RUN" b nft delete table inet nomdrop

touch "$sig/renominate"
# Generous: the bound only matters when it fails, and sanitizer builds are slow.
moved=$(wait_line "$TEST_TMP/a.out" " renominated " 45)
read -r _ _ local2 remote2 <<<"$moved"
[[ $local2 != "$local1" && $remote2 == "$B:40001" ]] || fail "renominated to $local2 $remote2"
wait_line "$TEST_TMP/b.out" " selected $B:40001 $local2\$" 30
for ((i = 0; i < 400; i++)); do
  [[ $(grep -c "exchanged 10\$" "$TEST_TMP/a.out") -eq 2 ]] && break
  sleep 0.05
done
[[ $(grep -c "exchanged 10\$" "$TEST_TMP/a.out") -eq 2 ]] || fail "no datagrams over the new pair"

touch "$sig/quit"
wait "$pa" || fail "the agent of a exited with an error"
wait "$pb" || fail "the agent of b exited with an error"
cat "$TEST_TMP/a.out" "$TEST_TMP/b.out"

# Ten datagrams each way before the move, ten after, each on its own pair.
counters() { awk -v l="$2" -v r="$3" '$2 == "pair" && $3 == l && $4 == r {print $5, $6}' "$1"; }
[[ $(counters "$TEST_TMP/a.out" "$local1" "$remote1") == "sent=10 received=10" ]] ||
  fail "a's first pair: $(counters "$TEST_TMP/a.out" "$local1" "$remote1")"
[[ $(counters "$TEST_TMP/a.out" "$local2" "$remote2") == "sent=10 received=10" ]] ||
  fail "a's new pair: $(counters "$TEST_TMP/a.out" "$local2" "$remote2")"
[[ $(counters "$TEST_TMP/b.out" "$remote1" "$local1") == "sent=10 received=10" ]] ||
  fail "b's first pair: $(counters "$TEST_TMP/b.out" "$remote1" "$local1")"
[[ $(counters "$TEST_TMP/b.out" "$remote2" "$local2") == "sent=10 received=10" ]] ||
  fail "b's new pair: $(counters "$TEST_TMP/b.out" "$remote2" "$local2")"
echo "PASS"
