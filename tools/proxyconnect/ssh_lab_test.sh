#!/usr/bin/env bash
# ssh through the loopback proxy: host a runs the proxy over two tunnels joined in memory, host b
# runs sshd. ssh in host a reaches b by a device name ("<b's address>.nas": the labels in front of
# the device become the host the device dials) with `vantrel proxy-connect` as its ProxyCommand. A
# session whose standard input ends at once lasts until the far end ends it.
. "$(cd "$(dirname "$0")/../../tests/lab" && pwd)/testlib.sh"
: "${VANTREL:?}" "${TWIN_SERVE:?}"
command -v /usr/sbin/sshd >/dev/null || { echo "skipped: sshd is not installed" >&2; exit 77; }
command -v ssh >/dev/null || { echo "skipped: ssh is not installed" >&2; exit 77; }

"$lab" up lan "$RUN"
b_addr=$("$lab" addr "$RUN" b)

# sshd in b, its own keys and settings; root may log in with the test's key only.
mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$TEST_TMP/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$TEST_TMP/id"
cp "$TEST_TMP/id.pub" "$TEST_TMP/authorized_keys"
chmod 700 "$TEST_TMP"
cat >"$TEST_TMP/sshd_config" <<CFG
ListenAddress $b_addr:22
HostKey $TEST_TMP/host_key
AuthorizedKeysFile $TEST_TMP/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
LoginGraceTime 3
PidFile none
CFG
"$lab" exec "$RUN" b /usr/sbin/sshd -D -e -f "$TEST_TMP/sshd_config" 2>"$TEST_TMP/sshd.log" &
sshd_pid=$!

# The proxy in a, serving until its input ends (fd 3 holds the input open; nothing else may).
mkfifo "$TEST_TMP/serve_in"
exec 3<>"$TEST_TMP/serve_in"
"$lab" exec "$RUN" a "$TWIN_SERVE" <"$TEST_TMP/serve_in" 3>&- >"$TEST_TMP/serve.out" 2>"$TEST_TMP/serve.log" &
serve_pid=$!
via=$(wait_line "$TEST_TMP/serve.out" '^listening ' 20 | awk '{print $2}')
echo "proxy at $via, sshd at $b_addr"
wait_line "$TEST_TMP/sshd.log" 'Server listening' 20 >/dev/null

ssh_opts=(-F /dev/null -i "$TEST_TMP/id" -o BatchMode=yes -o StrictHostKeyChecking=no
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=20
  -o "ProxyCommand=$VANTREL proxy-connect --via $via %h %p")

got=$("$lab" exec "$RUN" a ssh "${ssh_opts[@]}" "root@$b_addr.nas" 'echo "hello from $SSH_CONNECTION"' </dev/null 3>&-)
echo "ssh: $got"
[[ $got == "hello from "* ]] || fail "ssh through the proxy gave '$got'"
wait_line "$TEST_TMP/serve.log" "event forward.closed_named device=nas target=$b_addr:22 " 20 >/dev/null

# The client's input ends right after its identification; sshd still answers (its key exchange
# offer comes only after our identification), and the connection ends when sshd gives up on the
# login after LoginGraceTime, with a clean exit.
start=$(date +%s%N)
printf 'SSH-2.0-probe\r\n' | "$lab" exec "$RUN" a "$VANTREL" proxy-connect --via "$via" "$b_addr.nas" 22 >"$TEST_TMP/raw.out" 3>&- ||
  fail "proxy-connect ended with an error: $?"
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
echo "raw session ended after ${elapsed_ms} ms"
grep -aq '^SSH-2.0-OpenSSH' "$TEST_TMP/raw.out" || fail "no sshd banner"
grep -aq 'curve25519' "$TEST_TMP/raw.out" || fail "nothing from sshd after the input ended"
((elapsed_ms >= 2000)) || fail "the session ended ${elapsed_ms} ms after the input, before sshd ended it"

# A refusal reaches the client as the proxy's reason.
if out=$("$lab" exec "$RUN" a "$VANTREL" proxy-connect --via "$via" build 22 </dev/null 2>&1 3>&-); then
  fail "a CONNECT to this device succeeded"
fi
echo "refused: $out"
[[ $out == *'the proxy refused build:22: 502 "build" is this device; reach it as localhost'* ]] ||
  fail "unexpected refusal '$out'"

exec 3>&-
wait "$serve_pid" || fail "the proxy ended badly: $(cat "$TEST_TMP/serve.log")"
kill "$sshd_pid" 2>/dev/null || true
wait "$sshd_pid" 2>/dev/null || true
echo "PASS"
