#!/usr/bin/env bash
# Two vantrel daemons of one account end to end on one lab topology (lan, nat or symmetric):
# b offers its exit and serves a web page (port 8000), an sshd (2222) and a shared folder through
# vantrel-files, all on its loopback; a serves its loopback proxy with b as its exit. Each step
# has its own time limit:
#   1. both register and each one's /status lists the other online;
#   2. b's page through a's proxy by b's mesh name, the first request opening the tunnel, then
#      100 MB through the same way, intact;
#   3. ssh through the proxy with `vantrel proxy-connect` as its ProxyCommand;
#   4. b's shared folder: its file page through the proxy, and fs.list over a door1:files stream
#      (`vantrel door`) on a's control socket;
#   5. the exit: the control server's whoami through the proxy names b's public address, not a's;
#   6. b killed with SIGKILL and started again: a's retried request reaches b's page again; then a
#      killed and started again (its socket left behind): its first request succeeds, and b drops
#      the connection a left behind;
#   7. SIGTERM to both with tunnels open: status 0 within 10 s, the stop timings and "daemon
#      stopped: signal" in each log, READY=1 and STOPPING=1 from a on the test's notify socket,
#      and nothing of the run left running in a or b.
. "$(dirname "$0")/testlib.sh"
. "$(dirname "$0")/daemonlib.sh"
. "$(dirname "$0")/e2elib.sh"
topo=${1:?topology}

"$lab" up "$topo" "$RUN"
control_up

# The step under way, named in the failure and the logs shown with it.
step="set-up"
show_logs() {
  local f
  for f in "$TEST_TMP"/a.log "$TEST_TMP"/b.log "$TEST_TMP"/files.out "$TEST_TMP"/web.log; do
    [[ -f $f ]] || continue
    echo "--- $f (last 60 lines)" >&2
    tail -n 60 "$f" >&2
  done
  # A sanitizer's report goes to the daemon's own log file.
  for f in "$TEST_TMP"/a/vantrel.log "$TEST_TMP"/b/vantrel.log; do
    grep -qE '^(==[0-9]+==(ERROR|WARNING)|WARNING: ThreadSanitizer)' "$f" 2>/dev/null || continue
    echo "--- the sanitizer's report in $f" >&2
    awk '/^(==[0-9]+==(ERROR|WARNING)|WARNING: ThreadSanitizer)/ {p = 1} p' "$f" >&2
  done
}
fail() {
  echo "FAIL (step $step): $*" >&2
  show_logs
  exit 1
}
services_up

# wait_since NAME LINE PATTERN SECONDS: waits for a line of NAME's log from line LINE on.
wait_since() {
  local name=$1 from=$2 pattern=$3 limit=$4 i
  for ((i = 0; i < limit * 20; i++)); do
    tail -n "+$from" "$TEST_TMP/$name.log" | grep -qE -- "$pattern" && return 0
    sleep 0.05
  done
  fail "no line matching '$pattern' in $name's log within ${limit}s"
}

# ------------------------------------------------------------------------------------------
step="1 sign-in"
start_b
start_a
idb=$(sign_in b | sed -E 's/.*registered as device ([^ ]+) .*/\1/')
ida=$(sign_in a | sed -E 's/.*registered as device ([^ ]+) .*/\1/')
echo "a is $ida, b is $idb"
[[ -n $ida && -n $idb && $ida != "$idb" ]] || fail "the devices do not have ids of their own"
within 60 listed_online a "$idb" || fail "a's /status does not list b online: $(door a GET /status)"
within 60 listed_online b "$ida" || fail "b's /status does not list a online: $(door b GET /status)"

# ------------------------------------------------------------------------------------------
step="2 page and 100 MB"
wait_line "$TEST_TMP/a.log" "the local proxy listens on port $pa" 30 >/dev/null
page=""
within 60 page_of_b || fail "b's page through a's proxy: '$page' ($(tail -n 3 "$TEST_TMP/curl.err"))"
wait_line "$TEST_TMP/a.log" "tunnel to $idb opened in " 10
if [[ $topo == symmetric ]]; then
  grep -q "path to $idb: through the relay server" "$TEST_TMP/a.log" || fail "the tunnel is not relayed"
