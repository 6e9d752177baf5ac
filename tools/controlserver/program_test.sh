#!/usr/bin/env bash
# vantrel-control as a program: its help, its refusal to speak plain HTTP off loopback or to read
# operator files that are not regular files, HTTPS with a given certificate (curl checks it), a
# signaling socket over TLS, and a TURN credential it mints that coturn accepts.
set -euo pipefail
ctl=$1
devtool=$2

# Operator files that are not regular files are refused at once: a FIFO must not hang the start
# (nor keep it from ending on SIGTERM), and /dev/zero must not be read until memory runs out.
early=$(mktemp -d)
trap 'rm -rf "$early"' EXIT
mkfifo "$early/fifo"
for bad in "$early/fifo" /dev/zero; do
  for flags in "--turn-secret-file $bad --turn-uri turn:127.0.0.1:3478" \
    "--tls-cert $bad --tls-key $bad"; do
    set +e
    # shellcheck disable=SC2086 # the flags are split on purpose
    timeout 10 "$ctl" --data "$early/data" --listen 127.0.0.1:0 $flags >/dev/null \
      2>"$early/err" </dev/null
    rc=$?
    set -e
    if [[ $rc == 0 || $rc == 124 ]] || ! grep -q "not a regular file" "$early/err"; then
      echo "FAIL: $flags: exit $rc: $(cat "$early/err")" >&2
      exit 1
    fi
  done
done
rm -rf "$early"
trap - EXIT

for tool in turnserver turnutils_uclient curl openssl; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed" >&2
    exit 77
  fi
done

dir=$(mktemp -d)
ctl_pid="" turn_pid=""
cleanup() {
  for pid in $ctl_pid $turn_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ -f $dir/ctl.err ]] && tail -5 "$dir/ctl.err" >&2
  exit 1
}
field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"; }

"$ctl" --help | grep -q -- "--turn-secret-file" || fail "--help does not list the options"
if "$ctl" --data "$dir/x" --listen 0.0.0.0:0 2>"$dir/refused"; then fail "plain HTTP off loopback was served"; fi
grep -q "loopback only" "$dir/refused" || fail "unexpected refusal: $(cat "$dir/refused")"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=ctl \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
printf 's3cret-%s\n' "$RANDOM$RANDOM" >"$dir/turn-secret"

# coturn takes no port 0: try ports from the dynamic range until one is free.
turn_port=""
for _ in 1 2 3 4 5; do
  try=$((40000 + RANDOM % 20000))
  turnserver -n --listening-ip=127.0.0.1 --listening-port="$try" --relay-ip=127.0.0.1 \
    --min-port=$((try + 1)) --max-port=$((try + 60)) --use-auth-secret \
    --static-auth-secret="$(cat "$dir/turn-secret")" --realm=vantrel.test --no-tls --no-dtls \
    --no-cli --allow-loopback-peers --pidfile="$dir/turn.pid" --userdb="$dir/turn.db" \
    --log-file="$dir/turn.log" --simple-log >"$dir/turn.out" 2>&1 </dev/null &
  turn_pid=$!
  for _ in $(seq 400); do
    ss -Hlunp "sport = :$try" | grep -q "pid=$turn_pid," && break
    kill -0 "$turn_pid" 2>/dev/null || break
    sleep 0.05
  done
  if ss -Hlunp "sport = :$try" | grep -q "pid=$turn_pid,"; then
    turn_port=$try
    break
  fi
  kill -TERM "$turn_pid" 2>/dev/null || true
  wait "$turn_pid" 2>/dev/null || true
  turn_pid=""
done
[[ -n $turn_port ]] || fail "coturn did not start: $(tail -3 "$dir/turn.out")"

# The output file exists before the server starts: the background job opens it only when it
# runs, and a read of a file not there yet would end the script (set -e).
: >"$dir/ctl.out"
"$ctl" --data "$dir/data" --listen 127.0.0.1:0 --tls-cert "$dir/cert.pem" --tls-key "$dir/key.pem" \
  --signup --password-cost 1000 --turn-secret-file "$dir/turn-secret" \
  --turn-uri "turn:127.0.0.1:$turn_port?transport=udp" >"$dir/ctl.out" 2>"$dir/ctl.err" </dev/null &
ctl_pid=$!
url=""
for _ in $(seq 400); do
  url=$(sed -n 's/^listening on //p' "$dir/ctl.out")
  [[ -n $url ]] && break
  kill -0 "$ctl_pid" 2>/dev/null || break
  sleep 0.05
done
[[ $url == https://127.0.0.1:* ]] || fail "the server did not start: $url"
[[ $(stat -c %a "$dir/data") == 700 ]] || fail "the data folder is not private"

api() { curl -sS --cacert "$dir/cert.pem" -X "$1" "$url$2" ${3:+-H "Authorization: Bearer $3"} ${4:+-d "$4"}; }
api POST /v1/signup "" '{"email":"ann@example.test","password":"password1"}' >/dev/null
token=$(api POST /v1/login "" '{"email":"ann@example.test","password":"password1","device_label":"t"}' | field token)
[[ -n $token ]] || fail "no token from the login"
fp=$(printf 'AB:%.0s' $(seq 31))AB
dev=$(api POST /v1/devices "$token" "{\"device_type\":\"LINUX\",\"name\":\"box\",\"fingerprint\":\"$fp\",\"version\":\"1\",\"capabilities\":[]}" | field device_id)
[[ -n $dev ]] || fail "the device was not registered"
# A signaling socket over TLS: the hello, a question and its answer, and a clean close.
laptop_fp=$("$devtool" identity "$dir/laptop")
laptop=$(api POST /v1/devices "$token" "{\"device_type\":\"LINUX\",\"name\":\"laptop\",\"fingerprint\":\"$laptop_fp\"}" | field device_id)
[[ -n $laptop ]] || fail "the laptop was not registered"
sig=$(printf '{"kind":"tunnel_check","about":"dnobody"}\n' |
  timeout 30 "$devtool" signal --ca "$dir/cert.pem" "$url" "$token" "$dir/laptop" "$laptop" 2>"$dir/sig.err") ||
  fail "signaling over TLS failed: $(cat "$dir/sig.err")"
grep -q '^{"kind":"ready"}$' <<<"$sig" && grep -q '"kind":"tunnel_absent"' <<<"$sig" ||
  fail "signaling over TLS answered: $sig"

cred=$(api GET "/v1/turn-credentials?device_id=$dev" "$token")
user=$(field username <<<"$cred")
pass=$(field password <<<"$cred")
[[ $user == *":$dev" && -n $pass ]] || fail "unexpected credential: $cred"
grep -q "$pass" "$dir/ctl.err" && fail "the TURN password was logged"
grep -q "$token" "$dir/ctl.err" && fail "the token was logged"

timeout 30 turnutils_uclient -y -n 2 -u "$user" -w "$pass" -p "$turn_port" 127.0.0.1 >"$dir/uc" 2>&1 ||
  fail "coturn refused the minted credential: $(tail -3 "$dir/uc")"
grep -q "tot_recv_msgs=[1-9]" "$dir/uc" || fail "nothing came back through the relay: $(tail -3 "$dir/uc")"
if timeout 30 turnutils_uclient -y -n 2 -u "$user" -w "x$pass" -p "$turn_port" 127.0.0.1 >"$dir/uc2" 2>&1; then
  fail "coturn accepted a forged password"
fi

kill -TERM "$ctl_pid"
wait "$ctl_pid" || fail "the server did not stop cleanly on SIGTERM"
ctl_pid=""
echo "ok: $url, coturn on $turn_port accepted $user"
