#!/usr/bin/env bash
# Runs exit_lab in host a of a "nat" lab run. Router ra forwards its public port 2222 to a, where
# a listener waits, and host b holds a connection to it: an inbound connection whose replies
# follow the default route. The control host of the known overlay gets an address from a hosts
# file of the test's own, in a private mount namespace; the machine's own /etc/hosts is not
# touched. Everything the test lays lives in the lab's namespaces and goes with them.
#
# A web server on the internet side (198.51.100.80 in srv) answers on the ports the test asks,
# and tshark on router ra's public side records every packet for it: afterwards none of the
# ports asked under the kill switch (8001-8003) may have left host a, and every port asked
# without it (8011-8013) or from a socket bound to the uplink (8005) must have.
set -euo pipefail
: "${EXIT_LAB:?EXIT_LAB must name the exit_lab binary}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lab="$here/../../../../tests/lab/lab.sh"
"$lab" check || exit $?
for tool in socat unshare curl tshark; do
  command -v "$tool" >/dev/null || {
    echo "skipped: $tool is not installed" >&2
    exit 77
  }
done
"$lab" sweep
run=$("$lab" newid)
echo "lab run $run"
tmp=$(mktemp -d)
cleanup() {
  local status=$?
  "$lab" down "$run" || status=1
  rm -rf "$tmp"
  if ip netns list | grep -q "^vl-$run-"; then
    echo "FAIL: namespaces of run $run were left behind" >&2
    status=1
  fi
  exit "$status"
}
trap cleanup EXIT
"$lab" up nat "$run"
. "$here/exit_lab_setup.sh"
cuts "$lab" "$run" 1
web=198.51.100.80
srv_dev=$("$lab" exec "$run" srv ip -o -4 addr show to 203.0.113.10 | awk '{print $2; exit}')
"$lab" exec "$run" srv ip addr add "$web/24" dev "$srv_dev"
# Reads the request's head, then answers "ok".
cat >"$tmp/ok.sh" <<'SH'
#!/bin/sh
cr=$(printf '\r')
while read -r line && [ "$line" != "$cr" ] && [ -n "$line" ]; do :; done
printf 'HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nok\n'
SH
chmod +x "$tmp/ok.sh"
serve() {
  "$lab" exec "$run" srv socat "TCP-LISTEN:$2,bind=$1,reuseaddr,fork" "EXEC:$tmp/ok.sh" \
    >/dev/null 2>&1 &
}
for port in 8001 8002 8003 8005 8011 8012 8013; do serve "$web" "$port"; done
serve 203.0.113.10 8090
for port in 8001 8002 8003 8005 8011 8012 8013; do
  for i in $(seq 100); do
    "$lab" exec "$run" srv ss -Hltn "sport = :$port" | grep -q . && break
    sleep 0.1
  done
done
"$lab" exec "$run" ra tshark -q -i wan -f "host $web" -w "$tmp/ra.pcap" 2>"$tmp/tshark.log" &
tshark_pid=$!
for i in $(seq 100); do
  grep -q "Capturing on" "$tmp/tshark.log" && break
  sleep 0.1
done
printf '198.51.100.40 controlplane.tailscale.com\n' >"$tmp/hosts"
"$lab" exec "$run" a unshare --mount bash -c 'mount --bind "$1" /etc/hosts && shift && exec "$@"' \
  _ "$tmp/hosts" env EXIT_LAB_CUT_FROM=203.0.113.22 EXIT_LAB_RESOLVER="$tmp" EXIT_LAB_WEB="$web" \
  EXIT_LAB_SH="$lab" EXIT_LAB_RUN="$run" \
  "$EXIT_LAB" "$@" || status=$?
# Let tshark write what it holds, then read which ports reached the router's public side.
sleep 1
kill -INT "$tshark_pid" 2>/dev/null || true
wait "$tshark_pid" 2>/dev/null || true
seen=$(tshark -r "$tmp/ra.pcap" -Y "ip.dst == $web" -T fields -e tcp.dstport 2>/dev/null | sort -u)
echo "ports seen on ra's public side: $(echo $seen)"
for port in 8001 8002 8003; do
  if grep -qx "$port" <<<"$seen"; then
    echo "FAIL: a connection to $web:$port left host a under the kill switch" >&2
    status=1
  fi
done
# Only where the test ran them all (a filter picks some).
if [[ $# -eq 0 ]]; then
  for port in 8005 8011 8012 8013; do
    if ! grep -qx "$port" <<<"$seen"; then
      echo "FAIL: a connection to $web:$port without the kill switch never reached the router" >&2
      status=1
    fi
  done
fi
exit "${status:-0}"
