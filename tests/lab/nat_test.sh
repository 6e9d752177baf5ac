#!/usr/bin/env bash
# nat: each host's packets leave from its own router's public address, and the mapping keeps
# one public port for every destination (endpoint-independent), which is what hole punching needs.
. "$(dirname "$0")/testlib.sh"

"$lab" up nat "$RUN"
turn_env

for host in a b; do
  public_mappings "$host"
  for m in "${seen[@]}"; do
    [[ $m == "${seen[0]}" ]] || fail "$host: mapping changed with the destination: ${seen[*]}"
  done
done

# The private side of the other network is not reachable: no route across the internet.
if "$lab" exec "$RUN" a "$STUNPING" --timeout 500ms 192.168.2.2:3478 >/dev/null 2>&1; then
  fail "a reached b's private network"
fi
echo "PASS"
