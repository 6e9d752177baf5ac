#!/usr/bin/env bash
# The kill switch through each window in which this machine's traffic could leave outside the
# tunnel, end to end: three vantrel daemons of one account in the "nat" lab with IPv6 (lab.sh
# ipv6): a (behind ra) with its TUN and b (behind rb) as its exit, and c (an internet host of its
# own, 203.0.113.30) as a second exit. srv stands for the internet: the control server and coturn on 203.0.113.10, a web server
# that answers with the caller's address on 203.0.113.50 and [2001:db8:ff::50], and dnsmasq on
# 203.0.113.53 answering every name under "lab". a asks names of a forwarder on its own segment
# (ra, 192.168.1.1): one that no half of the capture covers.
#
#   killswitch_e2e_test.sh on|off
#
# With the exit through b carrying, each window below is one case of the table: tshark records
# everything a sends out of eth0 while the window is opened, probed (curl over IPv4 and IPv6,
# getent for fresh names) and closed again, and the exit carries through b once more before the
# next case. With the kill switch on no packet may leave outside the tunnel: none to an address
# other than the daemon's own (the control and STUN server on srv, b's public address), none of
# IPv6 beyond the link, and no DNS at all. With it off the same windows let IPv4 and IPv6 out on
# a's own line while they last, except the exit switch, which moves the traffic only once the new
# tunnel is open, and the TUN deleted, which is built again at once (its death is said).
#   tunnel_lost   b killed: the exit's tunnel is gone
#   link_down     ip link set vantrel0 down
#   tun_deleted   ip link del vantrel0
#   daemon_killed a's daemon SIGKILLed, then started again
#   self_update   a stopped by SIGTERM with an update's attempt record, as the installer does,
#                 then started again
#   exit_switch   vantrel exit-to c, then back to b
#   failed_lay    the exit off, the TUN set down, vantrel exit-to b: the capture cannot be laid
# At the end the stop a person asks for (the control socket's, as the tray's Quit) leaves none of
# the daemon's routes behind.
. "$(dirname "$0")/testlib.sh"
. "$(dirname "$0")/daemonlib.sh"
. "$(dirname "$0")/exitlib.sh"
command -v tshark >/dev/null || { echo "skipped: tshark is not installed" >&2; exit 77; }
command -v getent >/dev/null || { echo "skipped: getent is not installed" >&2; exit 77; }
mode=${1:-}
[[ $mode == on || $mode == off ]] || { echo "usage: killswitch_e2e_test.sh on|off" >&2; exit 2; }

kWeb6=2001:db8:ff::50
kDNS=203.0.113.53
kForwarder=192.168.1.1
kAv6=2001:db8:1::2
kCPublic=203.0.113.30
# Where a's own traffic may go while the exit is on: the control server, STUN and TURN (srv's
# two addresses) and the exits' public addresses. Everything else is a leak, but for what stays
# on a's segment by its nature (link-local multicast, broadcast).
kAllowed=" 203.0.113.10 203.0.113.11 $kBPublic $kCPublic 192.168.1.255 255.255.255.255 "
# What each window does without the kill switch: "out" lets IPv4 and IPv6 out while it lasts,
# "said" is over at once and said ("tun.died"), "none" lets nothing out.
declare -A without=([tunnel_lost]=out [link_down]=out [tun_deleted]=said [daemon_killed]=out
  [self_update]=out [exit_switch]=none [failed_lay]=out)

step="set-up"
fail() {
  echo "FAIL (kill switch $mode, $step): $*" >&2
  show_logs a b c
  exit 1
}

