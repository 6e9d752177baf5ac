#!/usr/bin/env bash
# vantrel-files as a program, with curl as the client: every RPC method and its parameter errors
# over the socket, the envelope's 405 and 400 (the 64 KiB limit), a second instance leaving with
# 3, --hello with and without a server, the flags, a socket left by a killed server, and SIGTERM.
set -euo pipefail
files=$1

if ! command -v curl >/dev/null; then
  echo "skipped: curl is not installed" >&2
  exit 77
fi

dir=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ -f $dir/state/files.log ]] && tail -20 "$dir/state/files.log" >&2
  exit 1
}

state=$dir/state
sock=$state/files.sock
data=$dir/data
mkdir -p "$data/sub"
printf 'hello' >"$data/sub/a.txt"
printf 'xy' >"$data/b.txt"

start() {
  "$files" --config "$state" --share-home "$data" --daemon-socket "$dir/no-daemon.sock" \
    2>>"$dir/server.err" &
  pid=$!
  for _ in $(seq 400); do
    [[ -S $sock ]] && curl -sf --unix-socket "$sock" http://files/_hello >/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "the server ended at start"
    sleep 0.05
  done
  fail "the server never answered"
}

# One RPC call: prints the status line's code and the body.
rpc() {
  curl -s --unix-socket "$sock" -o "$dir/body" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary "$1" http://files/rpc
  echo " $(cat "$dir/body")"
}
expect() {
  local got
  got=$(rpc "$1")
  [[ $got == "$2" ]] || fail "$1"$'\n'"  got:  $got"$'\n'"  want: $2"
}
expect_has() {
  local got
  got=$(rpc "$1")
  [[ $got == *"$2"* ]] || fail "$1"$'\n'"  got:  $got"$'\n'"  want something with: $2"
}

# --- Before any server: --hello fails and makes no socket; bad command lines. ---------------------
if "$files" --config "$state" --hello 2>"$dir/hello.err"; then fail "--hello without a server succeeded"; fi
grep -q "hello: could not reach the file server - " "$dir/hello.err" || fail "hello: $(cat "$dir/hello.err")"
[[ ! -e $sock ]] || fail "--hello made the socket"

set +e
"$files" --config "$state" stray other 2>"$dir/stray.err"
rc=$?
"$files" --nope 2>"$dir/flag.err"
rc_flag=$?
"$files" --config 2>/dev/null
rc_missing=$?
"$files" --hello=maybe 2>/dev/null
rc_bool=$?
"$files" --help 2>"$dir/help.err"
rc_help=$?
set -e
[[ $rc == 2 ]] || fail "a stray argument exited $rc"
grep -qx 'unexpected argument "stray": a door server takes flags only (--hello asks the running one who it is)' \
  "$dir/stray.err" || fail "stray: $(cat "$dir/stray.err")"
[[ $rc_flag == 2 && $rc_missing == 2 && $rc_bool == 2 ]] || fail "malformed flags exited $rc_flag $rc_missing $rc_bool"
grep -q "flag provided but not defined: -nope" "$dir/flag.err" || fail "flag: $(cat "$dir/flag.err")"
[[ $rc_help == 0 ]] || fail "--help exited $rc_help"
grep -q -- "--share-home string" "$dir/help.err" || fail "help: $(cat "$dir/help.err")"
grep -q "the directory this machine offers, as the daemon knows it" "$dir/help.err" || fail "help text"

# --- Serving. -------------------------------------------------------------------------------------
start
grep -q "file server up - pid=$pid version=" "$state/files.log" || fail "no start line"
grep -q "register: the daemon did not take it - no daemon is listening" "$state/files.log" ||
  fail "no registration line"
[[ $(stat -c %a "$state") == 700 ]] || fail "the state folder is not private"

"$files" --config "$state" --hello 2>"$dir/hello.err" || fail "--hello failed: $(cat "$dir/hello.err")"
grep -q "hello: pid=$pid version=.* door=files socket=$sock" "$dir/hello.err" || fail "hello: $(cat "$dir/hello.err")"

# A second server leaves the first alone.
set +e
"$files" --config "$state" 2>"$dir/second.err"
rc=$?
set -e
[[ $rc == 3 ]] || fail "a second server exited $rc"
grep -q "another file server is already listening on $sock - leaving" "$dir/second.err" ||
  fail "second: $(cat "$dir/second.err")"
curl -sf --unix-socket "$sock" http://files/_hello >/dev/null || fail "the first server lost its socket"

# Every method.
expect_has '{"id":1,"method":"fs.list","params":["'"$data"'"]}' \
  '200 {"id":1,"result":{"path":"'"$data"'","entries":[{"name":"sub","dir":true,'
expect_has '{"id":2,"method":"fs.list"}' '200 {"id":2,"result":{"path":"/","entries":['
expect_has '{"id":3,"method":"fs.list","params":["sub","'"$data"'"]}' '"path":"'"$data"'/sub","entries":[{"name":"a.txt"'
expect '{"id":4,"method":"fs.size","params":["'"$data"'"]}' '200 {"id":4,"result":{"path":"'"$data"'","size":7}}'
expect '{"id":5,"method":"fs.mkdir","params":["'"$data"'"," new "]}' \
  '200 {"id":5,"result":{"name":"new","path":"'"$data"'/new"}}'
