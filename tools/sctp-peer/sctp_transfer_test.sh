#!/usr/bin/env bash
# A file goes from one sctp-peer to another through the impairment relay, which loses 1 % of the
# datagrams each way, delays them and reorders some: the receiver's copies of what came on the
# ordered and on the unordered stream must have the SHA-256 of the file sent. The sender prints its
# counters with --stats: they must show the SACKs that came back and the losses repaired.
#
#   sctp_transfer_test.sh SCTP_PEER IMPAIR [MiB]     (4 MiB by default; 200 for the full run)
set -uo pipefail
peer=$1
impair=$2
mib=${3:-4}
limit=$((60 + mib * 5))
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$dir"/*.out "$dir"/*.err; do [[ -f $f ]] && { echo "--- $f"; tail -20 "$f"; } >&2; done
  exit 1
}

. "$(dirname "$0")/bound.sh"

head -c $((mib << 20)) /dev/urandom >"$dir/file"
bytes=$((mib << 20))
mkdir "$dir/got"
start=$(date +%s.%N)
for attempt in 1 2 3 4 5; do
  p1=$((20000 + RANDOM % 20000))
  p2=$((p1 + 1))
  p3=$((p1 + 2))
  "$impair" --listen 127.0.0.1:$p1 --to 127.0.0.1:$p2 --loss 1% --delay 2ms --jitter 1ms \
    --reorder 2% --seed 11 >"$dir/impair.out" 2>"$dir/impair.err" &
  ipid=$!
  pids+=("$ipid")
  "$peer" --listen 127.0.0.1:$p2 --receive "$dir/got" --bytes $bytes --end wait --name b \
    >"$dir/b.out" 2>"$dir/b.err" &
  bpid=$!
  pids+=("$bpid")
  if ! bound "$ipid" "$p1" || ! bound "$bpid" "$p2"; then
    kill -KILL "$bpid" "$ipid" 2>/dev/null
    wait 2>/dev/null
    continue
  fi
  status=0
  timeout "$limit" "$peer" --listen 127.0.0.1:$p3 --peer 127.0.0.1:$p1 --send "$dir/file" \
    --stats --end abort --name a >"$dir/a.out" 2>"$dir/a.err" || status=$?
  if ((status != 0)) && grep -q "address already in use" "$dir/a.err" "$dir/b.err" "$dir/impair.err"; then
    kill -KILL "$bpid" "$ipid" 2>/dev/null
    wait 2>/dev/null
    continue
  fi
  ((status == 0)) || fail "sender exited with $status"
  # The receiver ends when the sender's ABORT reaches it; that one packet may be lost on the
  # way, and what counts is what the receiver wrote: it says so once both files are whole.
  for _ in $(seq 600); do
    grep -q "^received bytes=" "$dir/b.out" && break
    kill -0 "$bpid" 2>/dev/null || break
    sleep 0.05
  done
  timeout 5 tail --pid="$bpid" -f /dev/null || kill -KILL "$bpid" 2>/dev/null
  wait "$bpid" 2>/dev/null
  kill -TERM "$ipid"
  wait "$ipid" 2>/dev/null
  break
done
end=$(date +%s.%N)
grep -q "^received bytes=$bytes complete" "$dir/b.out" || fail "the receiver did not get everything"
want=$(sha256sum <"$dir/file" | cut -d' ' -f1)
for s in ordered unordered; do
  got=$(sha256sum <"$dir/got/$s" | cut -d' ' -f1)
  [[ $got == "$want" ]] || fail "$s stream: SHA-256 $got, sent $want"
done
wire=$(grep -h "^wire " "$dir/a.out") || fail "no wire counters from --stats"
grep -q "^send-stall buckets=" "$dir/a.out" || fail "no send-stall line from --stats"
grep -q "^send-state state=Established " "$dir/a.out" || fail "no send-state line from --stats"
[[ $wire =~ chunks-sack=([0-9]+) ]] && ((BASH_REMATCH[1] > 0)) || fail "no SACK counted: $wire"
[[ $wire =~ bad-packets=0 ]] || fail "bad packets counted: $wire"
echo "sender: $(grep -h "^sent=" "$dir/a.out")"
echo "sender $wire"
echo "impair: $(grep -h "received=" "$dir/impair.out" | tr '\n' ' ')"
echo "ok: $mib MiB on each of the ordered and unordered streams, SHA-256 $want," \
  "$(echo "$end - $start" | bc) s"
