# Sourced by the exit lab test and bench after "lab.sh up nat RUN".
#
# cuts LAB RUN N: router ra forwards its public port 2222 to host a, where a listener waits, and
# host b opens N connections to it that stay open; returns once a sees all N established.
cuts() {
  local lab=$1 run=$2 n=$3 i
  "$lab" exec "$run" ra nft -f - <<'NFT'
table ip exitlab {
  chain inbound {
    type nat hook prerouting priority dstnat; policy accept;
    iifname "wan" tcp dport 2222 dnat to 192.168.1.2:2222
  }
}
NFT
  "$lab" exec "$run" a socat TCP-LISTEN:2222,reuseaddr,fork EXEC:'sleep 600' >/dev/null 2>&1 &
  for i in $(seq 100); do
    "$lab" exec "$run" a ss -Hltn 'sport = :2222' | grep -q . && break
    sleep 0.1
  done
  for ((i = 0; i < n; i++)); do
    "$lab" exec "$run" b bash -c 'sleep 600 | socat - TCP:203.0.113.21:2222' >/dev/null 2>&1 &
  done
  for i in $(seq 100); do
    (($("$lab" exec "$run" a ss -Htn state established 'sport = :2222' | wc -l) >= n)) && return 0
    sleep 0.1
  done
  echo "FAIL: host a did not see $n connections from b" >&2
  return 1
}
