#!/usr/bin/env bash
# The app window's file panels through two real daemons and their tunnel on the lab's lan: a runs
# the real window (gui_files_lab_window: vantrel-gui on an Xvfb of its own, driven through
# WebKitWebDriver), whose right panel opens b's shared folder by b's name; b's daemon and file
# server then stop, and the panel shows the lost overlay; they start again, and Enter in the panel
# reconnects and shows the folder again.
. "$(dirname "$0")/testlib.sh"
. "$(dirname "$0")/daemonlib.sh"
. "$(dirname "$0")/fileslib.sh"
: "${PROBE_WINDOW:?PROBE_WINDOW must name gui_files_lab_window}"
for tool in Xvfb WebKitWebDriver unshare; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit 77; }
done

files_pair_up
echo "a file of b's" >"$TEST_TMP/share/x.txt"
mkdir -p "$TEST_TMP/marks"
"$lab" exec "$RUN" a "$PROBE_WINDOW" "$TEST_TMP/a/run" b "$TEST_TMP/share" "$TEST_TMP/marks" \
  >"$TEST_TMP/window.out" 2>&1 &
window=$!
show() {
  cat "$TEST_TMP/window.out"
  tail -n 30 "$TEST_TMP/a.log" "$TEST_TMP/b.log" "$TEST_TMP/files.out" >&2
}
if ! within 150 test -e "$TEST_TMP/marks/listed"; then
  show
  files_pair_down
  fail "the window never listed b's folder"
fi
# b goes away: its file server and its daemon stop.
kill -TERM "$files_pid" "$db" 2>/dev/null || true
wait "$files_pid" 2>/dev/null || true
reaped "$db"
touch "$TEST_TMP/marks/down"
within 150 test -e "$TEST_TMP/marks/lost" || { show; fail "the window never told the loss"; }
# b comes back with the same state, and its file server registers again.
daemon b b
db=$daemon_pid
"$lab" exec "$RUN" b "$VANTREL_FILES" --config "$TEST_TMP/files" --share-home "$TEST_TMP/share" \
  --daemon-socket "$TEST_TMP/b/run/daemon.sock" >>"$TEST_TMP/files.out" 2>&1 &
files_pid=$!
touch "$TEST_TMP/marks/up"
status=0
wait "$window" || status=$?
cat "$TEST_TMP/window.out"
files_pair_down
if ((status != 0)); then
  tail -n 40 "$TEST_TMP/a.log" "$TEST_TMP/b.log" "$TEST_TMP/files.out" >&2
  fail "$status of the window's checks failed"
fi
echo PASS
