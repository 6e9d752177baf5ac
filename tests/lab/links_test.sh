#!/usr/bin/env bash
# Cutting, unplugging and restoring a host's link, and moving a host or a router to a new address.
. "$(dirname "$0")/testlib.sh"

"$lab" up nat "$RUN"
turn_env
server="$TURN_HOST:3478"
ask() { "$lab" exec "$RUN" "$1" "$STUNPING" --timeout "${2:-5s}" "$server" | awk '{print $2}'; }
carrier() { "$lab" exec "$RUN" "$1" cat "/sys/class/net/$2/carrier"; }

[[ $(ask a) == 203.0.113.21:* ]] || fail "a does not reach the server"

"$lab" cut "$RUN" a
if ask a 500ms >/dev/null 2>&1; then fail "a still reaches the server after cut"; fi
[[ $(carrier a eth0) == 1 ]] || fail "a cut link lost its carrier; a cut is silent"
"$lab" restore "$RUN" a
[[ $(ask a) == 203.0.113.21:* ]] || fail "a does not reach the server after restore"

"$lab" unplug "$RUN" a
if ask a 500ms >/dev/null 2>&1; then fail "a still reaches the server unplugged"; fi
[[ $(carrier a eth0) == 0 ]] || fail "an unplugged link kept its carrier"
"$lab" restore "$RUN" a
for _ in $(seq 400); do
  [[ $(carrier a eth0) == 1 ]] && break
  sleep 0.05
done
[[ $(ask a) == 203.0.113.21:* ]] || fail "a does not reach the server after replugging"

"$lab" move "$RUN" a 192.168.1.50/24
[[ $("$lab" addr "$RUN" a) == 192.168.1.50 ]] || fail "a did not take its new address"
[[ $(ask a) == 203.0.113.21:* ]] || fail "a does not reach the server from its new address"

# The router moves to the other documentation range; a's packets now come from there.
"$lab" move "$RUN" ra 198.51.100.21/24
seen=$(ask a)
echo "after the router moved: $seen"
[[ $seen == 198.51.100.21:* ]] || fail "a seen as $seen after its router moved"
[[ $(ask b) == 203.0.113.22:* ]] || fail "b was disturbed by a's router moving"
echo "PASS"
