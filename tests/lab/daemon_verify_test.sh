#!/usr/bin/env bash
# The verification runs of the vantrel program on one lab topology: `vantrel --listen` in host a
# and `vantrel --connect` in host b, each signed in through its own login door against the
# development control server in srv (coturn's shared-secret instance as STUN and TURN server).
#
#   daemon_verify_test.sh lan        the round trip on a direct path on the local network; then a
#                                    --connect whose way to the relay goes through the impairment
#                                    relay with a delay, on the relay only (--force-relay):
#                                    SIGINT while it waits for the reply ends it with status 0
#   daemon_verify_test.sh nat        the round trip through a hole punched across the NATs; with
#                                    --force-relay through the relay server; with
#                                    --fake-fingerprint the tunnel is refused as another device,
#                                    after the warnings that name the flag
#   daemon_verify_test.sh symmetric  the round trip through the relay server
#   daemon_verify_test.sh hairpin    the round trip through the shared router, and again with
#                                    --no-private-candidates, which pairs none of the peer's
#                                    host candidates
#
# A round trip: b ends with status 0, its log holding the reply and "tunnel verified: round trip
# complete"; a's log holds `peer says: "ping"`. While the vantrel under test refuses --listen and
# --connect as not built yet, the test is skipped.
. "$(dirname "$0")/testlib.sh"
. "$(dirname "$0")/daemonlib.sh"
topo=${1:?topology}

"$lab" up "$topo" "$RUN"
control_flags=()
if [[ $topo == lan ]]; then
  # b's only TURN server is the impairment relay on its own address, in front of coturn.
  b_addr=$("$lab" addr "$RUN" b)
  control_flags=(--turn-uri "turn:$b_addr:34780?transport=udp")
fi
control_up "${control_flags[@]}"

impair_pid=""
# impair_start FLAG...: (lan) the impairment relay on b's address, in front of coturn's
# shared-secret instance.
impair_start() {
  if [[ -n $impair_pid ]]; then
    kill -TERM "$impair_pid" 2>/dev/null || true
    wait "$impair_pid" || true
  fi
  "$lab" exec "$RUN" b "$IMPAIR" --listen "$b_addr:34780" --to "$TURN_HOST:$TURN_REST_PORT" "$@" \
    >>"$TEST_TMP/impair.out" 2>&1 &
  impair_pid=$!
  for _ in $(seq 1200); do
    "$lab" exec "$RUN" b ss -Hlun "sport = :34780" | grep -q . && return
    alive_pid "$impair_pid" || fail "the impairment relay exited: $(cat "$TEST_TMP/impair.out")"
    sleep 0.05
  done
  fail "the impairment relay did not start"
}
[[ $topo == lan ]] && impair_start

daemon a a --listen
listener=$daemon_pid
sign_in a >/dev/null

runs=0
# connect FLAG...: one `vantrel --connect` in b, to the end (90 s at most); its log lines of this
# run in $TEST_TMP/b.run, its status in `ended`. The first run signs in on the door.
connect() {
  runs=$((runs + 1))
  local from=1
  [[ -f $TEST_TMP/b.log ]] && from=$(($(wc -l <"$TEST_TMP/b.log") + 1))
  daemon b b --connect "$@"
  local pid=$daemon_pid
  ((runs == 1)) && sign_in b >/dev/null
  finish "$pid" 90
  tail -n "+$from" "$TEST_TMP/b.log" >"$TEST_TMP/b.run"
  skip_without_verify_runs "$TEST_TMP/b.run" "$TEST_TMP/a.log"
  echo "--- b (--connect $*): status $ended"
  cat "$TEST_TMP/b.run"
}

