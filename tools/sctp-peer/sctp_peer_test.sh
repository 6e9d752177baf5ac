#!/usr/bin/env bash
# Two sctp-peer processes over UDP on loopback: crossing INITs establish the association, one end
# aborts and the other sees it. The packets are captured on our own port only, and tshark must
# dissect them as SCTP (UDP-encapsulated: decode-as on that port) with valid CRC-32C checksums
# and no malformed-packet or other expert warnings. Then the two meet again through the
# impairment relay, which loses and delays datagrams: the handshake still completes.
set -uo pipefail
peer=$1
impair=$2
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$dir"/*.out "$dir"/*.err; do [[ -f $f ]] && { echo "--- $f"; cat "$f"; } >&2; done
  exit 1
}

. "$(dirname "$0")/bound.sh"

# --help lists the options and succeeds; a wrong option is a usage error.
help=$("$peer" --help) || fail "--help exited with $?"
for o in --listen-only --sctp-port --peer-sctp-port --send --receive; do
  grep -q -- "$o" <<<"$help" || fail "--help does not list $o"
done
"$peer" --no-such-option >/dev/null 2>&1
(($? == 2)) || fail "an unknown option is not a usage error"

capture=0
if command -v tshark >/dev/null && [[ $(id -u) -eq 0 ]]; then capture=1; fi

for attempt in 1 2 3 4 5; do
  p1=$((20000 + RANDOM % 20000))
  p2=$((p1 + 1))
  tpid=""
  if ((capture)); then
    tshark -i lo -f "udp port $p1" -w "$dir/cap.pcapng" -q 2>"$dir/tshark.err" &
    tpid=$!
    pids+=("$tpid")
    for _ in $(seq 400); do grep -q "Capturing on" "$dir/tshark.err" && break; sleep 0.05; done
  fi
  "$peer" --listen 127.0.0.1:$p2 --peer 127.0.0.1:$p1 --end wait --name b >"$dir/b.out" 2>"$dir/b.err" &
  bpid=$!
  pids+=("$bpid")
  if ! bound "$bpid" "$p2"; then
    kill -KILL "$bpid" $tpid 2>/dev/null
    wait 2>/dev/null
    continue
  fi
  status=0
  timeout 30 "$peer" --listen 127.0.0.1:$p1 --peer 127.0.0.1:$p2 --hold 100ms --end abort \
    --reason "test over" --name a >"$dir/a.out" 2>"$dir/a.err" || status=$?
  if ((status != 0)) && grep -q "address already in use" "$dir/a.err" "$dir/b.err"; then
    kill -KILL "$bpid" $tpid 2>/dev/null
    wait 2>/dev/null
    continue
  fi
  ((status == 0)) || fail "peer a exited with $status"
  timeout 20 tail --pid="$bpid" -f /dev/null || fail "peer b did not see the abort"
  wait "$bpid" || fail "peer b failed"
  break
done

grep -q "^established interleaving=true partial-reliability=i-forward-tsn" "$dir/a.out" ||
  fail "a: no established line"
grep -q "^aborted" "$dir/a.out" || fail "a: did not abort"
grep -q "^ended by peer" "$dir/b.out" || fail "b: did not see the peer end it"

if ((capture)); then
  # The capture stops when told, with what it has written so far: wait until the ABORT (whose
  # cause carries the reason's text) is in.
  for _ in $(seq 400); do grep -aq "test over" "$dir/cap.pcapng" && break; sleep 0.05; done
  kill -INT "$tpid"
  wait "$tpid" 2>/dev/null
  tshark -r "$dir/cap.pcapng" -d "udp.port==$p1,sctp" -o sctp.checksum:crc-32c -V >"$dir/dissect.txt" 2>&1 ||
    fail "tshark could not read the capture"
  types=$(tshark -r "$dir/cap.pcapng" -d "udp.port==$p1,sctp" -T fields -e sctp.chunk_type | tr ',\n' '  ')
  for t in 1 2 10 11 6; do
    [[ " $types " == *" $t "* ]] || fail "chunk type $t not seen by tshark (saw: $types)"
  done
  if grep -qiE "malformed|\[Expert Info|bad checksum|checksum.*incorrect" "$dir/dissect.txt"; then
    grep -iE -B5 "malformed|\[Expert Info|bad checksum|checksum.*incorrect" "$dir/dissect.txt" | head -40 >&2
    fail "tshark found a problem in the packets"
  fi
  grep -q "Checksum: 0x[0-9a-f]* \[correct\]\|\[Checksum Status: Good\]" "$dir/dissect.txt" ||
    fail "tshark did not verify the checksums"
  echo "tshark dissected chunk types: $types"
else
  echo "tshark or root missing: the capture part was not run"
fi

# Through impair (10% loss each way, 5 ms delay): lost INITs and COOKIE ECHOs are sent again.
# Peer b learns its peer from the first datagram, which comes from the relay's own port. Peer b
# stays until a's ABORT ends it: a b that left at a time of its own could leave before a late
# COOKIE ACK reached a, and a's handshake would then fail. (Seed 7 drops a's 22nd datagram first,
# long after its ABORT, so that b always hears it.)
for attempt in 1 2 3 4 5; do
  p1=$((20000 + RANDOM % 20000))
  p2=$((p1 + 1))
  p3=$((p1 + 2))
  "$impair" --listen 127.0.0.1:$p1 --to 127.0.0.1:$p2 --loss 10% --delay 5ms --seed 7 \
    >"$dir/impair.out" 2>"$dir/impair.err" &
  ipid=$!
  pids+=("$ipid")
  "$peer" --listen 127.0.0.1:$p2 --end wait --name b >"$dir/b2.out" 2>"$dir/b2.err" &
  bpid=$!
  pids+=("$bpid")
  if ! bound "$ipid" "$p1" || ! bound "$bpid" "$p2"; then
    kill -KILL "$bpid" "$ipid" 2>/dev/null
    wait 2>/dev/null
    continue
  fi
  status=0
  timeout 60 "$peer" --listen 127.0.0.1:$p3 --peer 127.0.0.1:$p1 --hold 200ms --end abort \
    --name a >"$dir/a2.out" 2>"$dir/a2.err" || status=$?
  if ((status != 0)) && grep -q "address already in use" "$dir/a2.err" "$dir/b2.err" "$dir/impair.err"; then
    kill -KILL "$bpid" "$ipid" 2>/dev/null
    wait 2>/dev/null
    continue
  fi
  ((status == 0)) || fail "through impair: peer a exited with $status"
  timeout 30 tail --pid="$bpid" -f /dev/null || fail "through impair: peer b did not finish"
  wait "$bpid" || fail "through impair: peer b failed"
  kill -TERM "$ipid"
  wait "$ipid" 2>/dev/null
  break
done
grep -q "^established" "$dir/a2.out" || fail "through impair: a not established"
grep -q "^established" "$dir/b2.out" || fail "through impair: b not established"
echo "ok"
