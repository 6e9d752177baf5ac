#!/usr/bin/env bash
# vantrel-files with curl as the client of /file and /watch: ranges (single, suffix,
# unsatisfiable), If-Modified-Since, If-Range, HEAD, thumbnails, PUT with and without replace,
# mtime, the backup-root mark, the reserve on a small tmpfs, for one PUT and beside others in
# flight (root only: skipped otherwise),
# a PUT without a length refused under the reserve, and watches: "armed", one "changed" for a
# burst, none for a subfolder, and every watch ended by a shutdown.
set -euo pipefail
files=$1

if ! command -v curl >/dev/null; then
  echo "skipped: curl is not installed" >&2
  exit 77
fi
# Mounts made for the test vanish with it: as root, the test runs in a mount namespace of its own.
if [[ $(id -u) -eq 0 && -z ${VANTREL_STREAMS_NS:-} ]] && command -v unshare >/dev/null &&
  unshare -m --propagation private true 2>/dev/null; then
  exec env VANTREL_STREAMS_NS=1 unshare -m --propagation private "$0" "$@"
fi

dir=$(mktemp -d)
pid=""
watchers=()
cleanup() {
  for w in "${watchers[@]}"; do kill "$w" 2>/dev/null || true; done
  if [[ -n $pid ]]; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if mountpoint -q "$dir/small" 2>/dev/null; then umount "$dir/small" || true; fi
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
mkdir -p "$data/folder" "$data/backup" "$data/w/sub"
seq 1 400 | head -c 1000 >"$data/f.bin"
touch -d '2024-03-01 12:00:00 UTC' "$data/f.bin"
printf 'hello' >"$data/old.txt"

"$files" --config "$state" --share-home "$data" --daemon-socket "$dir/no-daemon.sock" \
  2>>"$dir/server.err" &
pid=$!
for _ in $(seq 400); do
  [[ -S $sock ]] && curl -sf --unix-socket "$sock" http://files/_hello >/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the server ended at start"
  sleep 0.05
done

# One request: prints the status; the body goes to $dir/body and the head to $dir/head.
req() {
  curl -s --unix-socket "$sock" -o "$dir/body" -D "$dir/head" -w '%{http_code}' "$@"
}
header() { grep -i "^$1:" "$dir/head" | head -1 | cut -d' ' -f2- | tr -d '\r'; }
expect() { # status, body, curl arguments...
  local want=$1 body=$2 got
  shift 2
  got=$(req "$@")
  [[ $got == "$want" ]] || fail "$*: status $got, want $want; body: $(head -c 300 "$dir/body")"
  if [[ -n $body ]]; then
    [[ $(cat "$dir/body") == "$body" ]] || fail "$*: body $(head -c 300 "$dir/body"), want $body"
  fi
}
url() { echo "http://files/file?path=$1${2:+&$2}"; }
parts_left() { find "$1" -name '*.vlpart' | grep -q .; }

# --- Sending ----------------------------------------------------------------------------------
expect 200 "" "$(url "$data/f.bin")"
cmp -s "$dir/body" "$data/f.bin" || fail "GET: the body differs"
[[ $(header Content-Type) == application/octet-stream ]] || fail "GET: type $(header Content-Type)"
[[ $(header Accept-Ranges) == bytes ]] || fail "GET: no Accept-Ranges"
lm=$(header Last-Modified)
[[ $lm == "Fri, 01 Mar 2024 12:00:00 GMT" ]] || fail "GET: Last-Modified $lm"

expect 206 "$(head -c 20 "$data/f.bin" | tail -c 10)" -H 'Range: bytes=10-19' "$(url "$data/f.bin")"
[[ $(header Content-Range) == "bytes 10-19/1000" ]] || fail "range: $(header Content-Range)"
expect 206 "$(tail -c 5 "$data/f.bin")" -H 'Range: bytes=-5' "$(url "$data/f.bin")"
[[ $(header Content-Range) == "bytes 995-999/1000" ]] || fail "suffix: $(header Content-Range)"
expect 416 "" -H 'Range: bytes=2000-' "$(url "$data/f.bin")"
[[ $(header Content-Range) == "bytes */1000" ]] || fail "unsatisfiable: $(header Content-Range)"

expect 304 "" -H "If-Modified-Since: $lm" "$(url "$data/f.bin")"
expect 200 "" -H "If-Modified-Since: Thu, 29 Feb 2024 12:00:00 GMT" "$(url "$data/f.bin")"
expect 206 "" -H "If-Range: $lm" -H 'Range: bytes=0-3' "$(url "$data/f.bin")"
[[ $(wc -c <"$dir/body") -eq 4 ]] || fail "If-Range on the file's time: not the range"
expect 200 "" -H "If-Range: Thu, 29 Feb 2024 12:00:00 GMT" -H 'Range: bytes=0-3' "$(url "$data/f.bin")"
cmp -s "$dir/body" "$data/f.bin" || fail "If-Range on another time: not the whole file"

# curl -I writes the head where the body would go: nothing else may follow it.
got=$(req -I "$(url "$data/f.bin")")
[[ $got == 200 && $(header Content-Length) == 1000 ]] || fail "HEAD: $got"
cmp -s "$dir/body" "$dir/head" || fail "HEAD: a body came"

expect 400 "this path needs ?path=" http://files/file
expect 400 "the path has to be absolute" "$(url rel/f.bin)"
expect 400 "that is a directory; fs.list reads those" "$(url "$data/folder")"
expect 404 "open $data/missing: no such file or directory" "$(url "$data/missing")"
expect 405 "this path takes GET, HEAD or PUT" -X POST "$(url "$data/f.bin")"
cp "$data/f.bin" "$data/words.png"
expect 404 "no thumbnail for this file" "$(url "$data/words.png" thumb=1)"
if [[ -x /usr/bin/convert ]]; then
  /usr/bin/convert -size 400x300 xc:navy "$data/pic.JPG"
  expect 200 "" "$(url "$data/pic.JPG" thumb=1)"
  [[ $(header Vantrel-Thumb) == 1 && $(header Content-Type) == image/jpeg ]] || fail "thumb head"
  [[ $(header Content-Length) == $(wc -c <"$dir/body") ]] || fail "thumb length"
  [[ $(/usr/bin/identify -format '%m %w %h' "$dir/body") == "JPEG 96 72" ]] || fail "thumb size"
  expect 200 "" "$(url "$data/pic.JPG" thumb=true)" # anything but 1: the file itself
  cmp -s "$dir/body" "$data/pic.JPG" || fail "thumb=true did not send the file"
fi

# --- Receiving --------------------------------------------------------------------------------
answer='^\{"wrote":6,"room":[0-9]+,"total":[0-9]+\}$'
got=$(req -T - "$(url "$data/new.txt")" <<<"fresh" | tr -d '\n')
[[ $got == 200 && $(cat "$dir/body") =~ $answer ]] || fail "PUT new: $got $(cat "$dir/body")"
[[ $(header Content-Type) == application/json ]] || fail "PUT answer type"
[[ $(cat "$data/new.txt") == fresh && $(stat -c %a "$data/new.txt") == 644 ]] || fail "PUT new file"

expect 409 "open $data/old.txt: file already exists" -T - "$(url "$data/old.txt")" <<<"other"
expect 409 "open $data/old.txt: file already exists" -T - "$(url "$data/old.txt" replace=true)" <<<"other"
[[ $(cat "$data/old.txt") == hello ]] || fail "a refused PUT changed the file"
expect 200 "" -T - "$(url "$data/old.txt" replace=1)" <<<"other"
[[ $(cat "$data/old.txt") == other ]] || fail "replace did not replace"
expect 409 "a folder by that name is there, so it was not replaced: folder" -T - "$(url "$data/folder" replace=1)" <<<"x"
expect 409 "open $data/folder: file already exists" -T - "$(url "$data/folder")" <<<"x"
[[ -d $data/folder ]] || fail "the folder went"

expect 200 "" -T - "$(url "$data/dated.txt" mtime=1500000000)" <<<"x"
[[ $(stat -c '%X %Y' "$data/dated.txt") == "1500000000 1500000000" ]] || fail "mtime: $(stat -c '%X %Y' "$data/dated.txt")"
expect 400 "mtime has to be unix seconds: 1.5" -T - "$(url "$data/x.txt" mtime=1.5)" <<<"x"
expect 400 "the receiving place is not there: $data/nowhere" -T - "$(url "$data/nowhere/x.txt")" <<<"x"

expect 412 "the backup folder has no .vantrel-sync mark, so nothing was written - is the backup disk attached? $data/backup" \
  -T - "$(url "$data/backup/b.txt" "root=$data/backup")" <<<"x"
expect 412 "the sync folder has to be absolute: backup" -T - "$(url "$data/backup/b.txt" root=backup)" <<<"x"
[[ ! -e $data/backup/b.txt ]] || fail "a PUT without the mark wrote"
touch "$data/backup/.vantrel-sync"
expect 200 "" -T - "$(url "$data/backup/b.txt" "root=$data/backup")" <<<"x"

# Without a declared length: chunked.
head -c 300000 /dev/urandom >"$dir/blob"
got=$(req -H 'Transfer-Encoding: chunked' -T - "$(url "$data/chunked.bin")" <"$dir/blob")
[[ $got == 200 ]] || fail "chunked PUT: $got $(cat "$dir/body")"
cmp -s "$dir/blob" "$data/chunked.bin" || fail "chunked PUT: the file differs"
parts_left "$data" && fail "a part file was left"

# --- The reserve on a small disk ----------------------------------------------------------------
if [[ -n ${VANTREL_STREAMS_NS:-} ]]; then
  mkdir "$dir/small"
  mount -t tmpfs -o size=64m tmpfs "$dir/small"
  small=$dir/small
  head -c $((60 << 20)) /dev/zero >"$dir/sixty"
  got=$(req -T "$dir/sixty" "$(url "$small/big.bin")")
  [[ $got == 507 && $(cat "$dir/body") == "not enough room on the receiving disk, so nothing was kept: 64.0 MB free of 64.0 MB, this file is 60.0 MB and 6.4 MB stays free for the machine itself" ]] ||
    fail "507: $got $(cat "$dir/body")"
  [[ -z $(ls -A "$small") ]] || fail "a refused PUT left $(ls -A "$small")"
  # Without a length the body is counted as it arrives, and stopped at the reserve.
  got=$(req -H 'Transfer-Encoding: chunked' -T - "$(url "$small/big.bin")" <"$dir/sixty")
  [[ $got == 507 ]] || fail "chunked over the reserve: $got $(cat "$dir/body")"
  [[ $(cat "$dir/body") == "not enough room on the receiving disk, so nothing was kept: 64.0 MB free of 64.0 MB, this file is over 57.6 MB and 6.4 MB stays free for the machine itself" ]] ||
    fail "chunked over the reserve: $(cat "$dir/body")"
  [[ -z $(ls -A "$small") ]] || fail "a stopped PUT left $(ls -A "$small")"
  # PUTs at once: each claims its length, and one that does not fit beside what the others
  # claimed is refused before it writes (57.6 MiB of room: three of 16 MiB fit, not four).
  head -c $((16 << 20)) /dev/zero >"$dir/sixteen"
  slow=()
  for n in 0 1 2; do
    curl -s --unix-socket "$sock" -o /dev/null -w '%{http_code}' --limit-rate 4M \
      -T "$dir/sixteen" "$(url "$small/p$n.bin")" >"$dir/put$n.code" &
    slow+=($!)
    for _ in $(seq 200); do
      [[ -n $(find "$small" -name ".p$n.bin.*.vlpart" -size +0) ]] && break
      sleep 0.05
    done
  done
  got=$(req -T "$dir/sixteen" "$(url "$small/p3.bin")")
  [[ $got == 507 && $(cat "$dir/body") == *"this file is 16.0 MB and 6.4 MB stays free"* ]] ||
    fail "a PUT beside three others: $got $(cat "$dir/body")"
  for n in 0 1 2; do
    wait "${slow[$n]}"
    [[ $(cat "$dir/put$n.code") == 200 ]] || fail "PUT $n: $(cat "$dir/put$n.code")"
  done
  [[ ! -e $small/p3.bin ]] || fail "the refused PUT wrote"
  rm "$small"/p?.bin "$dir/sixteen"
  # Fill it under the reserve: a body of unknown length is refused at once, and so is a known one.
  head -c $((58 << 20)) /dev/zero >"$small/fill"
  got=$(req -H 'Transfer-Encoding: chunked' -T - "$(url "$small/tiny.txt")" <<<"tiny")
  [[ $got == 507 && $(cat "$dir/body") == *"this file is of a size not given and 6.4 MB stays free"* ]] ||
    fail "no length under the reserve: $got $(cat "$dir/body")"
  expect 507 "" -T - "$(url "$small/tiny.txt")" <<<"tiny"
  [[ ! -e $small/tiny.txt ]] && ! parts_left "$small" || fail "a refused PUT left a file"
  rm "$small/fill" "$dir/sixty"
else
  echo "note: the reserve on a small tmpfs needs root and a mount namespace; skipped" >&2
fi

# --- Watches ------------------------------------------------------------------------------------
expect 404 "$data/missing is not a folder" "http://files/watch?path=$data/missing"
expect 405 "this path takes GET" -X POST "http://files/watch?path=$data/w"
lines() { grep -c "^$1$" "$2" || true; }
watch() { # folder, output file: starts a watch and waits for "armed"
  curl -sN --unix-socket "$sock" -D "$2.head" "http://files/watch?path=$1" >"$2" &
  watchers+=($!)
  for _ in $(seq 400); do
    [[ $(lines armed "$2") == 1 ]] && return 0
    sleep 0.05
  done
  fail "the watch of $1 never armed"
}
watch "$data/w" "$dir/w1"
watch "$data/w" "$dir/w2"
grep -qi '^content-type: text/plain; charset=utf-8' "$dir/w1.head" || fail "watch head: $(cat "$dir/w1.head")"
touch "$data/w/sub/inside"
sleep 1.5
[[ $(lines changed "$dir/w1") == 0 ]] || fail "a change in a subfolder was reported"
for i in $(seq 100); do : >"$data/w/new$i"; done
for _ in $(seq 200); do
  [[ $(lines changed "$dir/w1") -ge 1 ]] && break
  sleep 0.05
done
sleep 1.5 # a second report would come within the 1 s gap and the 300 ms settle
[[ $(lines changed "$dir/w1") == 1 ]] || fail "a burst of 100 gave $(lines changed "$dir/w1") reports"

# Shutdown ends every watch at once, and the server leaves well within its grace.
start=$(date +%s%N)
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
elapsed=$((($(date +%s%N) - start) / 1000000))
[[ $rc == 0 ]] || fail "the server left with $rc"
((elapsed < 4000)) || fail "shutting down with open watches took ${elapsed} ms"
for w in "${watchers[@]}"; do
  for _ in $(seq 100); do
    kill -0 "$w" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$w" 2>/dev/null && fail "a watch outlived the server"
done
echo "ok"
