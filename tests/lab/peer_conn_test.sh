#!/usr/bin/env bash
# Two of the daemon's peer connections, one process in each of the lab's hosts a and b, their
# signaling envelopes relayed through a shared folder. The dialling side (a) builds its route;
# each scenario checks the path it ends on and then carries messages on the primary channel.
#
#   peer_conn_test.sh lan        host candidates on one segment: "ice.path.lan"
#   peer_conn_test.sh nat        through the endpoint-independent NATs: "ice.path.hole_punch", the
#                                peer's public mapping discovered once; then a moves to a new
#                                address and repairs ("ice.restarting_moved"), then loses its
#                                uplink until the route is dead and repairs on request
#   peer_conn_test.sh hairpin    both behind one router: "ice.path.hairpin"; with recording on,
#                                each side's "ice" record names the path of its own verdict
#   peer_conn_test.sh symmetric  symmetric NATs and coturn: "ice.path.relay", relay candidates
#                                sent only after the first server-reflexive one
#   peer_conn_test.sh mismatch   a expects another fingerprint: outcome 8, a fingerprint mismatch
#   peer_conn_test.sh flap       behind the NATs with coturn on a direct path: two unplugs of a
#                                within 60 s move it onto a relay pair
#   peer_conn_test.sh unblock    behind the NATs with coturn, direct UDP dropped in router A until
#                                "ice.path.relay"; once allowed, a asks for a direct pair ("asked")
#                                and ends on "ice.path.hole_punch" within 20 s
#   peer_conn_test.sh records    on the lan with recording on: connect and close give "ice"
#                                records with one att, ok and path on both sides, then "death"
#                                and "tunnel" records "closed_here" on a, "closed_by_peer" on b
#   peer_conn_test.sh wire       recording on, a on a relay pair whose way to coturn goes through
#                                the impairment relay with loss: a bulk transfer writes "wire"
#                                records for T3 timeouts
#   peer_conn_test.sh cap        the same through the impairment relay's rate limit: a bulk
#                                transfer writes a passive "cap" record
#   peer_conn_test.sh probe      the same rate limit, b serving a throughput probe up from a:
#                                its result, written as an active "cap" record, and its rate
#                                beside the limit
. "$(dirname "$0")/testlib.sh"
: "${CONNPEER:?CONNPEER must name the connpeer tool}"
scenario=${1:?scenario}

topo=$scenario
case $scenario in
  mismatch | flap | unblock) topo=nat ;;
  records | wire | cap | probe) topo=lan ;;
esac
"$lab" up "$topo" "$RUN"
turn_env
sig="$TEST_TMP/signal"
mkdir "$sig"
chmod 0755 "$TEST_TMP"

args=(--stun "stun:$TURN_HOST:$TURN_PORT")
case $scenario in
  symmetric | flap | unblock)
    args+=(--turn "turn:$TURN_HOST:$TURN_PORT" --turn-user "$TURN_USER")
    ;;
esac
dial_args=()
answer_args=()
[[ $scenario == mismatch ]] && dial_args=(--wrong-fingerprint)
case $scenario in
  hairpin | records | wire | cap | probe)
    mkdir "$sig/diag-dial" "$sig/diag-answer"
    dial_args+=(--diag "$sig/diag-dial")
    answer_args+=(--diag "$sig/diag-answer")
    ;;
esac
# a reaches coturn only through the impairment relay on its own address, and on relay pairs only.
impair_args=()
CAP_RATE=100000
case $scenario in
  wire) impair_args=(--loss 20% --rate 200k --seed 7) ;;
  cap | probe) impair_args=(--rate "$CAP_RATE") ;;
