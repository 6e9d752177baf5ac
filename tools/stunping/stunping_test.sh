#!/usr/bin/env bash
# stunping against coturn on loopback: the mapped address is the client's own, and a server that
# does not answer is reported as such. Skips when coturn is not installed.
set -euo pipefail
stunping=$1

if ! command -v turnserver >/dev/null; then
  echo "skipped: coturn (turnserver) is not installed" >&2
  exit 77
fi

dir=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

# coturn takes no port 0: try ports below the kernel's ephemeral range (where other tests' sockets
# land) until one is free.
port=""
for _ in 1 2 3 4 5; do
  try=$((20000 + RANDOM % 12000))
  turnserver -n --listening-ip=127.0.0.1 --listening-port="$try" --no-tls --no-dtls --no-cli \
    --no-auth --pidfile="$dir/pid" --userdb="$dir/db" --log-file="$dir/log" --simple-log \
    --relay-threads=1 >"$dir/out" 2>&1 </dev/null &
  pid=$!
  for _ in $(seq 400); do
    ss -Hlunp "sport = :$try" | grep -q "pid=$pid," && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if ss -Hlunp "sport = :$try" | grep -q "pid=$pid,"; then
    port=$try
    break
  fi
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
done
[[ -n $port ]] || {
  echo "FAIL: coturn did not start on loopback: $(tail -3 "$dir/out")" >&2
  exit 1
}

# Our own port is named, so that the answer can be checked; another test may hold it already.
status=1
for _ in 1 2 3 4 5; do
  client_port=$((20000 + RANDOM % 12000))
  ((client_port != port)) || continue
  status=0
  out=$("$stunping" --timeout 20s --bind "127.0.0.1:$client_port" "127.0.0.1:$port" 2>"$dir/err") || status=$?
  ((status == 0)) || ! grep -q "address already in use" "$dir/err" && break
done
((status == 0)) || {
  echo "FAIL: stunping exited with $status: $(cat "$dir/err")" >&2
  exit 1
}
echo "$out"
[[ $out == "127.0.0.1:$port 127.0.0.1:$client_port" ]] || {
  echo "FAIL: expected our own address 127.0.0.1:$client_port" >&2
  exit 1
}

# Nobody listens on port 9 here: no answer, exit status 1, and the message says which server.
if err=$("$stunping" --timeout 600ms "127.0.0.1:9" 2>&1 >/dev/null); then
  echo "FAIL: a silent server counted as answering" >&2
  exit 1
fi
[[ $err == *"127.0.0.1:9: no answer"* ]] || {
  echo "FAIL: unexpected message: $err" >&2
  exit 1
}
