#!/usr/bin/env bash
# The verification runs of the vantrel program in the network lab (needs root; exits 77 without):
# on lan, nat and symmetric, `vantrel --listen` in host a and `vantrel --connect` in host b
# against the development control server in srv, each signed in through its login door once.
# For RUNS runs of --connect: the time from its dial (the log line of the attempt's start) to the
# peer's reply (`peer says: "pong"`), beside the time of the connpeer pair (one of the daemon's
# peer connections per host, its envelopes passed through a folder, not through the server) from
# its dial to its first message echoed, on the same topology in the same run.
#
#   daemon_dial_bench.sh VANTREL VANTREL_CONTROL CONNPEER STUNPING [RUNS]   (5 by default)
set -uo pipefail
export VANTREL=$1 VANTREL_CONTROL=$2 CONNPEER=$3 STUNPING=$4
runs=${5:-5}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../../tests/lab/testlib.sh"
. "$here/../../tests/lab/daemonlib.sh"

# median VALUES...: the middle value (the lower of the two middle ones).
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# ms_of LINE: the stamp of a stamped log line.
ms_of() { awk '{print $1}' <<<"$1"; }

declare -A daemon_ms connpeer_ms
for topo in lan nat symmetric; do
  "$lab" up "$topo" "$RUN"
  rm -rf "${TEST_TMP:?}"/*
  control_up

  daemon a a --listen
  listener=$daemon_pid
  sign_in a >/dev/null
  # A first --connect signs b in; the timed ones start with the stored session.
  times=()
  for ((i = 0; i <= runs; i++)); do
    from=1
    [[ -f $TEST_TMP/b.log ]] && from=$(($(wc -l <"$TEST_TMP/b.log") + 1))
    daemon b b --connect
    pid=$daemon_pid
    ((i == 0)) && sign_in b >/dev/null
    finish "$pid" 90
    tail -n "+$from" "$TEST_TMP/b.log" >"$TEST_TMP/b.run"
    skip_without_verify_runs "$TEST_TMP/b.run"
    [[ $ended == 0 ]] || fail "$topo: --connect ended with status $ended: $(cat "$TEST_TMP/b.run")"
    ((i == 0)) && continue
    start=$(grep -m1 -F "connecting to " "$TEST_TMP/b.run") ||
      fail "$topo: no line of the attempt's start"
    reply=$(grep -m1 -F 'peer says: "pong"' "$TEST_TMP/b.run") || fail "$topo: no reply"
    times+=($(($(ms_of "$reply") - $(ms_of "$start"))))
  done
  daemon_ms[$topo]=$(median "${times[@]}")
  echo "$topo: vantrel --connect, dial to reply: ${times[*]} ms"
  end_daemon "$listener"

  # The connpeer pair: b dials, a answers, as the daemons did.
  args=(--stun "stun:$TURN_HOST:$TURN_PORT")
  [[ $topo == symmetric ]] && args+=(--turn "turn:$TURN_HOST:$TURN_PORT" --turn-user "$TURN_USER")
  times=()
  for ((i = 0; i <= runs; i++)); do
    sig="$TEST_TMP/pair-$i"
    mkdir -p "$sig/cmd-dial" "$sig/cmd-answer"
    echo "exchange 1" >"$sig/cmd-dial/1"
    echo quit >"$sig/cmd-dial/2"
    "$lab" exec "$RUN" a env TURN_PASSWORD="$TURN_PASSWORD" "$CONNPEER" --dir "$sig" \
      --role answer "${args[@]}" >"$sig/a.out" 2>"$sig/a.err" &
    pa=$!
    "$lab" exec "$RUN" b env TURN_PASSWORD="$TURN_PASSWORD" "$CONNPEER" --dir "$sig" \
      --role dial "${args[@]}" >"$sig/b.out" 2>"$sig/b.err" &
    pb=$!
    finish "$pb" 90
    [[ $ended == 0 ]] || fail "$topo: the dialling connpeer ended with status $ended: $(cat "$sig/b.err")"
    echo quit >"$sig/cmd-answer/1"
    finish "$pa" 30
    ((i == 0)) && continue
    start=$(grep -m1 " dial$" "$sig/b.out") || fail "$topo: connpeer did not dial"
    done_at=$(grep -m1 " exchanged 1$" "$sig/b.out") || fail "$topo: connpeer exchanged nothing"
    times+=($(($(ms_of "$done_at") - $(ms_of "$start"))))
  done
  connpeer_ms[$topo]=$(median "${times[@]}")
  echo "$topo: reference, connpeer pair, dial to first message echoed: ${times[*]} ms"
  "$lab" down "$RUN"
done

for topo in lan nat symmetric; do
  echo "note: $topo: vantrel --connect dial to reply ${daemon_ms[$topo]} ms at the median," \
    "beside ${connpeer_ms[$topo]} ms for the connpeer pair's first message"
done
