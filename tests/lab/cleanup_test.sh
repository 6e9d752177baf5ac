#!/usr/bin/env bash
# down leaves nothing: no namespace, no coturn, no process started inside a host, no state; and
# it can run again, as can up over a run that is already up.
. "$(dirname "$0")/testlib.sh"

"$lab" up hairpin "$RUN"
"$lab" up hairpin "$RUN"
turn_env
dir=$(dirname "$TURN_CERT")
turn_pids=$(cat "$dir/turn.pid" "$dir/turn-rest.pid")
"$lab" exec "$RUN" a sleep 300 &
stray=$!
for _ in $(seq 400); do
  ip netns pids "vl-$RUN-a" | grep -qx "$stray" && break
  sleep 0.05
done

"$lab" down "$RUN"
"$lab" down "$RUN"
[[ -z $(ip netns list | grep "^vl-$RUN-") ]] || fail "namespaces left: $(ip netns list | grep "^vl-$RUN-")"
for pid in $turn_pids $stray; do
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || true)
  [[ -z $state || $state == Z ]] || fail "process $pid still runs"
done
[[ ! -e $dir ]] || fail "state folder $dir left behind"
[[ $("$lab" list | grep -c "^$RUN\$") == 0 ]] || fail "list still shows $RUN"
echo "PASS"
