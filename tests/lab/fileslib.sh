# Sourced after testlib.sh and daemonlib.sh by the lab test and the bench of the app window's file
# calls: two daemons of one account on the lan, b's doors opened to the lab's root and its
# vantrel-files sharing $TEST_TMP/share.
: "${VANTREL_FILES:?VANTREL_FILES must name the vantrel-files program}"

# files_pair_up: sets idb (b's device id), da, db and files_pid.
files_pair_up() {
  "$lab" up lan "$RUN"
  control_up
  chmod 755 "$TEST_TMP"
  mkdir -p "$TEST_TMP/share" "$TEST_TMP/a" "$TEST_TMP/b"
  # b's doors are opened to its desktop user: here the lab's root, named outright.
  echo '{"local_user": "root"}' >"$TEST_TMP/b/settings.json"
  daemon b b
  db=$daemon_pid
  daemon a a
  da=$daemon_pid
  idb=$(sign_in b | sed -E 's/.*registered as device ([^ ]+) .*/\1/')
  local ida
  ida=$(sign_in a | sed -E 's/.*registered as device ([^ ]+) .*/\1/')
  echo "a is $ida, b is $idb"
  [[ -n $ida && -n $idb && $ida != "$idb" ]] || fail "the devices do not have ids of their own"
  "$lab" exec "$RUN" b "$VANTREL_FILES" --config "$TEST_TMP/files" --share-home "$TEST_TMP/share" \
    --daemon-socket "$TEST_TMP/b/run/daemon.sock" >"$TEST_TMP/files.out" 2>&1 &
  files_pid=$!
}

# files_pair_down: ends the file server and both daemons.
files_pair_down() {
  kill -TERM "$files_pid" "$da" "$db" 2>/dev/null || true
  wait "$files_pid" 2>/dev/null || true
  reaped "$da"
  reaped "$db"
}
