#!/usr/bin/env bash
# An app window's session link to another device through two real daemons of one account on the
# lan topology: b offers its sessions and runs vantrel-sess registered with b's daemon; on a, the
# window of gui_lab_sesslink reaches it through a's daemon and the door "sess". Checked: the link
# up for b; a shell opened and typed into there; b's server handed over to the same binary (asked
# on its own socket, as b's tray asks) heard by the window only as up with again, the same shell
# answering; then b's daemon stopped, and the link reported lost. The figures: a keystroke's round trip from the bridge through the link
# and the tunnel to b's session server and its frame back, beside a bare session link over the
# same door in the same run, and the keystroke's answer alone beside the bare link's (SESSLINK_KEYS
# keys each, 200 unless set).
. "$(dirname "$0")/testlib.sh"
. "$(dirname "$0")/daemonlib.sh"
: "${VANTREL_SESS:?VANTREL_SESS must name vantrel-sess}"
: "${GUI_LAB_SESSLINK:?GUI_LAB_SESSLINK must name the lab window}"
keys=${SESSLINK_KEYS:-200}

"$lab" up lan "$RUN"
control_up

fail() {
  fail_showing "$*" "$TEST_TMP"/a.log "$TEST_TMP"/b.log "$TEST_TMP"/sess-b/sess.log "$TEST_TMP"/window.out
}

mkdir -p "$TEST_TMP/a" "$TEST_TMP/b"
echo '{"offer_sessions": "yes", "local_user": "root"}' >"$TEST_TMP/b/settings.json"
daemon b b
db=$daemon_pid
daemon a a
idb=$(sign_in b | sed -E 's/.*registered as device ([^ ]+) .*/\1/')
sign_in a >/dev/null
within 60 listed_online a "$idb" || fail "a's /status does not list b online"

# b's session server: a copy of the built one, which its hand-over starts again.
mkdir -p "$TEST_TMP/sess-bin" "$TEST_TMP/sess-b" "$TEST_TMP/home-b"
chmod 700 "$TEST_TMP/sess-b"
cp "$VANTREL_SESS" "$TEST_TMP/sess-bin/vantrel-sess"
"$lab" exec "$RUN" b env HOME="$TEST_TMP/home-b" "$TEST_TMP/sess-bin/vantrel-sess" \
  --config "$TEST_TMP/sess-b" --daemon-socket "$TEST_TMP/b/run/daemon.sock" \
  >"$TEST_TMP/sess.out" 2>&1 &
sess_pid=$!
wait_line "$TEST_TMP/sess-b/sess.log" "register: told the daemon - door=sess" 30 >/dev/null ||
  fail "b's session server did not register with b's daemon"

"$lab" exec "$RUN" a "$GUI_LAB_SESSLINK" "$TEST_TMP/a/run" "$idb" "$TEST_TMP/sess-b/sess.sock" \
  "$TEST_TMP/sess-bin/vantrel-sess" "$keys" >"$TEST_TMP/window.out" 2>&1 &
window_pid=$!
within 180 grep -q '^cut$' "$TEST_TMP/window.out" || fail "the window did not get to the cut"
# The tunnel goes with b's daemon.
end_daemon "$db"
finish "$window_pid" 120
((ended == 0)) || fail "the window ended with $ended"
cat "$TEST_TMP/window.out"

line() { grep -E "^$1 " "$TEST_TMP/window.out" || true; }
[[ $(line links) == "links \"$idb {\\\"up\\\":true}\"" ]] || fail "no link up for b: $(line links)"
read -r _ shell <<<"$(line shell)"
((shell > 0)) || fail "no shell on b"
[[ $(line after-handover) == "after-handover \"$idb {\\\"up\\\":true,\\\"again\\\":true}\"" ]] ||
  fail "after the hand-over: $(line after-handover)"
[[ $(line link-events) == "link-events 1" ]] || fail "the hand-over was heard: $(line link-events)"
[[ $(line same-shell) == "same-shell $shell" ]] || fail "another shell after the hand-over: $(line same-shell)"
grep -q "resumed 1 session(s) after the upgrade hand-over" "$TEST_TMP/sess-b/sess.log" ||
  fail "b's new server did not resume the session"
[[ $(line after-cut) == "after-cut \"$idb {\\\"up\\\":false,\\\"why\\\":\\\"lost\\\"}\"" ]] ||
  fail "the cut: $(line after-cut)"
for figure in keystroke-link keystroke-bare answer-link answer-bare; do
  [[ $(line $figure) == *" ms ("* ]] || fail "no $figure figure"
done

# The new build is the old one's child: stopped by its pid.
newpid=$(grep -oE 'session server up - pid=[0-9]+' "$TEST_TMP/sess-b/sess.log" | tail -n1 | sed 's/.*pid=//')
[[ -n $newpid ]] && kill -TERM "$newpid" 2>/dev/null || true
finish "$sess_pid" 20
echo PASS