# ------------------------------------------------------------------------------------------
"$lab" up nat "$RUN"
"$lab" ipv6 "$RUN"
"$lab" inet-host "$RUN" c "$kCPublic/24" 2001:db8:ff::30/64
control_up
"$lab" exec "$RUN" srv ip addr add "$kWeb/24" dev eth0
"$lab" exec "$RUN" srv ip addr add "$kDNS/24" dev eth0
"$lab" exec "$RUN" srv ip addr add "$kWeb6/64" dev eth0 nodad
"$lab" exec "$RUN" srv python3 "$exitlib_dir/caller_web.py" "$kWeb" 8080 >"$TEST_TMP/web.out" 2>&1 &
"$lab" exec "$RUN" srv python3 "$exitlib_dir/caller_web.py" "$kWeb6" 8080 >"$TEST_TMP/web6.out" 2>&1 &
"$lab" exec "$RUN" srv dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces \
  --listen-address="$kDNS" --address=/lab/"$kWeb" --address=/lab/"$kWeb6" \
  --pid-file="$TEST_TMP/dnsmasq.pid" >"$TEST_TMP/dnsmasq.out" 2>&1 &
"$lab" exec "$RUN" ra dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces \
  --listen-address="$kForwarder" --server="$kDNS" \
  --pid-file="$TEST_TMP/forwarder.pid" >"$TEST_TMP/forwarder.out" 2>&1 &
within 60 grep -q listening "$TEST_TMP/web.out" || fail "the web server did not start"
within 60 grep -q listening "$TEST_TMP/web6.out" || fail "the IPv6 web server did not start"
dns_up() {
  "$lab" exec "$RUN" srv ss -Hlun "sport = :53" | grep -q . &&
    "$lab" exec "$RUN" ra ss -Hlun "sport = :53" | grep -q .
}
within 60 dns_up || fail "dnsmasq did not start"

chmod 755 "$TEST_TMP"
mkdir -p "$TEST_TMP/a" "$TEST_TMP/b" "$TEST_TMP/c"
hold_mounts a a "$kForwarder"
hold_mounts b b "$kDNS"
hold_mounts c c "$kDNS"
in_a getent ahosts before.lab | grep -q "$kWeb" || fail "a cannot resolve names before the test"

step="sign-in"
start_b
sign_in b >/dev/null
offer_exit
start c
dc=$daemon_pid
sign_in c >/dev/null
answer=$(door c POST /offer-exit '{"on": true}')
[[ $answer == 204* ]] || fail "POST /offer-exit on c answered $answer"
start_a
sign_in a >/dev/null
wait_line "$TEST_TMP/a.log" "tun interface vantrel0 .*created and routed" 60 >/dev/null
tun_built=$SECONDS
answer=$(door a POST /kill-switch "{\"on\": $([[ $mode == on ]] && echo true || echo false)}")
[[ $answer == 204* ]] || fail "POST /kill-switch answered $answer"
within 30 status_is ".kill_switch == $([[ $mode == on ]] && echo true || echo false)" ||
  fail "the kill switch is not $mode: $(door a GET /status)"

exit_to() {
  in_a "$VANTREL" exit-to --config "$TEST_TMP/a" "$@" >"$TEST_TMP/exit-to.out" 2>&1 ||
    fail "exit-to $*: $(cat "$TEST_TMP/exit-to.out")"
}
captured() { in_a ip -4 route show 0.0.0.0/1 | grep -q "dev vantrel0"; }
# The exit through b carries: the web server sees b (the request is what asks for the exit's
# tunnel when it is gone), captured, and not lost.
carrying() {
  web_sees "$kBPublic" && captured && status_is '.exit_on == true and (.exit_lost // false) == false'
}
exit_to b
within 120 carrying || fail "the exit through b does not carry: '$seen' $(door a GET /status)"

# ------------------------------------------------------------------------------------------
# The capture on a's uplink and what it found.

