#!/usr/bin/env bash
# Another SCTP stack beside ours, Debian's usrsctp test program `tsctp`, speaking SCTP over UDP as
# we do, run as a black box at the far end, both ways:
# - its client opens the association to `sctp-peer --listen-only` and sends its messages; the
#   receiver must have every byte, and the association must end in the client's SHUTDOWN;
# - our client sends a file to its server and ends with our SHUTDOWN; the server must count every
#   byte and learn that the association ended (it reports a connection only once it has).
#
#   sctp_interop_test.sh SCTP_PEER
#
# (bench/sctp/long_path.sh measures the two stacks against each other through a long path.)
set -uo pipefail
peer=$1
tsctp=/usr/lib/usrsctp/tsctp
if [[ ! -x $tsctp ]]; then
  echo "SKIP: $tsctp not installed (Debian package libusrsctp-examples, see scripts/setup)"
  exit 77
fi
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

len=1000
count=1000
bytes=$((count * len))

# Runs tsctp as the client towards UDP port $1; it sends $count messages of $len bytes.
client() {
  timeout 120 "$tsctp" -E "$2" -U "$1" -p 5000 -n "$count" -l "$len" 127.0.0.1 \
    >"$dir/tsctp.log" 2>&1
}

mkdir "$dir/got"
done_ok=0
for attempt in 1 2 3 4 5; do
  p1=$((20000 + RANDOM % 20000))
  p2=$((p1 + 1))
  p3=$((p1 + 2))
  "$peer" --listen 127.0.0.1:$p2 --listen-only --receive "$dir/got" --bytes "$bytes" \
    --streams 1 --end wait --stats --name ours >"$dir/ours.out" 2>"$dir/ours.err" &
  bpid=$!
  pids+=("$bpid")
  bound "$bpid" "$p2" || { kill -KILL "$bpid" 2>/dev/null; continue; }
  client "$p2" "$p3"
  status=$?
  for _ in $(seq 200); do
    kill -0 "$bpid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$bpid" 2>/dev/null
  wait "$bpid"
  pstatus=$?
  if grep -q "address already in use" "$dir/ours.err" "$dir/tsctp.log" 2>/dev/null; then continue; fi
  ((status == 0)) || fail "tsctp exited with $status"
  ((pstatus == 0)) || fail "sctp-peer exited with $pstatus"
  done_ok=1
  break
done
((done_ok)) || fail "no free ports"
grep -q "^established " "$dir/ours.out" || fail "no association"
grep -q "^received bytes=$bytes complete" "$dir/ours.out" || fail "not every byte arrived"
got=$(stat -c %s "$dir/got/stream-0" 2>/dev/null) || fail "nothing on stream 0"
((got == bytes)) || fail "stream 0 holds $got bytes, $bytes were sent"
grep -q "^ended by peer" "$dir/ours.out" || fail "the client did not end the association"
echo "ok: tsctp sent $count messages of $len bytes to sctp-peer --listen-only; all arrived"

# Our client to their server. sctp-peer --send sends the file on an ordered stream in messages of
# --size bytes and again on an unordered one, each message led by an 8-byte offset.
size=300000
msg=1000
head -c $size /dev/urandom >"$dir/file"
parts=$(((size + msg - 9) / (msg - 8)))
want=$((2 * size + 8 * parts))
done_ok=0
for attempt in 1 2 3 4 5; do
  p1=$((20000 + RANDOM % 20000))
  p2=$((p1 + 1))
  # The server serves one association after another until it is killed; it writes a line
  # "first message length, messages, reads, bytes, seconds, rate, flags" when one has ended, among
  # its debug lines.
  "$tsctp" -E "$p1" -p 5000 >"$dir/server.log" 2>&1 &
  spid=$!
  pids+=("$spid")
  bound "$spid" "$p1" || { kill -KILL "$spid" 2>/dev/null; continue; }
  status=0
  timeout 60 "$peer" --listen 127.0.0.1:$p2 --peer 127.0.0.1:$p1 --send "$dir/file" --size $msg \
    --end shutdown --name ours >"$dir/client.out" 2>"$dir/client.err" || status=$?
  if ((status != 0)) && grep -q "address already in use" "$dir/client.err"; then
    kill -KILL "$spid" 2>/dev/null
    continue
  fi
  for _ in $(seq 200); do
    grep -qE '^[0-9]+, [0-9]+, [0-9]+, [0-9]+, ' "$dir/server.log" && break
    sleep 0.05
  done
  kill -KILL "$spid" 2>/dev/null
  wait "$spid" 2>/dev/null
  ((status == 0)) || fail "sctp-peer exited with $status"
  done_ok=1
  break
done
((done_ok)) || fail "no free ports"
grep -q "^sent bytes=$size acknowledged" "$dir/client.out" || fail "the file was not acknowledged"
grep -q "^shut down" "$dir/client.out" || fail "our SHUTDOWN did not complete"
line=$(grep -E '^[0-9]+, [0-9]+, [0-9]+, [0-9]+, ' "$dir/server.log" | head -1)
[[ -n $line ]] || fail "the server never saw the association end"
got=$(cut -d, -f4 <<<"$line" | tr -d ' ')
((got == want)) || fail "the server counted $got bytes, $want were sent"
echo "ok: sctp-peer sent $want bytes to tsctp's server and shut the association down"
