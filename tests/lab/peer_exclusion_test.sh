#!/usr/bin/env bash
# In a network namespace of its own, interfaces named like other overlays (and one that
# matches no pattern, one of them down, and our own TUN): the overlays listed as present and the
# addresses a connection gathers leave out exactly the excluded interfaces. Two connections there
# connect; a binding request without credentials from another address of the namespace never
# reaches the remote-address filter.
set -u
: "${PEER_TEST:?PEER_TEST must name the peer_test binary}"
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 77; }
command -v unshare >/dev/null && command -v ip >/dev/null || { echo "SKIP: no unshare or ip"; exit 77; }
unshare -n true 2>/dev/null || { echo "SKIP: cannot make a network namespace"; exit 77; }

exec unshare -n bash -c '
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
PEER_LAB_EXCLUSION=1 exec "$0" --gtest_filter="LabExclusion.*"
' "$PEER_TEST"