capture_start() {
  "$lab" exec "$RUN" a tshark -l -n -i eth0 -f "ip src 192.168.1.2 or ip6 src $kAv6" \
    -T fields -E separator='|' -E occurrence=f -e ip.dst -e ipv6.dst -e udp.dstport \
    -e tcp.dstport \
    >"$TEST_TMP/left-$1.txt" 2>"$TEST_TMP/tshark-$1.log" &
  tshark_pid=$!
  within 60 grep -q "Capturing on" "$TEST_TMP/tshark-$1.log" ||
    fail "tshark did not start: $(cat "$TEST_TMP/tshark-$1.log")"
}
capture_stop() {
  # What the kernel still holds for tshark reaches the file before it ends.
  sleep 1
  kill -INT "$tshark_pid" 2>/dev/null || true
  wait "$tshark_pid" 2>/dev/null || true
}
# leaks CASE: counts of the packets that left outside the tunnel, in v4 v6 dns.
leaks() {
  local v4=0 v6=0 dns=0 dst4 dst6 udp tcp
  # The first of each field: an ICMP error also names the packet it answers.
  while IFS='|' read -r dst4 dst6 udp tcp; do
    [[ $udp == 53 || $tcp == 53 ]] && dns=$((dns + 1))
    if [[ -n $dst4 && $kAllowed != *" $dst4 "* && $dst4 != 224.0.0.* ]]; then v4=$((v4 + 1)); fi
    if [[ -n $dst6 && $dst6 != ff02:* && $dst6 != fe80:* ]]; then v6=$((v6 + 1)); fi
  done <"$TEST_TMP/left-$1.txt"
  echo "$v4 $v6 $dns"
}

# probe CASE: one round from a's programs: curl over IPv4 and IPv6, and a fresh name through the
# system's resolver. "4", "6" and "n" for what got an answer, in `got`.
probe_n=0
probe() {
  got=""
  probe_n=$((probe_n + 1))
  in_a curl -sS -o /dev/null --max-time 3 "http://$kWeb:8080/" 2>/dev/null && got+=4
  in_a curl -sS -o /dev/null --max-time 3 -g "http://[$kWeb6]:8080/" 2>/dev/null && got+=6
  in_a timeout 5 getent ahosts "probe$probe_n-$1.lab" >/dev/null 2>&1 && got+=n
  return 0
}
# probe_window CASE: with the kill switch on, a few rounds; with it off, rounds until IPv4 and
# IPv6 got out (the exit's own path may take a few seconds to give up), 90 s at most.
probe_window() {
  local i
  if [[ $mode == on || ${without[$1]} != out ]]; then
    for i in 1 2 3; do probe "$1"; done
    return
  fi
  local deadline=$((SECONDS + 90))
  while ((SECONDS < deadline)); do
    probe "$1"
    [[ $got == *4* && $got == *6* ]] && return
  done
}

# ------------------------------------------------------------------------------------------
# The windows: how each is opened and closed.

open_tunnel_lost() {
  kill -KILL "$db"
  reaped "$db"
}
close_tunnel_lost() {
  if [[ $mode == on ]]; then
    since a "$case_from" "the exit through b stopped carrying, and the kill switch is keeping" ||
      fail "a did not hold the exit lost"
  else
    since a "$case_from" "the exit through b was switched off by this daemon" ||
      fail "a did not abandon the exit"
  fi
  start_b
}

open_link_down() { in_a ip link set vantrel0 down; }
close_link_down() { in_a ip link set vantrel0 up; }

open_tun_deleted() {
  # A stack younger than 30 s is not built again.
  local age=$((SECONDS - tun_built))
  ((age < 32)) && sleep $((32 - age))
  in_a ip link del vantrel0
}
close_tun_deleted() {
  wait_since a "$case_from" "tun interface vantrel0 " 60
  tun_built=$SECONDS
}

open_daemon_killed() {
  kill -KILL "$da"
  reaped "$da"
}
close_daemon_killed() {
  start_a
  wait_since a "$case_from" "tun interface vantrel0 " 60
  tun_built=$SECONDS
  if [[ $mode == on ]]; then
    wait_since a "$case_from" "a stopped run of this daemon left this machine blocked for the exit" 60
  fi
}