fi
t0=$(ms_now)
got_sum=$(via http://b.vantrel.internal:8000/big.bin --max-time 120 | sha256sum | cut -d' ' -f1)
t1=$(ms_now)
[[ $got_sum == "$big_sum" ]] || fail "100 MB through the proxy arrived as $got_sum, not $big_sum"
echo "$kBigMiB MiB through the proxy in $((t1 - t0)) ms"

# ------------------------------------------------------------------------------------------
step="3 ssh"
got=$(ssh_via_proxy 'echo "ran on b as $(id -un) from $SSH_CONNECTION"') ||
  fail "ssh through the proxy failed: $got"
echo "ssh: $got"
[[ $got == "ran on b as root from 127.0.0.1 "* ]] || fail "ssh through the proxy answered '$got'"

# ------------------------------------------------------------------------------------------
step="4 files"
files_up
listing=""
file_page() {
  listing=$(via http://b.vantrel.internal:4321/ -L 2>>"$TEST_TMP/curl.err") &&
    [[ $listing == *note-for-a.txt* && $listing == *"holiday photos"* ]]
}
within 60 file_page || fail "b's file page through the proxy: $(head -c 600 <<<"$listing")"
echo "b's file page lists note-for-a.txt and 'holiday photos'"
body="{\"id\":1,\"method\":\"fs.list\",\"params\":[\"$TEST_TMP/share\"]}"
rpc_request=$(printf 'POST /rpc HTTP/1.1\r\nHost: files\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
  "${#body}" "$body")
listed=""
door_list() {
  listed=$(printf '%s' "$rpc_request" |
    timeout 30 "$lab" exec "$RUN" a "$VANTREL" door --config "$TEST_TMP/a" b files 2>&1) &&
    [[ $listed == *'"note-for-a.txt"'* && $listed == *'"holiday photos"'* ]]
}
within 30 door_list || fail "fs.list over a door1:files stream: $listed"
echo "fs.list over the files door names both entries"

# ------------------------------------------------------------------------------------------
step="5 exit"
case $topo in
  lan) b_public=$("$lab" addr "$RUN" b) a_public=$("$lab" addr "$RUN" a) ;;
  *) b_public=203.0.113.22 a_public=203.0.113.21 ;;
esac
direct=$("$lab" exec "$RUN" a curl -sS --max-time 30 --cacert "$SSL_CERT_FILE" \
  "$VANTREL_SERVER_URL/v1/whoami" | jq -r .ip)
[[ $direct == "$a_public" ]] || fail "a's own whoami answered $direct, not $a_public"
whoami=""
exit_ip() {
  whoami=$(via "$VANTREL_SERVER_URL/v1/whoami" --cacert "$SSL_CERT_FILE" 2>>"$TEST_TMP/curl.err" |
    jq -r .ip) && [[ $whoami == "$b_public" ]]
}
within 30 exit_ip || fail "whoami through the exit answered '$whoami', not b's $b_public ($(tail -n 3 "$TEST_TMP/curl.err"))"
echo "through b's exit the server sees $whoami (a alone: $direct)"

# ------------------------------------------------------------------------------------------
step="6 restart b"
kill -KILL "$db"
reaped "$db"
from=$(($(wc -l <"$TEST_TMP/b.log") + 1))
start_b
wait_since b "$from" "registered as device " 60
t0=$(ms_now)
kBackWithin=60
within "$kBackWithin" page_of_b || fail "a did not reach b's page within ${kBackWithin}s of b's restart"
echo "a reached b's page again $(($(ms_now) - t0)) ms after b registered again"

step="6 restart a"
kill -KILL "$da"
reaped "$da"
[[ -S $TEST_TMP/a/run/daemon.sock ]] || fail "a's control socket was not left behind"
from=$(($(wc -l <"$TEST_TMP/a.log") + 1))
start_a
wait_since a "$from" "the local proxy listens on port $pa" 60
page_of_b || fail "a's first request after its restart: '$page' ($(tail -n 3 "$TEST_TMP/curl.err"))"
wait_line "$TEST_TMP/b.log" "$ida restarted; dropping the connection it left behind" 30 >/dev/null

# ------------------------------------------------------------------------------------------
step="7 SIGTERM"
# A connection held open through the tunnel while both stop.
hold_connection
kill -TERM "$da" "$db"
t0=$(ms_now)
for side in "a $da" "b $db"; do
  read -r name pid <<<"$side"
  left=$((10 - ($(ms_now) - t0) / 1000))
  ((left < 1)) && left=1
  finish "$pid" "$left"
  [[ $ended == 0 ]] || fail "$name ended with status $ended after SIGTERM"
  grep -q ' stop: ' "$TEST_TMP/$name.log" ||
    fail "$name logged no stop timings"
  grep -q ' daemon stopped: signal$' "$TEST_TMP/$name.log" ||
    fail "$name did not log 'daemon stopped: signal'"
  ! grep 'task(s) still running' "$TEST_TMP/$name.log" >&2 ||
    fail "$name's stop waited out its grace for tasks that did not end"
done
echo "both stopped within $(($(ms_now) - t0)) ms"
# The held connection ends with the proxy.
release_held
[[ $ended != 124 ]] || fail "the connection held through the proxy outlived a"
services_down
grep -q 'READY=1' "$TEST_TMP/notify.out" || fail "a did not say READY=1: $(cat "$TEST_TMP/notify.out")"
grep -q 'STOPPING=1' "$TEST_TMP/notify.out" || fail "a did not say STOPPING=1: $(cat "$TEST_TMP/notify.out")"

for host in a b; do
  left=$(ip netns pids "vl-$RUN-$host" 2>/dev/null | tr '\n' ' ')
  [[ -z $left ]] || fail "processes left in $host: $left ($(ps -o pid,args -p "${left// /,}" 2>/dev/null))"
done
echo PASS
