#!/usr/bin/env bash
# Makes the kernel-TCP fixtures of kernel_test.cc (run by hand, as root, with ethtool): between
# two network namespaces joined by a veth pair (MTU 1500, no checksum or segmentation offload,
# so the packets are whole as a TUN sees them), a kernel TCP client sends 3000 bytes to a kernel
# TCP server and shuts its writing down; the server reads to the end, answers with 2000 bytes
# and closes. The packets on the server's side are kept as a pcap file per case:
#   kernel_v4.pcap        IPv4, the kernel's default options (MSS, SACK, timestamps, scaling)
#   kernel_v6.pcap        IPv6, the same
#   kernel_v4_plain.pcap  IPv4 with timestamps, SACK and window scaling turned off
set -euo pipefail
cd "$(dirname "$0")"
a=vantrel-fx-a-$$
b=vantrel-fx-b-$$
ip netns add "$a"
ip netns add "$b"
ip link add fxa netns "$a" type veth peer name fxb netns "$b"
for side in "$a fxa 10.99.0.1 fd99::1" "$b fxb 10.99.0.2 fd99::2"; do
  read -r ns dev v4 v6 <<<"$side"
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$v4/24" dev "$dev"
  ip -n "$ns" addr add "$v6/64" dev "$dev" nodad
  ip -n "$ns" link set "$dev" mtu 1500 up
  ip netns exec "$ns" ethtool -K "$dev" tx off tso off gso off gro off >/dev/null
done

work=$(mktemp -d)
trap 'ip netns del "$a"; ip netns del "$b"; rm -rf "$work"' EXIT
cat >"$work/server.py" <<'PY'
import socket, sys
addr = sys.argv[1]
fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
srv = socket.socket(fam, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((addr, 8080))
srv.listen(1)
c, _ = srv.accept()
got = b""
while True:
    b = c.recv(65536)
    if not b:
        break
    got += b
assert len(got) == 3000
c.sendall(bytes((i * 7) & 0xff for i in range(2000)))
c.close()
PY
cat >"$work/client.py" <<'PY'
import socket, sys
addr = sys.argv[1]
fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
c = socket.socket(fam, socket.SOCK_STREAM)
c.connect((addr, 8080))
c.sendall(bytes((i * 3) & 0xff for i in range(3000)))
c.shutdown(socket.SHUT_WR)
got = b""
while True:
    b = c.recv(65536)
    if not b:
        break
    got += b
assert len(got) == 2000
c.close()
PY

run() {  # name, server address, sysctl values for timestamps, sack, window scaling
  local name=$1 addr=$2
  for ns in "$a" "$b"; do
    ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_timestamps="$3" net.ipv4.tcp_sack="$4" \
      net.ipv4.tcp_window_scaling="$5"
  done
  ip netns exec "$b" tshark -q -i fxb -F pcap -w "$work/$name.pcap" -f "tcp port 8080" &
  local cap=$!
  sleep 2
  ip netns exec "$b" python3 "$work/server.py" "$addr" &
  local srv=$!
  sleep 0.5
  ip netns exec "$a" python3 "$work/client.py" "$addr"
  wait "$srv"
  sleep 1
  kill -INT "$cap"
  wait "$cap" || true
  cp "$work/$name.pcap" "$name.pcap"
  chmod 0644 "$name.pcap"
}

run kernel_v4 10.99.0.2 1 1 1
run kernel_v6 fd99::2 1 1 1
run kernel_v4_plain 10.99.0.2 0 0 0