esac
[[ $scenario == probe ]] && answer_args+=(--serve-probe)
if ((${#impair_args[@]})); then
  a_addr=$("$lab" addr "$RUN" a)
  "$lab" exec "$RUN" a "$IMPAIR" --listen "$a_addr:34780" --to "$TURN_HOST:$TURN_PORT" \
    "${impair_args[@]}" >"$TEST_TMP/impair.out" 2>&1 &
  for _ in $(seq 1200); do
    "$lab" exec "$RUN" a ss -Hlun "sport = :34780" | grep -q . && break
    sleep 0.05
  done
  dial_args+=(--turn "turn:$a_addr:34780" --turn-user "$TURN_USER" --force-relay)
fi

if [[ $scenario == unblock ]]; then
  # Router A drops UDP to and from B's public address until a relay path has been chosen.
  "$lab" exec "$RUN" ra nft -f - <<EOF
table ip block {
  chain direct {
    type filter hook forward priority -10; policy accept;
    ip daddr 203.0.113.22 meta l4proto udp drop
    ip saddr 203.0.113.22 meta l4proto udp drop
  }
}
EOF
fi

"$lab" exec "$RUN" a env TURN_PASSWORD="$TURN_PASSWORD" "$CONNPEER" --dir "$sig" --role dial \
  "${args[@]}" "${dial_args[@]}" >"$TEST_TMP/a.out" 2>"$TEST_TMP/a.err" &
pa=$!
"$lab" exec "$RUN" b env TURN_PASSWORD="$TURN_PASSWORD" "$CONNPEER" --dir "$sig" --role answer \
  "${args[@]}" "${answer_args[@]}" >"$TEST_TMP/b.out" 2>"$TEST_TMP/b.err" &
pb=$!

# cmd SIDE LINE: hands the side its next command.
declare -A sent=([dial]=0 [answer]=0)
cmd() {
  local side=$1 n
  n=$((sent[$side] + 1))
  sent[$side]=$n
  echo "$2" >"$sig/cmd-$side/$n.tmp"
  mv "$sig/cmd-$side/$n.tmp" "$sig/cmd-$side/$n"
}

# ms LINE: the wall time in milliseconds at the start of a printed line.
ms() { awk '{print $1}' <<<"$1"; }

finish() {
  cmd dial quit
  cmd answer quit
  wait "$pa" || fail "the dialling side exited with an error: $(cat "$TEST_TMP/a.err")"
  wait "$pb" || fail "the answering side exited with an error: $(cat "$TEST_TMP/b.err")"
  grep -q " closed\$" "$TEST_TMP/a.out" || fail "the dialling side did not close"
  grep -q " closed\$" "$TEST_TMP/b.out" || fail "the answering side did not close"
  echo "PASS"
}

out=$(wait_line "$TEST_TMP/a.out" " outcome [0-9]+ " 60)
echo "$out"

if [[ $scenario == mismatch ]]; then
  [[ $out == *" outcome 8 "*"[mismatch]"* ]] || fail "not a fingerprint mismatch: $out"
  grep -q " open\$" "$TEST_TMP/a.out" && fail "the dialling side opened a mismatched peer"
  finish
  exit 0
fi

[[ $out == *" outcome 0 "* ]] || fail "the route was not built: $out"
open=$(wait_line "$TEST_TMP/a.out" " open\$" 5)
dial=$(wait_line "$TEST_TMP/a.out" " dial\$" 1)
echo "dial-to-open $(($(ms "$open") - $(ms "$dial"))) ms"

verdict=ice.path.lan
case $topo in
  nat) verdict=ice.path.hole_punch ;;
  hairpin) verdict=ice.path.hairpin ;;
  symmetric) verdict=ice.path.relay ;;
