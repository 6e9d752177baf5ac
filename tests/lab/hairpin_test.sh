#!/usr/bin/env bash
# hairpin: a and b sit behind one router on segments it does not join. a reaches b only through
# the router's public address, which the router turns around to b; replies come back the same way.
# b's end is the impairment relay, forwarding to the STUN server, so a's question makes a full
# round a -> router -> b -> srv -> b -> router -> a.
. "$(dirname "$0")/testlib.sh"
: "${IMPAIR:?IMPAIR must name the impair tool}"

"$lab" up hairpin "$RUN"
turn_env
public=203.0.113.21

seen=$(mapped a "$TURN_HOST:3478")
echo "a alone: $seen"
port=${seen#*:}
[[ ${seen%:*} == "$public" ]] || fail "a seen as $seen, not from $public"
((port >= 20000 && port <= 29999)) || fail "a's public port $port is outside its range"

"$lab" exec "$RUN" b "$IMPAIR" --listen 0.0.0.0:30500 --to "$TURN_HOST:3478" \
  >/dev/null 2>&1 &
for _ in $(seq 1200); do
  "$lab" exec "$RUN" b ss -Hlun "sport = :30500" | grep -q . && break
  sleep 0.05
done

seen=$(mapped a "$public:30500") || fail "no answer through the hairpin"
echo "a through b: $seen"
port=${seen#*:}
[[ ${seen%:*} == "$public" ]] || fail "b's relay seen as $seen, not from $public"
((port >= 30000 && port <= 39999)) || fail "b's public port $port is outside its range"

# The direct way between the segments is closed.
if "$lab" exec "$RUN" a "$STUNPING" --timeout 500ms 192.168.2.2:30500 >/dev/null 2>&1; then
  fail "a reached b directly"
fi
echo "PASS"
