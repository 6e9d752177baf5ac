#!/usr/bin/env bash
# symmetric: the routers pick a new public port for every destination, so the port a STUN
# server reports is useless to anyone else (hole punching fails; a relay is needed).
. "$(dirname "$0")/testlib.sh"

"$lab" up symmetric "$RUN"
turn_env

for host in a b; do
  public_mappings "$host"
  # Three random ports agreeing by chance is a one-in-billions event.
  distinct=$(printf '%s\n' "${seen[@]}" | sort -u | wc -l)
  ((distinct > 1)) || fail "$host: one mapping for every destination: ${seen[*]}"
done
echo "PASS"