esac
if [[ $scenario == unblock ]]; then verdict=ice.path.relay; fi
((${#impair_args[@]})) && verdict=ice.path.relay
wait_line "$TEST_TMP/a.out" " event $verdict( |\$)" 10
if grep -E " event ice\.path\.[a-z_]+" "$TEST_TMP/a.out" | grep -v " event $verdict" >&2; then
  fail "another path verdict than $verdict"
fi
if [[ $scenario != probe ]]; then
  cmd dial "exchange 10"
  wait_line "$TEST_TMP/a.out" " exchanged 10\$" 30
fi

case $scenario in
  unblock)
    # Direct UDP allowed again: the controlling end asks for a direct pair and gets it.
    "$lab" exec "$RUN" ra nft delete table ip block
    lifted=$(date +%s%3N)
    asked=$(wait_line "$TEST_TMP/a.out" " event ice.manual_renomination" 25)
    echo "$asked"
    [[ $asked == *" asked "* ]] || fail "no direct pair asked for: $asked"
    direct=$(wait_line "$TEST_TMP/a.out" " event ice.path.hole_punch( |\$)" 20)
    echo "lift-to-direct $(($(ms "$direct") - lifted)) ms"
    cmd dial "exchange 10"
    flowing=""
    for ((i = 0; i < 30 * 20; i++)); do
      flowing=$(grep -E " exchanged 10\$" "$TEST_TMP/a.out" | sed -n 2p || true)
      [[ -n $flowing ]] && break
      sleep 0.05
    done
    [[ -n $flowing ]] || fail "no data flowed on the direct path"
    ;;
  flap)
    # Two unplugs within 60 s: the second disconnect moves a onto a relay pair.
    for round in 1 2; do
      "$lab" unplug "$RUN" a
      for ((i = 0; i < 30 * 20; i++)); do
        [[ $(grep -c " event ice.state disconnected" "$TEST_TMP/a.out" || true) -ge $round ]] && break
        sleep 0.05
      done
      [[ $(grep -c " event ice.state disconnected" "$TEST_TMP/a.out" || true) -ge $round ]] ||
        fail "unplug $round did not disconnect ICE"
      "$lab" restore "$RUN" a
      if [[ $round == 1 ]]; then
        for ((i = 0; i < 30 * 20; i++)); do
          [[ $(grep -c " event ice.state connected" "$TEST_TMP/a.out" || true) -ge 2 ]] && break
          sleep 0.05
        done
      fi
    done
    moved=$(wait_line "$TEST_TMP/a.out" " event ice.manual_renomination flapping" 30)
    [[ $moved == *"flapping: asked "* ]] || fail "not moved onto a relay: $moved"
    wait_line "$TEST_TMP/a.out" " event ice.path.relay" 30
    ;;
  symmetric)
    # Each side's relay candidates went out only after its first server-reflexive one.
    for side in dial answer; do
      first_srflx="" first_relay=""
      for f in $(ls "$sig/to-$side" | grep -E '^[0-9]+$' | sort -n); do
        if grep -q " typ srflx" "$sig/to-$side/$f"; then
          first_srflx=${first_srflx:-$f}
        elif grep -q " typ relay" "$sig/to-$side/$f"; then
          first_relay=${first_relay:-$f}
        fi
      done
      [[ -n $first_relay ]] || fail "no relay candidate reached the $side side"
      [[ -n $first_srflx ]] || fail "no server-reflexive candidate reached the $side side"
      ((first_srflx < first_relay)) ||
        fail "a relay candidate (envelope $first_relay) went before the first srflx ($first_srflx)"
    done
    ;;
  hairpin)
    # The records judge the path as the events do: the router that turned the packets around is
    # this side's own public address, whatever the candidates' kinds.
    for side in "a dial" "b answer"; do
      read -r host dir <<<"$side"
      said=$(grep -E -o " event ice\.path\.[a-z_]+" "$TEST_TMP/$host.out" | tail -1)
      said=${said#" event ice.path."}
      [[ -n $said ]] || fail "$host emitted no path verdict"
      # The last path the records took, from the attempt or a later switch.
      recorded=""
      for ((i = 0; i < 10 * 20; i++)); do
        recorded=$(jq -r 'if .kind == "ice" and .result.ok then .result.path
          elif .kind == "switch" then .path else empty end' \
          "$sig/diag-$dir/diag.jsonl" 2>/dev/null | tail -1)
        [[ $recorded == "$said" ]] && break
        sleep 0.05
      done
      echo "$host: event $said, record $recorded"
      [[ $recorded == "$said" ]] || fail "$host's ice record says \"$recorded\", its event \"$said\""
    done
    ;;
  nat)
    # The peer's public mapping is named once, as the router's public address.
    mapfile -t found < <(grep " discovered " "$TEST_TMP/a.out" || true)
    echo "discovered: ${found[*]:-none}"
    ((${#found[@]} <= 1)) || fail "the peer's public mapping was discovered more than once"
    for line in "${found[@]}"; do
      [[ $line == *" discovered 203.0.113.22" ]] || fail "an unexpected mapping: $line"
    done

    # a moves to a new address on its segment; the repair restarts ICE and data flows again.
    "$lab" move "$RUN" a 192.168.1.3/24 192.168.1.1
    moved=$(date +%s%3N)
    cmd dial repair-path
    wait_line "$TEST_TMP/a.out" " event ice.restarting_moved" 15
    cmd dial "exchange 10"
    flowing=""
    for ((i = 0; i < 60 * 20; i++)); do
      flowing=$(grep -E " exchanged 10\$" "$TEST_TMP/a.out" | sed -n 2p || true)
      [[ -n $flowing ]] && break
      sleep 0.05
    done
    [[ -n $flowing ]] || fail "no data flowed after the move"
    echo "move-to-flowing $(($(ms "$flowing") - moved)) ms"

    # Cut off until the route is dead; restored, a repair on request brings it back.
    "$lab" cut "$RUN" a
    wait_line "$TEST_TMP/a.out" " route dead\$" 90
    "$lab" restore "$RUN" a
    cmd dial repair-request
    n=$(grep -c " outcome " "$TEST_TMP/a.out")
    for ((i = 0; i < 60 * 20; i++)); do
      [[ $(grep -c " outcome " "$TEST_TMP/a.out") -gt $n ]] && break
      sleep 0.05
    done
    again=$(grep " outcome " "$TEST_TMP/a.out" | tail -1)
    [[ $again == *" outcome 0 "* ]] || fail "the repair on request did not restore the route: $again"
    wait_line "$TEST_TMP/a.out" " route alive\$" 30
    ;;
  wire | cap)
    # Enough bytes to keep the impaired way busy for several of the sampler's ticks.
    bytes=1200000
    [[ $scenario == cap ]] && bytes=$((CAP_RATE * 8))
    cmd dial "bulk $bytes"
    if [[ $scenario == wire ]]; then
      # Mid-transfer the lossy way goes silent for 6 s: whatever is in flight then comes back
      # only through retransmission timeouts, several of them at the association's longest
      # timeout. The relay is paused by the pid that holds its socket.
      sleep 2
      impair_pid=$("$lab" exec "$RUN" a ss -Hlunp "sport = :34780" | grep -o 'pid=[0-9]*' |
        head -1 | cut -d= -f2)
      [[ -n $impair_pid ]] || fail "the impairment relay's pid was not found"
      kill -STOP "$impair_pid"
      sleep 6
      kill -CONT "$impair_pid"
    fi
    bulked=$(wait_line "$TEST_TMP/a.out" " bulked " 120)
    echo "$bulked"
    ;;
esac

# records FILE KIND: the records of one kind, one JSON object a line.
records() { jq -c --arg k "$2" 'select(.kind == $k)' "$1"; }

case $scenario in
  records)
    # a ends the connection; b sees it end before it is asked to quit.
    cmd dial quit
    wait "$pa" || fail "the dialling side exited with an error: $(cat "$TEST_TMP/a.err")"
    cmd answer "wait-closed 30"
    seen=$(wait_line "$TEST_TMP/b.out" " (peer-closed|still-open)\$" 40)
    [[ $seen == *peer-closed ]] || fail "b did not see the peer end the connection"
    cmd answer quit
    wait "$pb" || fail "the answering side exited with an error: $(cat "$TEST_TMP/b.err")"
    fa="$sig/diag-dial/diag.jsonl" fb="$sig/diag-answer/diag.jsonl"
    echo "--- a"; cat "$fa"; echo "--- b"; cat "$fb"
    for f in "$fa" "$fb"; do
      [[ $(records "$f" ice | wc -l) == 1 ]] || fail "not one ice record in $f"
    done
    ia=$(records "$fa" ice) ib=$(records "$fb" ice)
    for key in .att .result.ok .result.path; do
      [[ $(jq -c "$key" <<<"$ia") == "$(jq -c "$key" <<<"$ib")" ]] ||
        fail "the sides' ice records differ in $key"
    done
    [[ $(jq -c '[.result.ok, .result.path, .role]' <<<"$ia") == '[true,"lan","offer"]' ]] ||
      fail "a's ice record: $ia"
    [[ $(jq -r .role <<<"$ib") == answer ]] || fail "b's ice record: $ib"
    att=$(jq -r .att <<<"$ia")
    for side in "$fa closed_here" "$fb closed_by_peer"; do
      read -r f end <<<"$side"
      # The death record, then the tunnel record, last of all; both of the one tunnel.
      tail -2 "$f" | jq -e -s --arg e "$end" --arg att "$att" \
        '.[0].kind == "death" and .[0].cause == $e and .[0].tun == $att and
         .[1].kind == "tunnel" and .[1].end == $e and .[1].tun == $att and
         .[1].atts == [$att] and .[1].paths == ["lan"] and .[1].sent > 0 and .[1].recv > 0' \
        >/dev/null ||
        fail "$f does not end in death and tunnel records \"$end\""
      [[ $(records "$f" tunnel | wc -l) == 1 ]] || fail "more than one tunnel record in $f"
    done
    grep -q " closed\$" "$TEST_TMP/a.out" || fail "the dialling side did not close"
    grep -q " closed\$" "$TEST_TMP/b.out" || fail "the answering side did not close"
    echo "PASS"
    exit 0
    ;;
esac

case $scenario in
  probe)
    cmd dial "probe up"
    probed=$(wait_line "$TEST_TMP/a.out" " probe " 30)
    echo "$probed"
    wait_line "$TEST_TMP/b.out" " served" 10
    ;;&
  wire | cap | probe)
    cmd dial quit
    cmd answer quit
    wait "$pa" || fail "the dialling side exited with an error: $(cat "$TEST_TMP/a.err")"
    wait "$pb" || fail "the answering side exited with an error: $(cat "$TEST_TMP/b.err")"
    fa="$sig/diag-dial/diag.jsonl" fb="$sig/diag-answer/diag.jsonl"
    # Each side's death record names the relay pair it ended on, even when its candidates had
    # already left the statistics.
    for f in "$fa" "$fb"; do
      records "$f" death | jq -e 'select(.path == "relay" and (.pair | test("relay\\(")))' \
        >/dev/null || fail "$f: the death record does not name the relay pair: $(records "$f" death)"
    done
    ;;&
  wire)
    # Both sides send in bulk (b echoes): T3 timeouts on either side's lossy way count.
    records "$fa" wire
    records "$fb" wire
    cat "$fa" "$fb" | jq -e -s '[.[] | select(.kind == "wire" and .why == "t3" and .t3 >= 3
      and .path == "relay")] | length > 0' >/dev/null || fail "no wire record for T3 timeouts"
    echo "PASS"
    exit 0
    ;;
  cap)
    # a's sending backs up behind the rate limit: a passive episode upward on the relay path,
    # its rate no higher than the limit lets through.
    caps=$(records "$fa" cap)
    echo "$caps"
    [[ -n $caps ]] || fail "no cap record on the dialling side"
    jq -e -s --argjson limit "$CAP_RATE" '[.[] | select(.dir == "up" and (.active | not)
      and .path == "relay" and .rate > 0 and .rate <= $limit and .held_max > 0)] | length > 0' \
      <<<"$caps" >/dev/null || fail "no passive upward cap record within the rate limit"
    echo "cap rate $(jq -s 'map(.rate) | max' <<<"$caps") B/s beside the limit $CAP_RATE B/s"
    echo "PASS"
    exit 0
    ;;
  probe)
    [[ $probed =~ \ probe\ up\ ([0-9]+)($|\ rough$) ]] || fail "the probe failed: $probed"
    rate=${BASH_REMATCH[1]}
    echo "probe rate $rate B/s beside the limit $CAP_RATE B/s"
    ((rate > 0 && rate <= CAP_RATE)) || fail "a probe rate outside what the limit lets through"
    active=$(records "$fa" cap | jq -c 'select(.active)')
    echo "$active"
    jq -e --argjson rate "$rate" '.dir == "up" and .rate == $rate and .path == "relay"' \
      <<<"$active" >/dev/null || fail "no active cap record of the probe's result"
    echo "PASS"
    exit 0
    ;;
esac

finish
