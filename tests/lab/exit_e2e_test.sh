#!/usr/bin/env bash
# The TUN capture, split DNS, the exit and its kill switch end to end, with two vantrel daemons of
# one account in the "nat" lab that exitlib.sh describes: a with the TUN, b its exit, srv the
# internet. The steps, in order, each with its own time limit:
#   1. split DNS: dig of b.vantrel.internal in a is answered from 198.18.0.2 with a placeholder,
#      curl of that name fetches b's page, web.lab still resolves through dnsmasq;
#   2. the exit on (`vantrel exit-to b`): the web server sees b's public address; ip route shows
#      the two halves on vantrel0, the closed IPv6 halves and the escapes through a's gateway;
#      web.lab is now asked by b;
#   3. b killed with the kill switch off: the exit is abandoned, off and suspended, and curl
#      leaves on a's own line; b back: the exit resumes and carries again;
#   4. the same with the kill switch on: the exit is lost, curl gets nothing through and nothing
#      but the escaped addresses leaves ra; b back: carrying again, the lost state cleared;
#   5. a's uplink moved to another address and gateway: a network change, the escapes moved,
#      and curl through the exit works again;
#   6. a stopped through its control socket, as the tray's quit does: the routing released (the
#      kill switch's backstop with it), a's routes and resolver file as they were before.
. "$(dirname "$0")/testlib.sh"
. "$(dirname "$0")/daemonlib.sh"
. "$(dirname "$0")/exitlib.sh"
command -v tshark >/dev/null || { echo "skipped: tshark is not installed" >&2; exit 77; }

step="set-up"
fail() {
  echo "FAIL (step $step): $*" >&2
  show_logs a b dnsmasq
  exit 1
}

# ------------------------------------------------------------------------------------------
"$lab" up nat "$RUN"
control_up
exit_lab_up
routes4_before=$(in_a ip -4 route show)
routes6_before=$(in_a ip -6 route show)
resolv_before=$(cat "$TEST_TMP/a-resolv.conf")

# ------------------------------------------------------------------------------------------
step="1 split DNS"
start_b
start_a
idb=$(sign_in b | sed -E 's/.*registered as device ([^ ]+) .*/\1/')
offer_exit
sign_in a >/dev/null
wait_line "$TEST_TMP/a.log" "tun interface vantrel0 .*created and routed" 60 >/dev/null
wait_line "$TEST_TMP/a.log" "device names now resolve under vantrel.internal" 60 >/dev/null
online_b() {
  status_is "[.. | objects | select(.device_id? == \"$idb\" and .online? == true)] | length > 0"
}
within 60 online_b || fail "a's /status does not list b online: $(door a GET /status)"
grep -q '^nameserver 198.18.0.2$' "$TEST_TMP/a-resolv.conf" ||
  fail "a's resolver file does not name 198.18.0.2: $(cat "$TEST_TMP/a-resolv.conf")"
