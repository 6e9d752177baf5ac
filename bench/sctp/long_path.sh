#!/usr/bin/env bash
# One SCTP association over a long clean path, beside usrsctp over the very same path in the same
# run: tools/impair relays the UDP datagrams with DELAY_MS each way (no loss, no bottleneck) and
# MiB MiB cross it. Three figures, each the bytes over the time from the sender's start to the
# receiver's last byte:
#   ours -> ours      sctp-peer --send to sctp-peer --receive (64 KiB messages, ordered stream)
#   usrsctp -> ours   Debian's tsctp client to sctp-peer --listen-only
#   usrsctp -> usrsctp  tsctp client to tsctp server (the reference)
#
#   long_path.sh SCTP_PEER IMPAIR [DELAY_MS [MiB]]     (20 ms and 20 MiB by default)
#
# Needs libusrsctp-examples for the two usrsctp figures. The machine is shared: compare the
# figures of one run only.
set -uo pipefail
peer=$1
impair=$2
delay=${3:-20}
mib=${4:-20}
tsctp=/usr/lib/usrsctp/tsctp
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
. "$(dirname "$0")/../../tools/sctp-peer/bound.sh"

len=65536
count=$(((mib << 20) / len))
bytes=$((count * len))
base=$((20000 + RANDOM % 20000))
next_ports() {
  base=$((base + 3))
  p1=$base p2=$((base + 1)) p3=$((base + 2))
}
relay() {
  "$impair" --listen 127.0.0.1:$p1 --to 127.0.0.1:$p2 --delay "${delay}ms" \
    >"$dir/impair.out" 2>"$dir/impair.err" &
  pids+=($!)
  bound "$!" "$p1"
}
rate() { echo "scale=1; $bytes * 8 / ($2 - $1) / 1000000" | bc; }
stop_all() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  wait 2>/dev/null
  pids=()
}

# ours -> ours
next_ports
relay || exit 1
head -c "$bytes" /dev/urandom >"$dir/file"
mkdir "$dir/got"
"$peer" --listen 127.0.0.1:$p2 --receive "$dir/got" --bytes "$bytes" --streams 2 --end wait \
  --stats --name b >"$dir/b.out" 2>"$dir/b.err" &
pids+=($!)
bound "$!" "$p2" || exit 1
start=$(date +%s.%N)
"$peer" --listen 127.0.0.1:$p3 --peer 127.0.0.1:$p1 --send "$dir/file" --stats --end abort \
  --name a >"$dir/a.out" 2>"$dir/a.err"
end=$(date +%s.%N)
# The file goes twice (ordered and unordered streams): twice the bytes.
echo "ours -> ours: $(echo "scale=1; 2 * $bytes * 8 / ($end - $start) / 1000000" | bc) Mbit/s"
grep -h "^send-state" "$dir/a.out" | grep -o 'cwnd=[0-9]* ssthresh=[0-9]*'
grep -h "^sent=" "$dir/a.out"
grep -h "^wire" "$dir/a.out" | grep -o 'packets-sent=[0-9]*\|sacks-recv=[0-9]*' | tr '\n' ' '
echo
stop_all

if [[ ! -x $tsctp ]]; then
  echo "usrsctp figures skipped: $tsctp not installed (libusrsctp-examples)"
  exit 0
fi

# usrsctp -> ours
next_ports
relay || exit 1
"$peer" --listen 127.0.0.1:$p2 --listen-only --receive "$dir/got" --bytes "$bytes" --streams 1 \
  --end wait --name b >"$dir/b2.out" 2>"$dir/b2.err" &
bpid=$!
pids+=($bpid)
bound "$bpid" "$p2" || exit 1
start=$(date +%s.%N)
timeout 300 "$tsctp" -E "$p3" -U "$p1" -p 5000 -n "$count" -l "$len" 127.0.0.1 >/dev/null 2>&1
timeout 60 tail --pid="$bpid" -f /dev/null
end=$(date +%s.%N)
grep -q "^received bytes=$bytes complete" "$dir/b2.out" && echo "usrsctp -> ours: $(rate "$start" "$end") Mbit/s" \
  || echo "usrsctp -> ours: incomplete"
stop_all

# usrsctp -> usrsctp
next_ports
relay || exit 1
"$tsctp" -E "$p2" -U "$p1" -p 5000 -n "$count" >"$dir/server.log" 2>&1 &
spid=$!
pids+=($spid)
bound "$spid" "$p2" || exit 1
start=$(date +%s.%N)
timeout 300 "$tsctp" -E "$p3" -U "$p1" -p 5000 -n "$count" -l "$len" 127.0.0.1 >/dev/null 2>&1
end=$(date +%s.%N)
echo "usrsctp -> usrsctp: $(rate "$start" "$end") Mbit/s (the client ends once its SHUTDOWN finds every byte acknowledged)"
stop_all
