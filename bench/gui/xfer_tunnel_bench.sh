#!/usr/bin/env bash
# The app window's transfers to another device through two real daemons and their tunnel on the
# network lab's lan (needs root; exits 77 without): gui_xfer_bench --far in host a copies 1 GiB
# as one file and as 10,000 files to b's vantrel-files, beside `scp -r` from a to an sshd in b
# over the same lan, in alternating rounds.
#
#   xfer_tunnel_bench.sh VANTREL VANTREL_CONTROL VANTREL_FILES STUNPING BENCH [rounds]
set -uo pipefail
export VANTREL=$1 VANTREL_CONTROL=$2 VANTREL_FILES=$3 STUNPING=$4
bench=$5
rounds=${6:-3}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../../tests/lab/testlib.sh"
. "$here/../../tests/lab/daemonlib.sh"
. "$here/../../tests/lab/fileslib.sh"

files_pair_up >/dev/null
# An sshd in b for scp, with keys of this run only.
ssh-keygen -q -t ed25519 -N '' -f "$TEST_TMP/hostkey"
ssh-keygen -q -t ed25519 -N '' -f "$TEST_TMP/sshkey"
cp "$TEST_TMP/sshkey.pub" "$TEST_TMP/authorized_keys"
mkdir -p /run/sshd
"$lab" exec "$RUN" b /usr/sbin/sshd -D -e -f /dev/null -p 2222 -h "$TEST_TMP/hostkey" \
  -o "AuthorizedKeysFile=$TEST_TMP/authorized_keys" -o PermitRootLogin=prohibit-password \
  -o StrictModes=no -o PidFile=none -o "Subsystem=sftp internal-sftp" >"$TEST_TMP/sshd.out" 2>&1 &
sshd_pid=$!
bip=$("$lab" exec "$RUN" b ip -4 -o addr show | awk '$4 ~ /^192\.168\./ {sub("/.*", "", $4); print $4; exit}')
printf 'Host b\n  HostName %s\n  Port 2222\n  User root\n  IdentityFile %s\n  BatchMode yes\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n' \
  "$bip" "$TEST_TMP/sshkey" >"$TEST_TMP/ssh_config"
"$lab" exec "$RUN" a "$bench" --far "$TEST_TMP/a/run" "$idb" "$TEST_TMP/share" "$TEST_TMP/ssh_config" \
  "$rounds" 2>&1 | grep -v ' files: '
status=${PIPESTATUS[0]}
((status == 0)) || { echo "b is $bip; sshd said:"; tail -n 20 "$TEST_TMP/sshd.out"; } >&2
grep -m1 "path to $idb" "$TEST_TMP/a.log" | sed 's/^[0-9]* //'
kill "$sshd_pid" 2>/dev/null; wait "$sshd_pid" 2>/dev/null
files_pair_down
exit "$status"