answer=$(in_a dig +tries=1 +time=10 b.vantrel.internal A)
grep -q 'SERVER: 198.18.0.2#53' <<<"$answer" || fail "b.vantrel.internal was not answered from 198.18.0.2: $answer"
placeholder=$(awk '$4 == "A" {print $5; exit}' <<<"$answer")
[[ $placeholder == 198.1[89].* ]] || fail "b.vantrel.internal answered '$placeholder', not a placeholder: $answer"
echo "b.vantrel.internal is $placeholder"
page=""
b_page() { page=$(in_a curl -sS --max-time 30 http://b.vantrel.internal:8000/ 2>>"$TEST_TMP/curl.err"); [[ $page == "hello from b" ]]; }
within 60 b_page || fail "b's page by its name through the TUN: '$page' ($(tail -n 3 "$TEST_TMP/curl.err"))"
asked=$(wc -l <"$TEST_TMP/dnsmasq.log")
web=$(in_a dig +short +tries=1 +time=10 web.lab A)
[[ $web == "$kWeb" ]] || fail "web.lab resolved to '$web', not $kWeb"
tail -n "+$((asked + 1))" "$TEST_TMP/dnsmasq.log" | grep -q "query\[A\] web.lab from $kAPublic" ||
  fail "dnsmasq was not asked for web.lab from a's line: $(tail -n 5 "$TEST_TMP/dnsmasq.log")"
web_sees "$kAPublic" || fail "the web server sees a as '$seen', not $kAPublic"
echo "step 1: split DNS works; the web server sees a as $seen"

# ------------------------------------------------------------------------------------------
step="2 exit on"
from=$(mark a)
in_a "$VANTREL" exit-to --config "$TEST_TMP/a" b >"$TEST_TMP/exit-to.out" 2>&1 ||
  fail "exit-to b: $(cat "$TEST_TMP/exit-to.out")"
wait_since a "$from" "this machine's traffic now goes into the tunnel through b" 60
within 60 web_sees "$kBPublic" || fail "through the exit the web server sees '$seen', not $kBPublic"
routes=$(in_a ip -4 route show)
for half in 0.0.0.0/1 128.0.0.0/1; do
  grep -qE "^$half dev vantrel0( |$)" <<<"$routes" || fail "no $half on vantrel0: $routes"
done
routes6=$(in_a ip -6 route show)
for half in ::/1 8000::/1; do
  grep -qE "^$half dev vantrel0 " <<<"$routes6" || fail "IPv6 $half is not closed into vantrel0: $routes6"
done
esc=$(escapes)
for kept in "203.0.113.10 via 192.168.1.1" "$kBPublic via 192.168.1.1"; do
  grep -qx "$kept" <<<"$esc" || fail "no escape '$kept': $routes"
done
# b asks dnsmasq now. The lab's internet lives in documentation ranges, which no public server
# could answer for, so a gets a placeholder that stands for the name rather than b's answer; the
# connection to it is then opened by name on b.
asked=$(wc -l <"$TEST_TMP/dnsmasq.log")
through_exit() {
  web=$(in_a dig +short +tries=1 +time=10 web.lab A 2>/dev/null) && [[ $web == 198.1[89].* ]] &&
    tail -n "+$((asked + 1))" "$TEST_TMP/dnsmasq.log" | grep -q "query\[A\] web.lab from $kBPublic"
}
within 60 through_exit || fail "web.lab was not asked through b: '$web' $(tail -n 5 "$TEST_TMP/dnsmasq.log")"
web_sees "$kBPublic" http://web.lab:8080/ || fail "web.lab through the exit saw '$seen'"
echo "step 2: the exit carries; escapes: $(tr '\n' ';' <<<"$esc")"

# ------------------------------------------------------------------------------------------
step="3 exit killed, kill switch off"
# The kill switch is on unless the person turned it off.
answer=$(door a POST /kill-switch '{"on": false}')
[[ $answer == 204* ]] || fail "POST /kill-switch answered $answer"
status_is '.kill_switch == false' || fail "the kill switch is not off: $(door a GET /status)"
from=$(mark a)
kill -KILL "$db"
reaped "$db"
abandoned() {
  seen_by_web >/dev/null
  since a "$from" "the exit through b was switched off by this daemon: it was capturing"
}
within 180 abandoned || fail "a did not abandon the exit of a killed b"
within 30 status_is '.exit_on == false and .exit_suspended == true' ||
  fail "the exit is not off and suspended: $(door a GET /status)"
within 60 web_sees "$kAPublic" || fail "with the exit abandoned the web server sees '$seen', not $kAPublic"
from=$(mark a)
start_b
wait_since a "$from" "the exit through b is back on" 180
within 60 web_sees "$kBPublic" || fail "after the resume the web server sees '$seen', not $kBPublic"
status_is '.exit_on == true and .exit_suspended == false' ||
  fail "after the resume the exit is not on: $(door a GET /status)"
echo "step 3: abandoned, left directly, resumed"

# ------------------------------------------------------------------------------------------
step="4 exit killed, kill switch on"
answer=$(door a POST /kill-switch '{"on": true}')
[[ $answer == 204* ]] || fail "POST /kill-switch answered $answer"
status_is '.kill_switch == true' || fail "the kill switch is not on: $(door a GET /status)"
from=$(mark a)
kill -KILL "$db"
reaped "$db"
lost() {
  seen_by_web >/dev/null
  since a "$from" "the exit through b stopped carrying, and the kill switch is keeping"
}
within 180 lost || fail "a did not report the exit lost"
status_is '.exit_on == true and .exit_lost == true' || fail "the exit is not on and lost: $(door a GET /status)"
# Everything that leaves ra's public side while the exit is lost.
"$lab" exec "$RUN" ra tshark -l -n -i wan -f "ip src $kAPublic" -T fields -e ip.dst -e tcp.dstport \
  -e udp.dstport >"$TEST_TMP/left.txt" 2>"$TEST_TMP/tshark.log" &
tshark_pid=$!
within 60 grep -q "Capturing on" "$TEST_TMP/tshark.log" || fail "tshark did not start: $(cat "$TEST_TMP/tshark.log")"
seen=$(seen_by_web)
[[ -z $seen ]] || fail "with the exit lost the web server still answered '$seen'"
seen=$(seen_by_web "http://web.lab:8080/")
[[ -z $seen ]] || fail "with the exit lost web.lab still answered '$seen'"
# The control server is one of the daemon's escapes: still reached, on a's own line.
whoami=$(in_a curl -sS --max-time 30 --cacert "$SSL_CERT_FILE" "$VANTREL_SERVER_URL/v1/whoami" | jq -r .ip) ||
  fail "the control server was not reached while the exit is lost"
[[ $whoami == "$kAPublic" ]] || fail "the control server saw '$whoami', not $kAPublic"
# That request is in the capture once tshark has written everything before it.
within 60 grep -qE "^203\.0\.113\.10"$'\t'"8443" "$TEST_TMP/left.txt" || fail "tshark did not see the request to the control server"
kill -INT "$tshark_pid"
wait "$tshark_pid" || true
esc=$(escapes | awk '{print $1}')
while read -r dst _; do
  [[ -z $dst ]] && continue
  grep -qx "$dst" <<<"$esc" || fail "$dst is no escape, yet a packet to it left ra: $(sort "$TEST_TMP/left.txt" | uniq -c)"
done <"$TEST_TMP/left.txt"
echo "step 4: lost; what left ra went only to escapes: $(awk '{print $1}' "$TEST_TMP/left.txt" | sort | uniq -c | tr -s ' \n' ' ')"
from=$(mark a)
start_b
within 180 web_sees "$kBPublic" || fail "after b came back the web server sees '$seen', not $kBPublic"
within 30 status_is '.exit_on == true and (.exit_lost // false) == false' ||
  fail "the lost state was not cleared: $(door a GET /status)"
echo "step 4: carrying again, the lost state cleared"

# ------------------------------------------------------------------------------------------
step="5 network move"
"$lab" exec "$RUN" ra ip addr add "$kMovedGw/24" dev lan
from=$(mark a)
"$lab" move "$RUN" a "$kMovedAddr" "$kMovedGw"
wait_since a "$from" "this machine changed networks: " 60
wait_since a "$from" "moving the exit routing took moved: " 120
moved_escapes() {
  esc=$(escapes)
  grep -qx "203.0.113.10 via $kMovedGw" <<<"$esc" && ! grep -q "via 192.168.1.1$" <<<"$esc"
}
within 30 moved_escapes || fail "the escapes did not move to $kMovedGw: $esc"
within 180 web_sees "$kBPublic" || fail "after the move the web server sees '$seen', not $kBPublic"
echo "step 5: moved; escapes now $(tr '\n' ';' <<<"$esc")"

# ------------------------------------------------------------------------------------------
step="6 stop"
from=$(mark a)
answer=$(door a POST /stop)
[[ $answer == 204* ]] || fail "POST /stop answered $answer"
finish "$da" 60
[[ $ended == 0 ]] || fail "a ended with status $ended after the stop"
since a "$from" "this machine's traffic no longer goes into the tunnel; it leaves on this machine's own line again" ||
  fail "a did not release the exit routing"
in_a ip link show vantrel0 >/dev/null 2>&1 && fail "vantrel0 outlived a"
# The routes of a host that was moved and never ran a daemon.
want4=$(sed -e "s/via 192.168.1.1 /via $kMovedGw /" -e "s/src 192.168.1.2 /src ${kMovedAddr%/*} /" \
  -e "s/src 192.168.1.2$/src ${kMovedAddr%/*}/" <<<"$routes4_before")
[[ $(in_a ip -4 route show) == "$want4" ]] ||
  fail "a's IPv4 routes after the stop: $(in_a ip -4 route show) (wanted: $want4)"
[[ $(in_a ip -6 route show) == "$routes6_before" ]] ||
  fail "a's IPv6 routes after the stop: $(in_a ip -6 route show) (before: $routes6_before)"
[[ $(cat "$TEST_TMP/a-resolv.conf") == "$resolv_before" ]] ||
  fail "a's resolver file after the stop: $(cat "$TEST_TMP/a-resolv.conf")"
end_daemon "$db"
[[ $ended == 0 ]] || fail "b ended with status $ended after SIGTERM"
echo PASS
