#!/usr/bin/env bash
# Two ICE agents in two hosts on one bridge connect over host candidates and exchange datagrams;
# when every packet of host a is dropped, both agents go Disconnected once the silence passes
# 5 s and Failed once it passes 30 s (5 s + 25 s), never Failed straight from Connected.
. "$(dirname "$0")/testlib.sh"
: "${ICEPEER:?ICEPEER must name the icepeer tool}"

"$lab" up lan "$RUN"
A=$("$lab" addr "$RUN" a)
B=$("$lab" addr "$RUN" b)
sig="$TEST_TMP/signal"
mkdir "$sig"

"$lab" exec "$RUN" a "$ICEPEER" --dir "$sig" --name a --peer b --role controlling \
  --addr "$A" --ports 40000 --stream >"$TEST_TMP/a.out" 2>"$TEST_TMP/a.err" &
pa=$!
"$lab" exec "$RUN" b "$ICEPEER" --dir "$sig" --name b --peer a --role controlled \
  --addr "$B" --ports 40000 >"$TEST_TMP/b.out" 2>"$TEST_TMP/b.err" &
pb=$!

wait_line "$TEST_TMP/a.out" "selected $A:40000 $B:40000\$" 20
wait_line "$TEST_TMP/b.out" "selected $B:40000 $A:40000\$" 20
wait_line "$TEST_TMP/a.out" "exchanged 10\$" 20

# From here on host a neither sends nor receives anything. The silence starts somewhere between
# the two readings (loading the rules can take a while on a busy machine): the earliest bounds
# how soon a state may change, the latest how late.
cut=$(date +%s%3N)
"$lab" exec "$RUN" a nft -f - <<NFT
table inet icedrop {
  chain in { type filter hook input priority 0; policy drop; }
  chain out { type filter hook output priority 0; policy drop; }
}
NFT
cut_end=$(date +%s%3N)
echo "traffic of a dropped between $cut and $cut_end"

for host in a b; do
  out="$TEST_TMP/$host.out"
  failed=$(wait_line "$out" " state Failed\$" 45)
  disconnected=$(grep -E -m1 " state Disconnected\$" "$out") || fail "$host: failed without being disconnected"
  d=$((${disconnected%% *} - cut))
  f=$((${failed%% *} - cut))
  d_end=$((${disconnected%% *} - cut_end))
  f_end=$((${failed%% *} - cut_end))
  echo "$host: disconnected after ${d_end}-${d} ms, failed after ${f_end}-${f} ms"
  states=$(awk '$2 == "state" {printf "%s ", $3}' "$out")
  [[ $states == "Checking Connected Disconnected Failed "* ]] || fail "$host: states were: $states"
  # Silence above 5 s (30 s), seen at a contact step: they come every 2 s while connected.
  ((d >= 4500 && d_end <= 8500)) || fail "$host: disconnected after ${d_end}-${d} ms"
  ((f >= 29500 && f_end <= 33500)) || fail "$host: failed after ${f_end}-${f} ms"
done

touch "$sig/quit"
wait "$pa" || fail "the agent of a exited with an error"
wait "$pb" || fail "the agent of b exited with an error"
echo "PASS"