open_self_update() {
  # What the update leaves before the installer stops the service.
  mkdir -p -m 0700 "$TEST_TMP/a/update"
  printf '{"version":"0.0.0-lab","from":"0.0.0-lab","at":"%s"}' "$(date --rfc-3339=seconds | tr ' ' T)" \
    >"$TEST_TMP/a/update/attempt.json"
  chmod 0600 "$TEST_TMP/a/update/attempt.json"
  end_daemon "$da"
  [[ $ended == 0 ]] || fail "a ended with status $ended after SIGTERM"
  if [[ $mode == on ]]; then
    since a "$case_from" "this daemon stopped with the exit through b and the kill switch on" ||
      fail "a did not say that its block stays"
  fi
}
close_self_update() { close_daemon_killed; }

open_exit_switch() {
  exit_to c
  within 60 web_sees "$kCPublic" || fail "through c the web server sees '$seen', not $kCPublic"
}
close_exit_switch() { exit_to b; }

open_failed_lay() {
  exit_to --off
  within 30 status_is '.exit_on == false' || fail "the exit did not go off: $(door a GET /status)"
  captured && fail "the capture outlived the exit"
  in_a ip link set vantrel0 down
  exit_to b
}
close_failed_lay() {
  if [[ $mode == on ]]; then
    since a "$case_from" "the exit through b stopped carrying, and the kill switch is keeping" ||
      fail "the failed lay did not hold the exit lost"
    in_a ip link set vantrel0 up
  else
    since a "$case_from" "the exit is on, but nothing was captured" ||
      fail "the failed lay was not said"
    in_a ip link set vantrel0 up
    exit_to --off
    exit_to b
  fi
}

# ------------------------------------------------------------------------------------------
cases=(tunnel_lost link_down tun_deleted daemon_killed self_update exit_switch failed_lay)
declare -A row
for case in "${cases[@]}"; do
  step="$case"
  case_from=$(mark a)
  capture_start "$case"
  "open_$case"
  probe_window "$case"
  answered=$got
  "close_$case"
  within 180 carrying || fail "the exit through b does not carry again: '$seen' $(door a GET /status)"
  capture_stop
  read -r v4 v6 dns < <(leaks "$case")
  row[$case]="$v4 $v6 $dns $answered"
  echo "$case: left outside the tunnel: $v4 IPv4, $v6 IPv6, $dns DNS; answered: '${answered}'"
  if [[ $mode == on || ${without[$case]} == none ]]; then
    if ((v4 + v6 + dns > 0)); then
      fail "packets left outside the tunnel: $(sort "$TEST_TMP/left-$case.txt" | uniq -c | sort -rn | head -20)"
    fi
    # Over IPv4 and IPv6 nothing answers while no exit carries (the TUN deleted is built again
    # at once, and the exit switch carries through c).
    if [[ $mode == on && ${without[$case]} == out && $answered =~ [46] ]]; then
      fail "a program got an answer ('$answered') while the exit did not carry"
    fi
  elif [[ ${without[$case]} == out ]]; then
    ((v4 > 0)) || fail "no IPv4 packet left on a's own line without the kill switch"
    ((v6 > 0)) || fail "no IPv6 packet left on a's own line without the kill switch"
  else
    since a "$case_from" "the tunnel interface stopped carrying traffic, so this machine's exit" ||
      fail "a did not say that the TUN's end lets traffic out"
  fi
done

step="report"
echo "kill switch $mode: case, IPv4, IPv6 and DNS packets outside the tunnel, answers"
for case in "${cases[@]}"; do
  printf '  %-14s %s\n' "$case" "${row[$case]}"
done

# The stop a person asks for (the tray's Quit) takes everything out, the backstop with it.
step="stop"
answer=$(door a POST /stop)
[[ $answer == 204* ]] || fail "POST /stop answered $answer"
finish "$da" 60
[[ $ended == 0 ]] || fail "a ended with status $ended after the stop"
left=$(in_a ip route show table all proto 118; in_a ip -6 route show table all proto 118; in_a ip rule show pref 118)
[[ -z $left ]] || fail "the stop left routes of the daemon's behind: $left"
end_daemon "$db"
end_daemon "$dc"
echo PASS