# The path verdicts in the log (the lines of the chosen pair's addresses start "ice: ").
kPathLine='^[0-9]+ vantrel: [0-9/]+ [0-9:]+ path to '
pings=0
# verified VERDICT: the run ended well, on the path named; a saw one more ping.
verified() {
  local verdict=$1
  [[ $ended == 0 ]] || fail "--connect ended with status $ended"
  grep -q 'tunnel verified: round trip complete$' "$TEST_TMP/b.run" || fail "no verified round trip"
  grep -q 'peer says: "pong"$' "$TEST_TMP/b.run" || fail "b did not log the reply quoted"
  grep -qE "$kPathLine" "$TEST_TMP/b.run" || fail "b named no path"
  if grep -E "$kPathLine" "$TEST_TMP/b.run" | grep -vF ": $verdict" >&2; then
    fail "another path than \"$verdict\""
  fi
  pings=$((pings + 1))
  local i
  for ((i = 0; i < 200; i++)); do
    (($(grep -c 'peer says: "ping"$' "$TEST_TMP/a.log") >= pings)) && return
    sleep 0.05
  done
  fail "a logged no ping for run $runs"
}

relay="through the relay server"
case $topo in
  lan) verdict="direct on the local network" ;;
  nat) verdict="direct, through a hole punched across the NAT" ;;
  symmetric) verdict=$relay ;;
  hairpin) verdict="through the shared router (hairpin)" ;;
esac
connect
verified "$verdict"

case $topo in
  nat)
    connect --force-relay
    verified "$relay"

    fake=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F | sed -E 's/(..)/\1:/g; s/:$//')
    connect --fake-fingerprint "$fake"
    [[ $ended == 1 ]] || fail "--connect with a fake fingerprint ended with status $ended, not 1"
    grep -E '^[0-9]+ vantrel: [0-9/]+ [0-9:]+ ! .*--fake-fingerprint' "$TEST_TMP/b.run" ||
      fail "no warning line starting \"! \" that names --fake-fingerprint"
    grep -qF "checking the certificate against the configured fingerprint" "$TEST_TMP/b.run" ||
      fail "no warning that the configured fingerprint is used"
    grep -qF "the peer is not the device the directory named" "$TEST_TMP/b.run" ||
      fail "not the fingerprint outcome"
    grep -q 'tunnel verified' "$TEST_TMP/b.run" && fail "a fake fingerprint was verified"
    ;;
  hairpin)
    # The peer's private addresses are never paired: only the router's turn can join them.
    connect --no-private-candidates
    verified "$verdict"
    grep -qF "private addresses of the peer are left out" "$TEST_TMP/b.run" ||
      fail "the peer's private addresses were not left out"
    checklist=$(grep -F "ice checklist: " "$TEST_TMP/b.run") || fail "no checklist"
    [[ $checklist != *"→host "* ]] || fail "pairs with the peer's host candidates were checked"
    ;;
  lan)
    # Every datagram between b and coturn now waits 400 ms each way: once a has the ping, its
    # reply is that long on its way, and b is told to stop before it arrives.
    impair_start --delay 400ms
    from=$(($(wc -l <"$TEST_TMP/b.log") + 1))
    pings_before=$(grep -c 'peer says: "ping"$' "$TEST_TMP/a.log" || true)
    daemon b b --connect --force-relay
    pid=$daemon_pid
    for ((i = 0; i < 90 * 100; i++)); do
      (($(grep -c 'peer says: "ping"$' "$TEST_TMP/a.log" || true) > pings_before)) && break
      alive_pid "$pid" || break
      sleep 0.01
    done
    kill -INT "$pid" 2>/dev/null || true
    finish "$pid" 30
    tail -n "+$from" "$TEST_TMP/b.log" >"$TEST_TMP/b.run"
    echo "--- b (--connect --force-relay, SIGINT in the wait): status $ended"
    cat "$TEST_TMP/b.run"
    (($(grep -c 'peer says: "ping"$' "$TEST_TMP/a.log") > pings_before)) || fail "a got no ping"
    grep -q 'tunnel verified' "$TEST_TMP/b.run" && fail "the reply came before SIGINT; no wait was interrupted"
    grep -E "$kPathLine" "$TEST_TMP/b.run" | grep -qF ": $relay" || fail "not on the relay"
    [[ $ended == 0 ]] || fail "SIGINT during the wait ended --connect with status $ended, not 0"
    ;;
esac

# The listener answered every call and still runs; SIGTERM ends it cleanly.
alive_pid "$listener" || fail "the listener ended: $(tail -5 "$TEST_TMP/a.log")"
end_daemon "$listener"
[[ $ended == 0 ]] || fail "the listener ended with status $ended"
echo PASS
