#!/usr/bin/env bash
# One TCP connection's throughput between two lab hosts (the "lan" run: a and b on one switch),
# through two real vantrel daemons and beside what the same hosts carry without them, in
# alternating rounds so that every figure has its references from the same minute:
#   direct     curl in a from b's web server over the lab's own link (kernel TCP end to end)
#   proxy      curl in a through a's loopback proxy and the tunnel to b's web server
#   tun        curl in a to b by its name: a's TUN capture, our stack, the tunnel to b
#   wireguard  curl in a to b's web server through a wireguard-go pair on the same two hosts
#              (wireguard-go and wireguard-tools from Debian's packages; installed when missing,
#              the row left out when they cannot be had)
# For the daemons and wireguard-go, the CPU time of both processes (every thread, user and
# system) per gigabyte carried; for the daemons also a's alone (the side where the proxy and the
# TUN capture differ), and in the TUN's row a's relay task alone. b's web server is a small
# Python server sending the body from memory, so the file system is not in the way. Needs root
# (exits 77 without).
#
#   daemon_path_bench.sh VANTREL VANTREL_CONTROL STUNPING [MIB [ROUNDS]]    (512 MiB, 3 rounds)
#   DAEMON_PATH_PERF=PREFIX daemon_path_bench.sh ...: also profiles both daemons (see below)
#   DAEMON_PATH_NO_WG=1 daemon_path_bench.sh ...: without the wireguard row (the slowest)
#   DAEMON_PATH_UP=1 daemon_path_bench.sh ...: also the other way through the daemons: rows
#   proxy_up and tun_up, curl in a sending the body to b's web server (a PUT it reads and drops),
#   beside direct_up, the same send over the veth
set -uo pipefail
export VANTREL=$1 VANTREL_CONTROL=$2 STUNPING=$3
mib=${4:-512}
rounds=${5:-3}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../../tests/lab/testlib.sh"
. "$here/../../tests/lab/daemonlib.sh"
. "$here/../../tests/lab/exitlib.sh"
set +e
bytes=$((mib << 20))
kA=192.168.10.2
kB=192.168.10.3
kPort=8000
pa=3128

wg=yes
if [[ -n ${DAEMON_PATH_NO_WG:-} ]]; then
  wg=""
else
  if ! command -v wireguard-go >/dev/null || ! command -v wg >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wireguard-go wireguard-tools >/dev/null 2>&1 ||
      wg=""
    command -v wireguard-go >/dev/null && command -v wg >/dev/null || wg=""
  fi
  [[ -n $wg ]] || echo "daemon_path: wireguard-go or wg cannot be installed here; its row is left out"
fi

"$lab" up lan "$RUN" >/dev/null
control_up
ex() { "$lab" exec "$RUN" "$@"; }

