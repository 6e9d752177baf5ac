#!/usr/bin/env bash
# Our stack on a real TUN in lab host a, the kernel's TCP on both sides of it: programs in a
# connect into the TUN, and tunpeer (the test owner) dials the servers in host b over kernel TCP
# for each connection and splices. curl fetches 100 MiB whole over IPv4 and IPv6, iperf3 runs
# both ways, a socat client half-closes and still reads the rest, and 1,000 connections opened
# and closed in a loop leave nothing behind in the driver.
. "$(dirname "$0")/testlib.sh"
: "${TUNPEER:?TUNPEER must name the tunpeer tool}"
for tool in curl iperf3 socat python3; do
  command -v "$tool" >/dev/null || {
    echo "skipped: $tool is not installed"
    exit 77
  }
done

"$lab" up lan "$RUN"
ex() { "$lab" exec "$RUN" "$@"; }
B=192.168.10.3

# The servers, in b.
mkdir -p "$TEST_TMP/www"
head -c $((100 << 20)) /dev/urandom >"$TEST_TMP/www/body"
want=$(sha256sum <"$TEST_TMP/www/body" | cut -d' ' -f1)
ex b python3 -m http.server --bind "$B" 8080 --directory "$TEST_TMP/www" >"$TEST_TMP/http.log" 2>&1 &
ex b iperf3 -s -B "$B" -p 5201 >"$TEST_TMP/iperf3-s.log" 2>&1 &
ex b socat "TCP-LISTEN:7000,bind=$B,reuseaddr,fork" SYSTEM:'cat; echo tail' &
ex b socat "TCP-LISTEN:7001,bind=$B,reuseaddr,fork" EXEC:cat &

# The TUN and its owner, in a.
"$lab" exec "$RUN" a "$TUNPEER" vantrel0 --to "$B" --stats "$TEST_TMP/stats" >"$TEST_TMP/peer.out" 2>&1 &
peer=$!
wait_line "$TEST_TMP/peer.out" '^ready' 10 >/dev/null
ex a ip addr add 198.18.0.1/15 dev vantrel0
ex a ip -6 addr add fd00:198::1/64 dev vantrel0 nodad
for port in 8080 5201 7000 7001; do
  for i in $(seq 100); do
    ex b ss -Hltn "sport = :$port" | grep -q . && break
    sleep 0.1
  done
done

for url in http://198.18.0.9:8080/body 'http://[fd00:198::9]:8080/body'; do
  rm -f "$TEST_TMP/got"
  ex a curl -sS -g --max-time 120 -o "$TEST_TMP/got" "$url" || fail "curl $url"
  got=$(sha256sum <"$TEST_TMP/got" | cut -d' ' -f1)
  [[ $got == "$want" ]] || fail "$url: the body arrived changed ($(stat -c %s "$TEST_TMP/got") bytes)"
  echo "curl $url: 100 MiB whole"
done

for dir in "" -R; do
  ex a iperf3 -c 198.18.0.9 -p 5201 -t 2 $dir -J >"$TEST_TMP/iperf3.json" ||
    fail "iperf3 $dir: $(cat "$TEST_TMP/iperf3.json")"
  bits=$(python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]))' "$TEST_TMP/iperf3.json")
  ((bits > 0)) || fail "iperf3 $dir moved nothing"
  echo "iperf3 ${dir:-(to b)}: $((bits / 1000000)) Mbit/s"
done

# The client's FIN goes through; the server's answer after it still comes back.
out=$(printf 'hello\n' | ex a socat -t 10 - TCP:198.18.0.9:7000)
[[ $out == $'hello\ntail' ]] || fail "half-close: got '$out'"
echo "socat half-close: the rest arrived after the client's FIN"

ex a python3 - <<'PY' || fail "the loop of 1,000 connections"
import socket
for i in range(1000):
    s = socket.create_connection(("198.18.0.9", 7001), timeout=10)
    msg = b"line %d\n" % i
    s.sendall(msg)
    got = b""
    while len(got) < len(msg):
        chunk = s.recv(100)
        if not chunk:
            raise SystemExit("connection %d ended early" % i)
        got += chunk
    if got != msg:
        raise SystemExit("connection %d echoed %r" % (i, got))
    s.close()
PY
# Everything goes back: TIME-WAIT is short, and the splices end as both sides close.
want_stats='^connections 0 endpoints 0 requests 0 time_wait 0 chunks 0 splices 0 '
wait_line "$TEST_TMP/stats" "$want_stats" 15 >/dev/null
echo "1,000 connections: nothing left ($(cut -d' ' -f1-12 "$TEST_TMP/stats"))"

kill -TERM "$peer"
wait "$peer" || fail "tunpeer exited with $?"
if ex a ip link show vantrel0 >/dev/null 2>&1; then fail "vantrel0 was left behind"; fi
echo "PASS"
