# Sourced after testlib.sh and daemonlib.sh by the lab test and the bench that run two daemons end
# to end: b's services on its loopback (a web server on 8000 with a page and 100 MB of known bytes,
# an sshd on 2222 with the run's keys, a shared folder for vantrel-files), a's notify socket, and
# the two daemons: b offers its exit, a serves its proxy on port $pa with b as its exit.
: "${VANTREL_FILES:?VANTREL_FILES must name the vantrel-files program}"
command -v /usr/sbin/sshd >/dev/null || { echo "skipped: sshd is not installed" >&2; exit 77; }
for tool in ssh socat; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit 77; }
done
py=/usr/bin/python3
[[ -x $py ]] || { echo "skipped: $py is not installed" >&2; exit 77; }

pa=3128
kBigMiB=100

# ms_now: the wall time in milliseconds.
ms_now() {
  local t=${EPOCHREALTIME/./}
  echo "${t:0:${#t}-3}"
}

# services_up: the files of b's services and the services themselves, in b; a's notify socket.
services_up() {
  chmod 755 "$TEST_TMP"
  mkdir -p "$TEST_TMP/www" "$TEST_TMP/share" "$TEST_TMP/a" "$TEST_TMP/b"
  echo "hello from b" >"$TEST_TMP/www/index.html"
  head -c "${kBigMiB}M" /dev/urandom >"$TEST_TMP/www/big.bin"
  big_sum=$(sha256sum <"$TEST_TMP/www/big.bin" | cut -d' ' -f1)
  echo "one of b's files" >"$TEST_TMP/share/note-for-a.txt"
  mkdir -p "$TEST_TMP/share/holiday photos"
  "$lab" exec "$RUN" b "$py" -m http.server 8000 --bind 127.0.0.1 --directory "$TEST_TMP/www" \
    >"$TEST_TMP/web.log" 2>&1 &
  web_pid=$!

  mkdir -p /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$TEST_TMP/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$TEST_TMP/id"
  cp "$TEST_TMP/id.pub" "$TEST_TMP/authorized_keys"
  local listen
  for listen in "${@:-127.0.0.1:2222}"; do echo "ListenAddress $listen"; done >"$TEST_TMP/sshd_config"
  cat >>"$TEST_TMP/sshd_config" <<CFG
HostKey $TEST_TMP/host_key
AuthorizedKeysFile $TEST_TMP/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
CFG
  "$lab" exec "$RUN" b /usr/sbin/sshd -D -e -f "$TEST_TMP/sshd_config" 2>"$TEST_TMP/sshd.log" &
  sshd_pid=$!
  ssh_opts=(-F /dev/null -i "$TEST_TMP/id" -o BatchMode=yes -o StrictHostKeyChecking=no
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=30)

  # The datagrams on the notify socket, written out one after another as they came.
  socat -u UNIX-RECV:"$TEST_TMP/notify.sock" - >"$TEST_TMP/notify.out" 2>&1 &
  notify_pid=$!
  within 10 test -S "$TEST_TMP/notify.sock" || fail "the notify socket did not come up"
  within 20 grep -q 'Server listening' "$TEST_TMP/sshd.log" || fail "sshd did not start"
  echo '{"offer_exit": "yes", "local_user": "root"}' >"$TEST_TMP/b/settings.json"
}

# files_up: vantrel-files in b, sharing the folder, registered with b's daemon.
files_up() {
  "$lab" exec "$RUN" b "$VANTREL_FILES" --config "$TEST_TMP/files" --share-home "$TEST_TMP/share" \
    --daemon-socket "$TEST_TMP/b/run/daemon.sock" >"$TEST_TMP/files.out" 2>&1 &
  files_pid=$!
}

# services_down: ends b's services and the notify socket.
services_down() {
  local pid
  for pid in ${files_pid:-} "$sshd_pid" "$web_pid" "$notify_pid"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

start_a() {
  NOTIFY_SOCKET="$TEST_TMP/notify.sock" daemon a a --proxy "$pa:b"
  da=$daemon_pid
}
start_b() {
  daemon b b
  db=$daemon_pid
}

# via URL [CURL FLAG...]: fetches URL through a's proxy, in host a; the body on standard output.
via() {
  local url=$1
  shift
  "$lab" exec "$RUN" a curl -sS --fail --max-time 60 -x "http://127.0.0.1:$pa" "$@" "$url"
}

# page_of_b: b's page through a's proxy (in `page`); errors in $TEST_TMP/curl.err.
page_of_b() {
  page=$(via http://b.vantrel.internal:8000/ 2>>"$TEST_TMP/curl.err")
  [[ $page == "hello from b" ]]
}

# ssh_b [HOST [PROXY]] COMMAND...: runs COMMAND on b's sshd from host a.
ssh_via_proxy() {
  HOME=$TEST_TMP timeout 60 "$lab" exec "$RUN" a ssh "${ssh_opts[@]}" \
    -o "ProxyCommand=$VANTREL proxy-connect --via 127.0.0.1:$pa %h %p" -p 2222 \
    root@b.vantrel.internal "$@" </dev/null
}

# hold_connection: a connection from a through the proxy and the tunnel to b's sshd, held open
# (sshd waits for a login; the input stays open on fd 5); its pid in `held`. release_held waits
# up to 10 s for it to end (`ended` is 124 when it had to be killed) and lets go of its input.
hold_connection() {
  mkfifo "$TEST_TMP/held_in"
  exec 5<>"$TEST_TMP/held_in"
  "$lab" exec "$RUN" a "$VANTREL" proxy-connect --via "127.0.0.1:$pa" b.vantrel.internal 2222 \
    <"$TEST_TMP/held_in" >/dev/null 2>&1 5>&- &
  held=$!
  sleep 1
}
release_held() {
  finish "$held" 10
  exec 5>&-
}
