#!/usr/bin/env bash
# What is left when things go wrong: a failing test still fails after its cleanup; a run whose
# owner was killed is swept (coturn and all) even by several sweeps at once; and a stale coturn
# pid that now names a process outside the run does not get that process killed.
. "$(dirname "$0")/testlib.sh"

# A lab test that fails reports the failure, and its run and scratch folder are gone.
cat >"$TEST_TMP/failing.sh" <<SCRIPT
. "$(dirname "$0")/testlib.sh"
echo "\$RUN \$TEST_TMP" >"$TEST_TMP/failing.out"
"\$lab" up lan "\$RUN"
fail "on purpose"
SCRIPT
status=0
bash "$TEST_TMP/failing.sh" >/dev/null 2>&1 || status=$?
((status == 1)) || fail "a failing lab test exited with $status"
read -r child_run child_tmp <"$TEST_TMP/failing.out"
[[ ! -e $child_tmp ]] || fail "the failing test's scratch folder was left behind"
[[ -z $("$lab" list | grep -x "$child_run") ]] || fail "the failing test's run was left behind"

# An owner killed outright cannot clean up; sweeps find its run by the owner's death.
orphan=$("$lab" newid)
bash -c '"$1" up nat "$2" && "$1" turn-start "$2" >/dev/null && kill -KILL $$' _ "$lab" "$orphan" ||
  true
state="${VANTREL_LAB_DIR:-${TMPDIR:-/tmp}/vantrel-lab}/$orphan"
[[ -f $state/turn.pid ]] || fail "the orphan run did not come up"
orphan_pids=$(cat "$state/turn.pid" "$state/turn-rest.pid")
sweeps=()
for _ in 1 2 3 4; do
  "$lab" sweep 2>/dev/null &
  sweeps+=($!)
done
for pid in "${sweeps[@]}"; do
  wait "$pid" || fail "a sweep running beside others failed"
done
[[ -z $("$lab" list | grep -x "$orphan") ]] || fail "the orphan run was not swept"
for pid in $orphan_pids; do
  state_letter=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || true)
  [[ -z $state_letter || $state_letter == Z ]] || fail "the orphan's coturn $pid still runs"
done

# coturn ended long ago and its pid went to a process outside the lab: down leaves that alone.
"$lab" up lan "$RUN"
sleep 60 &
outsider=$!
echo "$outsider" >"${VANTREL_LAB_DIR:-${TMPDIR:-/tmp}/vantrel-lab}/$RUN/turn.pid"
"$lab" down "$RUN"
kill -0 "$outsider" 2>/dev/null || fail "down killed process $outsider outside the run"
kill "$outsider"
echo "PASS"