# b's web server: GET /N answers N bytes from one buffer in memory.
cat >"$TEST_TMP/source.py" <<'PY'
import http.server, os, socketserver, sys
block = os.urandom(1 << 20)
class Source(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        n = int(self.path.strip("/") or 0)
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        view = memoryview(block)
        while n > 0:
            k = min(n, len(block))
            self.wfile.write(view[:k])
            n -= k
    def do_PUT(self):
        n = int(self.headers.get("Content-Length") or 0)
        while n > 0:
            got = self.rfile.read(min(n, 1 << 20))
            if not got:
                break
            n -= len(got)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
Server(("0.0.0.0", int(sys.argv[1])), Source).serve_forever()
PY
ex b python3 "$TEST_TMP/source.py" "$kPort" >"$TEST_TMP/source.log" 2>&1 &
source_pid=$!

# wireguard-go in both hosts before the daemons start (their gathering leaves wg* alone, and no
# interface comes or goes while they run).
wg_pids=()
if [[ -n $wg ]]; then
  for side in a b; do
    (umask 077 && wg genkey >"$TEST_TMP/wg-$side.key")
    wg pubkey <"$TEST_TMP/wg-$side.key" >"$TEST_TMP/wg-$side.pub"
  done
  # An interface name of its own in each host: the control sockets of wireguard-go are files
  # (/var/run/wireguard/NAME.sock), which the namespaces share.
  for side in a b; do
    if [[ $side == a ]]; then other=b me=10.77.0.1 far=$kB; else other=a me=10.77.0.2 far=$kA; fi
    dev="wg$RUN$side"
    ex "$side" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f "$dev" \
      >"$TEST_TMP/wg-$side.log" 2>&1 &
    wg_pids+=($!)
    within 10 ex "$side" ip link show "$dev" >/dev/null 2>&1 ||
      fail "wireguard-go made no $dev in $side: $(cat "$TEST_TMP/wg-$side.log")"
    ex "$side" wg set "$dev" private-key "$TEST_TMP/wg-$side.key" listen-port 51820 \
      peer "$(cat "$TEST_TMP/wg-$other.pub")" allowed-ips 10.77.0.0/24 \
      endpoint "$far:51820"
    ex "$side" ip addr add "$me/24" dev "$dev"
    ex "$side" ip link set "$dev" up
  done
fi

# a's resolver file is one of the run's, mounted over /etc/resolv.conf for a's daemon and curl.
hold_mounts a
mkdir -p "$TEST_TMP/b"
echo '{"offer_exit": "yes", "local_user": "root"}' >"$TEST_TMP/b/settings.json"
daemon b b
db=$daemon_pid
start a --tun vantrel0 --proxy "$pa:b"
da=$daemon_pid
sign_in b >/dev/null
sign_in a >/dev/null
wait_line "$TEST_TMP/a.log" "the local proxy listens on port $pa" 60 >/dev/null
wait_line "$TEST_TMP/a.log" "tun interface vantrel0 .*created and routed" 60 >/dev/null
wait_line "$TEST_TMP/a.log" "device names now resolve under vantrel.internal" 60 >/dev/null

# fetch NAME CURL-ARG...: one body of $bytes in a; its speed in bytes/s (empty on failure).
fetch() {
  in_a curl -sS --fail --max-time 300 -o /dev/null -w '%{speed_download} %{size_download}' "$@" \
    2>>"$TEST_TMP/curl.err" | awk -v want="$bytes" '$2 == want {print $1}'
}
# send CURL-ARG...: one body of $bytes from a (a sparse file: zeros nobody wrote); its speed in
# bytes/s (empty on failure).
send() {
  in_a curl -sS --fail --max-time 300 -o /dev/null -T "$TEST_TMP/up.body" -w '%{speed_upload} %{size_upload}' "$@" \
    2>>"$TEST_TMP/curl.err" | awk -v want="$bytes" '$2 == want {print $1}'
}
cpu_ticks() {  # cpu_ticks PID...: user and system ticks of every thread of the processes
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$t"
}
relay_ticks() {  # relay_ticks PID: user and system ticks of the process's relay task (l3.relay)
  local t=0 f
  for f in /proc/"$1"/task/*/stat; do
    [[ $(cat "${f%stat}comm" 2>/dev/null) == l3.relay ]] || continue
    t=$((t + $(awk '{print $14 + $15}' "$f" 2>/dev/null || echo 0)))
  done
  echo "$t"
}
hz=$(getconf CLK_TCK)
url_proxy="http://b.vantrel.internal:$kPort/$bytes"
url_name="http://b.vantrel.internal:$kPort/$bytes"
url_direct="http://$kB:$kPort/$bytes"
url_up="http://b.vantrel.internal:$kPort/up"
url_direct_up="http://$kB:$kPort/up"
url_wg="http://10.77.0.2:$kPort/$bytes"

# Warm up every path (and wait for the tunnel), a small body each.
warm() { in_a curl -sS --fail --max-time 10 -o /dev/null "$@" 2>>"$TEST_TMP/curl.err"; }
within 60 warm -x "http://127.0.0.1:$pa" "http://b.vantrel.internal:$kPort/1000" ||
  fail "no answer through the proxy: $(tail -n 3 "$TEST_TMP/curl.err")"
within 60 warm "http://b.vantrel.internal:$kPort/1000" ||
  fail "no answer through the TUN: $(tail -n 3 "$TEST_TMP/curl.err")"
[[ -n $wg ]] && { within 20 warm "http://10.77.0.2:$kPort/1000" || { echo "daemon_path: wireguard-go carries nothing"; wg=""; }; }

# wireguard-go's own processes, found in the hosts' namespaces (what was started may be a
# wrapper around them).
wg_procs=()
if [[ -n $wg ]]; then
  for side in a b; do
    for p in $(ip netns pids "$("$lab" ns "$RUN" "$side")"); do
      [[ $(cat "/proc/$p/comm" 2>/dev/null) == wireguard-go ]] && wg_procs+=("$p")
    done
  done
fi

declare -A speeds cpus
paths="direct proxy tun"
[[ -n $wg ]] && paths="$paths wireguard"
if [[ -n ${DAEMON_PATH_UP:-} ]]; then
  truncate -s "$bytes" "$TEST_TMP/up.body"
  paths="$paths direct_up proxy_up tun_up"
fi
echo "== daemon_path: $mib MiB per fetch, $rounds rounds, $(nproc) cores"
for ((r = 1; r <= rounds; r++)); do
  for p in $paths; do
    case $p in
      direct) procs=() args=("$url_direct") ;;
      proxy) procs=("$da" "$db") args=(-x "http://127.0.0.1:$pa" "$url_proxy") ;;
      tun) procs=("$da" "$db") args=("$url_name") ;;
      wireguard) procs=("${wg_procs[@]}") args=("$url_wg") ;;
      direct_up) procs=() args=("$url_direct_up") ;;
      proxy_up) procs=("$da" "$db") args=(-x "http://127.0.0.1:$pa" "$url_up") ;;
      tun_up) procs=("$da" "$db") args=("$url_up") ;;
    esac
    get=fetch
    [[ $p == *_up ]] && get=send
    t0=$(cpu_ticks "${procs[@]}")
    a0=$(cpu_ticks "$da")
    l0=$(relay_ticks "$da")
    s=$($get "${args[@]}")
    t1=$(cpu_ticks "${procs[@]}")
    a1=$(cpu_ticks "$da")
    l1=$(relay_ticks "$da")
    [[ -n $s ]] || { echo "round $r $p: the fetch failed: $(tail -n 2 "$TEST_TMP/curl.err")"; continue; }
    mbs=$(awk -v s="$s" 'BEGIN {printf "%.0f", s / 1e6}')
    per_gb() { awk -v t="$1" -v hz="$hz" -v b="$bytes" 'BEGIN {printf "%.1f", t / hz / (b / 1e9)}'; }
    cpu="-"
    ((${#procs[@]})) && cpu=$(per_gb $((t1 - t0)))
    # a's share, and in the TUN's row its relay task's (with the kernel's work for its writes).
    split=""
    [[ $p == proxy* ]] && split="  (a $(per_gb $((a1 - a0))))"
    [[ $p == tun* ]] && split="  (a $(per_gb $((a1 - a0))), its relay $(per_gb $((l1 - l0))))"
    printf 'round %d  %-10s %6s MB/s  %6s CPU-s/GB%s\n' "$r" "$p" "$mbs" "$cpu" "$split"
    speeds[$p]+="$mbs "
    cpus[$p]+="$cpu "
  done
done

# With DAEMON_PATH_PERF set to a path prefix: one more fetch through the proxy with perf
# recording each daemon (PREFIX.a.data, PREFIX.b.data), and strace -c's count of each daemon's
# system calls over another (PREFIX.a.strace, PREFIX.b.strace). perf records call graphs by
# unwinding 16 KiB of each sample's stack, which slows the daemons several times over; with
# DAEMON_PATH_PERF_G set, its value stands for that option (empty: no call graphs, a profile by
# thread and function of a fetch at nearly its own speed). DAEMON_PATH_PERF_ROW=tun profiles the
# fetch through the TUN instead.
if [[ -n ${DAEMON_PATH_PERF:-} ]]; then
  perf_args=(-x "http://127.0.0.1:$pa" "$url_proxy")
  [[ ${DAEMON_PATH_PERF_ROW:-proxy} == tun ]] && perf_args=("$url_name")
  for side in "a $da" "b $db"; do
    read -r name pid <<<"$side"
    perf record -F 499 ${DAEMON_PATH_PERF_G---call-graph dwarf,16384} -p "$pid" -o "$DAEMON_PATH_PERF.$name.data" >/dev/null 2>&1 &
    perfs+=($!)
  done
  sleep 0.5
  fetch "${perf_args[@]}" >/dev/null
  for p in "${perfs[@]}"; do kill -INT "$p"; wait "$p"; done
  perfs=()
  for side in "a $da" "b $db"; do
    read -r name pid <<<"$side"
    strace -c -f -p "$pid" -o "$DAEMON_PATH_PERF.$name.strace" >/dev/null 2>&1 &
    perfs+=($!)
  done
  sleep 0.5
  fetch "${perf_args[@]}" >/dev/null
  for p in "${perfs[@]}"; do kill -INT "$p"; wait "$p"; done
fi

range() { tr ' ' '\n' | grep -v '^-*$' | sort -n | awk 'NR == 1 {lo = $1} {hi = $1} END {if (NR) printf (lo == hi ? "%s" : "%s-%s"), lo, hi}'; }
echo
for p in $paths; do
  line=$(printf '%-10s %10s MB/s' "$p" "$(range <<<"${speeds[$p]}")")
  c=$(range <<<"${cpus[$p]}")
  [[ -n $c ]] && line+=$(printf '  %8s CPU-s/GB' "$c")
  echo "result: $line"
done
if [[ -n $wg ]]; then
  for p in proxy tun; do
    awk -v a="${speeds[$p]}" -v w="${speeds[wireguard]}" -v p="$p" 'BEGIN {
      n = split(a, x, " "); m = split(w, y, " "); sa = 0; sw = 0
      for (i = 1; i <= n; i++) sa += x[i]; for (i = 1; i <= m; i++) sw += y[i]
      if (n && m && sw > 0) printf "result: %s / wireguard-go %.1fx (means)\n", p, (sa / n) / (sw / m) }'
  done
fi

end_daemon "$da"
end_daemon "$db"
for p in "${wg_pids[@]}"; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
kill -TERM "$source_pid" 2>/dev/null
wait "$source_pid" 2>/dev/null
for h in "${holder[@]}"; do kill "$h" 2>/dev/null; wait "$h" 2>/dev/null; done
exit 0
