#!/usr/bin/env bash
# syn_flood_bench: a SYN flood through a TUN into our stack beside the same flood into a kernel
# listener, in the network lab (needs root; exits 77 without).
#
#   ours     tunpeer --hold owns the TUN in lab host a and accepts every connection request at
#            once; COUNT SYNs from sources that never answer (new addresses of 11.0.0.0/8) go to
#            198.18.0.9:9000 through the kernel of host a. Printed: tunpeer's heap and RSS before
#            and after the flood, the connections and half-open ones it holds then, and the time
#            from the flood's end until a program in host a connects again (checked every 50 ms
#            with a 1 s connect each; given up at LIMIT s)
#   kernel   the same flood from host a into a kernel listener in host b that accepts nothing
#            (its SYN queue full, SYN cookies as the kernel's default): the kernel's slab and
#            socket memory before and after, and the time until a connect to it succeeds
#
#   syn_flood_bench.sh TUNPEER [COUNT [LIMIT]]     (100000 SYNs and 200 s by default)
set -uo pipefail
tunpeer=$1
count=${2:-100000}
limit=${3:-200}
. "$(dirname "${BASH_SOURCE[0]}")/tunlab.sh"
flood="$here/../../tests/lab/synflood.py"
tun_lab_up syn_flood_bench python3
field() { # field FILE NAME: the value after NAME in a stats line
  awk -v k="$2" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}' "$1"
}
# recover HOST PORT: seconds (two decimals) until a connect succeeds, or ">LIMIT"
recover() {
  ex a python3 - "$1" "$2" "$limit" <<'PY'
import socket, sys, time
host, port, limit = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
start = time.monotonic()
while time.monotonic() - start < limit:
    try:
        socket.create_connection((host, port), timeout=1).close()
        print("%.2f" % (time.monotonic() - start))
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
print(">%d" % limit)
PY
}

echo "== syn_flood_bench: $count SYNs from sources that never answer"

"$lab" exec "$run" a "$tunpeer" vantrel0 --hold --stats "$dir/stats" >"$dir/peer.out" 2>&1 &
peer=$!
wait_file "$dir/peer.out" '^ready' || exit 1
ex a ip addr add 198.18.0.1/15 dev vantrel0
wait_file "$dir/stats" '^connections' || exit 1
sleep 0.3
heap0=$(field "$dir/stats" heap)
rss0=$(rss "$peer")
t0=$(date +%s.%N)
ex a python3 "$flood" 198.18.0.9 9000 "$count" >/dev/null || exit 1
t1=$(date +%s.%N)
sleep 1
heap1=$(field "$dir/stats" heap)
rss1=$(rss "$peer")
conns=$(field "$dir/stats" connections)
half=$(field "$dir/stats" half_open)
back=$(recover 198.18.0.9 9000)
kill -TERM "$peer"
wait "$peer" 2>/dev/null
printf '%-34s %8.1f s to send\n' "flood" "$(python3 -c "print($t1 - $t0)")"
printf '%-34s heap %6.1f MB -> %6.1f MB, RSS %6.1f MB -> %6.1f MB; %s connections (%s half-open)\n' \
  "ours (tunpeer --hold)" "$(python3 -c "print($heap0 / 1e6)")" "$(python3 -c "print($heap1 / 1e6)")" \
  "$(python3 -c "print($rss0 / 1e6)")" "$(python3 -c "print($rss1 / 1e6)")" "$conns" "${half:--}"
printf '%-34s %8s s after the flood\n' "ours: a connect succeeds" "$back"

ex b python3 -c '
import socket, time
l = socket.create_server(("'$B'", 9000), backlog=128)
print("ready", flush=True)
time.sleep(3600)
' >"$dir/server.out" 2>&1 &
wait_file "$dir/server.out" '^ready' || exit 1
k0=$(slab)
ex a python3 "$flood" "$B" 9000 "$count" >/dev/null || exit 1
sleep 1
k1=$(slab)
back=$(recover "$B" 9000)
printf '%-34s slab and socket memory %+.1f MB\n' "kernel listener (backlog 128)" \
  "$(python3 -c "print(($k1 - $k0) / 1e6)")"
printf '%-34s %8s s after the flood\n' "kernel: a connect succeeds" "$back"
