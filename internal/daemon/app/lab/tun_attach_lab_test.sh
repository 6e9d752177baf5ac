#!/usr/bin/env bash
# Runs tun_attach_lab in host a of a "lan" lab run. Host b runs dnsmasq, which answers web.lab;
# host a's resolver file is a file of the run naming it, bind-mounted over /etc/resolv.conf in a
# private mount namespace, so the machine's own file is never touched. A web server on a's
# loopback port 8080 is the far side that the tunnel twin's streams to "nas" reach. tshark on
# the TUN writes down the questions that reach the built-in resolver: for web.lab only dig's,
# none of the daemon's own. A dbus-daemon of the run plays the system bus, on which the test
# program plays logind. Then a's uplink moves to another address, as `lab.sh move` does, and the
# network repair says so.
set -euo pipefail
: "${TUN_LAB:?TUN_LAB must name the tun_attach_lab binary}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lab="$here/../../../../tests/lab/lab.sh"
"$lab" check || exit $?
for tool in socat unshare curl dig dnsmasq tshark dbus-daemon; do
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
"$lab" up lan "$run"
ex() { "$lab" exec "$run" "$@"; }
ex a ip route replace default via 192.168.10.3 dev eth0
ex b dnsmasq --no-daemon --no-resolv --no-hosts --listen-address=192.168.10.3 --bind-interfaces \
  --address=/web.lab/192.168.10.3 --pid-file="$tmp/dnsmasq.pid" >"$tmp/dnsmasq.log" 2>&1 &
printf 'HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nfar side\n' >"$tmp/answer"
# It answers once the request's head is in, as a web server does. Answering at once, it could
# end the connection before the request came: the capture holds curl's SYN until the far side
# has answered the open, and the splices end both ways as soon as one ends, so a request that
# came after that was met with a reset, and the answer with it.
ex a socat TCP-LISTEN:8080,bind=127.0.0.1,reuseaddr,fork SYSTEM:"sed -n '/^\r\$/q'; cat $tmp/answer" &
for i in $(seq 100); do
  ex b ss -Hlun "sport = :53" | grep -q . && ex a ss -Hltn "sport = :8080" | grep -q . && break
  sleep 0.1
done
printf 'nameserver 192.168.10.3\n' >"$tmp/resolv.conf"
# The run's own bus, which the test program's daemon takes for the system bus and on which the
# test plays logind; the machine's own bus is never touched.
ex a dbus-daemon --session --nofork --nopidfile --address="unix:path=$tmp/system_bus" \
  >"$tmp/dbus.log" 2>&1 &
for i in $(seq 100); do
  [[ -S "$tmp/system_bus" ]] && break
  sleep 0.1
done
# tshark waits for the TUN to exist, then writes each question's name as it sees it; the test
# program waits for it to capture before it asks anything.
ex a bash -c 'for i in $(seq 200); do ip link show vantrel0 >/dev/null 2>&1 && break; sleep 0.05; done
  exec tshark -l -i vantrel0 -f "udp dst port 53" -T fields -e dns.qry.name' \
  >"$tmp/asked.txt" 2>"$tmp/tshark.log" &
status=0
ex a unshare --mount bash -c 'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"' \
  _ "$tmp/resolv.conf" env TUN_LAB_TMP="$tmp" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/system_bus" \
  "$TUN_LAB" "$@" || status=$?
exit "$status"
