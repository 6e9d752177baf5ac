#!/usr/bin/env bash
# In a network namespace of its own, interfaces named like other overlays (and one that
# matches no pattern, one of them down, and our own TUN): the overlays listed as present and the
# addresses a connection gathers leave out exactly the excluded interfaces. Two connections there
# connect; a binding request without credentials from another address of the namespace never
# reaches the remote-address filter; their DTLS ClientHello offers the eight suites in order.
set -u
: "${PEER_TEST:?PEER_TEST must name the peer_test binary}"
command -v tshark >/dev/null || { echo "SKIP: no tshark"; exit 77; }
cap="$(mktemp -d)"
trap 'rm -rf "$cap"' EXIT
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 77; }
command -v unshare >/dev/null && command -v ip >/dev/null || { echo "SKIP: no unshare or ip"; exit 77; }
unshare -n true 2>/dev/null || { echo "SKIP: cannot make a network namespace"; exit 77; }

unshare -n bash -c '
set -e
ip link set lo up
n=0
# A veth pair per name (the far end, pvN, matches no pattern); both ends up makes it running.
add() {
  n=$((n + 1))
  ip link add "$1" type veth peer name "pv$n"
  ip addr add "$2/24" dev "$1"
  if [ "$3" = up ]; then ip link set "pv$n" up; ip link set "$1" up; fi
}
add tailscale0 10.61.0.1 up
add WG0 10.62.0.1 up
add zt3 10.63.0.1 up
add nebula1 10.64.0.1 up
add tun5 10.65.0.1 up
add wg9 10.66.0.1 down
add eth7 10.67.0.1 up
add vantrel0 10.68.0.1 up
add pub0 203.0.113.5 up
tshark -q -i lo -f udp -w "$1/cap.pcap" 2>/dev/null &
t=$!
for i in $(seq 100); do [ -s "$1/cap.pcap" ] && break; sleep 0.1; done
rc=0
PEER_LAB_EXCLUSION=1 "$0" --gtest_filter="LabExclusion.*" || rc=$?
sleep 0.5
kill "$t"
wait "$t"
exit "$rc"
' "$PEER_TEST" "$cap" || exit 1

# Each ClientHello: the eight suites in order, then at most the renegotiation signal 0x00ff.
hellos="$(tshark -r "$cap/cap.pcap" -Y "dtls.handshake.type==1" -T fields \
  -e dtls.handshake.ciphersuite 2>/dev/null)"
[ -n "$hellos" ] || { echo "FAIL: no DTLS ClientHello captured"; exit 1; }
while read -r suites; do
  case "$suites" in
    0xcca9,0xcca8,0xc02b,0xc02f,0xc00a,0xc014,0xc02c,0xc030 | \
    0xcca9,0xcca8,0xc02b,0xc02f,0xc00a,0xc014,0xc02c,0xc030,0x00ff) ;;
    *) echo "FAIL: ClientHello offers $suites"; exit 1 ;;
  esac
done <<<"$hellos"
echo PASS