expect '{"id":6,"method":"fs.rename","params":["'"$data"'/new","renamed"]}' \
  '200 {"id":6,"result":{"name":"renamed","path":"'"$data"'/renamed"}}'
expect '{"id":7,"method":"fs.delete","params":[["'"$data"'/renamed"],true]}' '200 {"id":7,"result":{"n":1,"trash":false}}'
[[ ! -e $data/renamed ]] || fail "fs.delete left the folder"
expect_has '{"id":8,"method":"fs.places","params":[["'"$data"'","","'"$data"'/missing"]]}' \
  ',"pins":["'"$data"'"]}}'
expect_has '{"id":9,"method":"fs.places","params":[["","'"$data"'/missing"]]}' ',"pins":[]}}'
expect_has '{"id":10,"method":"files.build"}' '200 {"id":10,"result":"'
expect '{"id":11,"method":"fs.nope"}' '200 {"id":11,"error":"this file server does not know \"fs.nope\""}'

# Every parameter error.
while IFS='|' read -r method params want; do
  expect '{"id":12,"method":"'"$method"'","params":'"$params"'}' '200 {"id":12,"error":"'"$want"'"}'
done <<'CASES'
fs.list|[7]|fs.list: the path is not a string
fs.size|[]|fs.size: there is no path to measure
fs.size|[true]|fs.size: the path is not a string
fs.mkdir|["/tmp"]|fs.mkdir: there is no place and no name
fs.mkdir|[1,"x"]|fs.mkdir: the place is not a string
fs.mkdir|["/tmp",{}]|fs.mkdir: the name is not a string
fs.delete|[]|fs.delete: there is nothing to delete
fs.delete|["/tmp/x"]|fs.delete: the path list did not read
fs.rename|["/tmp/x"]|fs.rename: there is no path and no name
fs.rename|[1,"x"]|fs.rename: the path is not a string
fs.rename|["/tmp/x",false]|fs.rename: the name is not a string
CASES

# The envelope: 405 for another method, 400 for what does not parse, the 64 KiB limit.
got=$(curl -s --unix-socket "$sock" -w ' %{http_code}' http://files/rpc)
[[ $got == $'this path takes POST\n 405' ]] || fail "GET /rpc: $got"
expect 'not json' $'400 the request did not parse'
big=$(head -c 70000 /dev/zero | tr '\0' a)
expect '{"id":1,"method":"fs.list","params":["'"$big"'"]}' $'400 the request did not parse'
pad=$(head -c 65400 /dev/zero | tr '\0' ' ')
expect '{"id":13,"method":"fs.nope"'"$pad"'}' '200 {"id":13,"error":"this file server does not know \"fs.nope\""}'
# Every other path is the file pages': the shared folder's page, and 404 for what is not there.
got=$(curl -s --unix-socket "$sock" -w ' %{http_code}' http://files/Downloads/)
[[ $got == *'<title>Downloads · Vantrel</title>'*' 200' ]] || fail "a page: $got"
got=$(curl -s --unix-socket "$sock" -w ' %{http_code}' http://files/Elsewhere/)
[[ $got == $'404 page not found\n 404' ]] || fail "no such page: $got"

# A scoped connection: the scope line, then HTTP, on one connection (as the daemon sends them).
body='{"id":14,"method":"fs.list","params":["/etc"]}'
scoped=$( (printf '{"roots":[{"path":"%s"}]}\n' "$data"
  printf 'POST /rpc HTTP/1.1\r\nHost: files\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s' "${#body}" "$body") |
  curl -s --unix-socket "$sock" telnet://files 2>/dev/null || true)
[[ $scoped == *'{"id":14,"error":"this connection was given one folder and this is outside it"}'* ]] ||
  fail "scoped: $scoped"

# files.quit stops the server at once, and takes its socket file with it.
expect '{"id":15,"method":"files.quit"}' '200 {"id":15,"result":"stopping"}'
wait "$pid" || fail "files.quit: exit $?"
pid=""
grep -q "stopping - the tray asked (files.quit)" "$state/files.log" || fail "no quit line"
[[ ! -e $sock ]] || fail "the socket outlived the server"

# A server killed outright leaves its socket file; the next one replaces it.
start
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
pid=""
[[ -S $sock ]] || fail "the killed server's socket is gone"
start

# SIGTERM: an orderly stop with code 0 within the 5 s grace.
kill -TERM "$pid"
for _ in $(seq 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$pid" 2>/dev/null && fail "still running 10 s after SIGTERM"
wait "$pid" || fail "SIGTERM: exit $?"
pid=""
grep -q "stopping - a signal arrived" "$state/files.log" || fail "no signal line"
[[ ! -e $sock ]] || fail "the socket outlived the server"
echo "ok"
