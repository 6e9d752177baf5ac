#!/usr/bin/env bash
# lan: the hosts share one segment with the server; nobody translates, so the server sees each
# host at its own private address and port.
. "$(dirname "$0")/testlib.sh"

"$lab" up lan "$RUN"
turn_env

for host in a b; do
  addr=$("$lab" addr "$RUN" "$host")
  seen=$(mapped "$host" --bind "$addr:41000" "$TURN_HOST:3478")
  echo "$host: $seen"
  [[ $seen == "$addr:41000" ]] || fail "$host: seen as $seen, expected $addr:41000"
done
echo "PASS"
