#!/usr/bin/env bash
# Signing in from the app window on a fresh daemon: a signs in on its login door; b starts with
# no token and its web API on, and the app window's sign-in method in b (the probe) is refused a
# wrong password and signs in with the right one; b then registers, and a lists b online.
. "$(dirname "$0")/testlib.sh"
. "$(dirname "$0")/daemonlib.sh"
: "${PROBE:?PROBE must name gui_login_lab_probe}"

"$lab" up lan "$RUN"
control_up
mkdir -p "$TEST_TMP/a" "$TEST_TMP/b"
daemon a a
da=$daemon_pid
ida=$(sign_in a | sed -E 's/.*registered as device ([^ ]+) .*/\1/')
daemon b b --local-api
db=$daemon_pid
wait_line "$TEST_TMP/b.log" "no stored token; waiting for a login" 60 >/dev/null
status=0
"$lab" exec "$RUN" b "$PROBE" "$TEST_TMP/b/run" "$kEmail" "not the password" "$kPassword" b \
  >"$TEST_TMP/probe.out" 2>&1 || status=$?
cat "$TEST_TMP/probe.out"
((status == 0)) || fail_showing "$status of the probe's checks failed" "$TEST_TMP/b.log"
idb=$(wait_line "$TEST_TMP/b.log" "registered as device " 60 |
  sed -E 's/.*registered as device ([^ ]+) .*/\1/')
[[ -n $idb && $idb != "$ida" ]] || fail_showing "b did not register a device of its own" "$TEST_TMP/b.log"
within 60 listed_online a "$idb" || fail_showing "a does not list b ($idb) online" "$TEST_TMP/a.log"
echo "ok a lists b ($idb) online"
end_daemon "$db"
end_daemon "$da"
echo PASS
