#!/usr/bin/env bash
# symmetric: the routers pick a new public port for every destination, so the port a STUN
# server reports is useless to anyone else (hole punching fails; a relay is needed).
. "$(dirname "$0")/testlib.sh"

"$lab" up symmetric "$RUN"
turn_env

for host in a b; do
  if [[ $host == a ]]; then public=203.0.113.21; else public=203.0.113.22; fi
  mapfile -t seen < <(mapped "$host" "$TURN_HOST:3478" "$TURN_HOST2:3478" "$TURN_HOST:3479")
  echo "$host: ${seen[*]}"
  [[ ${#seen[@]} -eq 3 ]] || fail "$host: not every server answered"
  for m in "${seen[@]}"; do
    [[ ${m%:*} == "$public" ]] || fail "$host: seen as $m, not from $public"
  done
  # Three random ports agreeing by chance is a one-in-billions event.
  distinct=$(printf '%s\n' "${seen[@]}" | sort -u | wc -l)
  ((distinct > 1)) || fail "$host: one mapping for every destination: ${seen[*]}"
done
echo "PASS"
