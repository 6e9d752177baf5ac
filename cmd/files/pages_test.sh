#!/usr/bin/env bash
# vantrel-files with curl as the browser of its file pages: the resumable upload sequence
# (create, offset, append, complete, delete), two appends to one upload taking turns, numbered
# names for form uploads, the spool absent from listings and refused by GET, a hostile file name
# in Content-Disposition, the disk reserve applied to form parts and appends as their bytes
# arrive, to appends running at once and to the spool's own files (on a small tmpfs, root only:
# skipped otherwise), and the caps on unfinished uploads.
set -euo pipefail
files=$1

if ! command -v curl >/dev/null; then
  echo "skipped: curl is not installed" >&2
  exit 77
fi
# Mounts made for the test vanish with it: as root, the test runs in a mount namespace of its own.
if [[ $(id -u) -eq 0 && -z ${VANTREL_PAGES_NS:-} ]] && command -v unshare >/dev/null &&
  unshare -m --propagation private true 2>/dev/null; then
  exec env VANTREL_PAGES_NS=1 unshare -m --propagation private "$0" "$@"
fi

dir=$(mktemp -d)
pid=""
feeder=""
cleanup() {
  [[ -n $feeder ]] && kill "$feeder" 2>/dev/null || true
  if [[ -n $pid ]]; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if mountpoint -q "$dir/data" 2>/dev/null; then umount "$dir/data" || true; fi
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
mkdir -p "$data"
small=""
if [[ -n ${VANTREL_PAGES_NS:-} ]] && mount -t tmpfs -o size=64m tmpfs "$data" 2>/dev/null; then
  small=1
fi

"$files" --config "$state" --share-home "$data" --daemon-socket "$dir/no-daemon.sock" \
  2>>"$dir/server.err" &
pid=$!
for _ in $(seq 400); do
  [[ -S $sock ]] && curl -sf --unix-socket "$sock" http://files/_hello >/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the server ended at start"
  sleep 0.05
done

page=http://files/Downloads/
# One request: prints the status; the body goes to $dir/body and the head to $dir/head.
req() {
  curl -s --unix-socket "$sock" -o "$dir/body" -D "$dir/head" -w '%{http_code}' "$@"
}
header() { grep -i "^$1:" "$dir/head" | head -1 | cut -d' ' -f2- | tr -d '\r'; }
expect() {
  local want=$1
  shift
  local got
  got=$(req "$@")
  [[ $got == "$want" ]] || fail "curl $* answered $got, wanted $want: $(cat "$dir/body")"
}
hash() { sha256sum "$1" | cut -d' ' -f1; }

# --- The resumable sequence ---------------------------------------------------------------------
head -c $((3 << 20)) /dev/urandom >"$dir/movie.bin"
head -c $((1 << 20)) "$dir/movie.bin" >"$dir/first"
tail -c +$(((1 << 20) + 1)) "$dir/movie.bin" >"$dir/rest"
expect 201 -X POST -H 'Upload-Length: 3145728' -H 'Upload-Complete: ?0' "${page}?upload&name=movie.bin"
loc=$(header Location)
[[ $loc =~ ^/Downloads/\?upload=[0-9a-f]{32}$ ]] || fail "Location $loc"
id=${loc##*=}
[[ $(header Upload-Offset) == 0 && $(header Cache-Control) == no-store ]] || fail "create head"
expect 204 -I "${page}?upload=$id"
[[ $(header Upload-Offset) == 0 && $(header Upload-Length) == 3145728 ]] || fail "first HEAD"
expect 204 -X PATCH -H 'Upload-Offset: 0' --data-binary "@$dir/first" "${page}?upload=$id"
[[ $(header Upload-Offset) == 1048576 && $(header Upload-Complete) == '?0' ]] || fail "append"
expect 204 "${page}?upload=$id"
[[ $(header Upload-Offset) == 1048576 ]] || fail "GET offset"
expect 409 -X PATCH -H 'Upload-Offset: 0' --data-binary "@$dir/rest" "${page}?upload=$id"
[[ $(header Upload-Offset) == 1048576 ]] || fail "the 409 names the offset"
# The spool is neither listed nor served, and the half-sent file is nowhere in the folder.
expect 200 "$page"
grep -q 'vlupload' "$dir/body" && fail "the listing shows the spool"
for p in ".vlupload/" ".vlupload/$id" ".vlupload/$id.json" ".vlupload"; do
  expect 404 "$page$p"
done
[[ ! -e $data/movie.bin ]] || fail "the file landed early"
expect 200 -X PATCH -H 'Upload-Offset: 1048576' -H 'Upload-Complete: ?1' \
  --data-binary "@$dir/rest" "${page}?upload=$id"
[[ $(header Content-Location) == movie.bin && $(header Upload-Complete) == '?1' ]] ||
  fail "landing head: $(cat "$dir/head")"
[[ $(hash "$data/movie.bin") == $(hash "$dir/movie.bin") ]] || fail "the landed file differs"
# A landed upload tells where it went, so a client that lost the answer does not send it again.
expect 204 -I "${page}?upload=$id"
[[ $(header Upload-Offset) == 3145728 && $(header Upload-Complete) == '?1' ]] || fail "landed HEAD"
expect 200 -X PATCH -H 'Upload-Offset: 3145728' -H 'Upload-Complete: ?1' "${page}?upload=$id"
[[ $(header Content-Location) == movie.bin ]] || fail "the final request again"
[[ ! -e "$data/movie (2).bin" ]] || fail "landed twice"
expect 400 -I "${page}?upload=ABC"
# Delete.
expect 201 -X POST -H 'Upload-Length: 10' "${page}?upload&name=gone.txt"
id=$(header Location)
id=${id##*=}
[[ -e $data/.vlupload/$id && -e $data/.vlupload/$id.json ]] || fail "no spool files"
expect 204 -X DELETE "${page}?upload=$id"
[[ ! -e $data/.vlupload/$id && ! -e $data/.vlupload/$id.json ]] || fail "DELETE left spool files"
expect 404 -I "${page}?upload=$id"

# --- The gate: a second append to one upload waits for the first --------------------------------
expect 201 -X POST -H 'Upload-Length: 200000' "${page}?upload&name=turns.bin"
id=$(header Location)
id=${id##*=}
mkfifo "$dir/slow"
head -c 200000 /dev/urandom >"$dir/turns.bin"
curl -s --unix-socket "$sock" -o /dev/null -w '%{http_code}' -X PATCH -H 'Upload-Offset: 0' \
  -H 'Transfer-Encoding: chunked' -T - "${page}?upload=$id" <"$dir/slow" >"$dir/first.code" &
first=$!
exec 7>"$dir/slow"
head -c 100000 "$dir/turns.bin" >&7
# The first append holds the gate once its bytes arrive.
for _ in $(seq 200); do
  size=$(stat -c %s "$data/.vlupload/$id")
  ((size > 0)) && break
  sleep 0.05
done
((size > 0)) || fail "the first append did not begin"
curl -s --unix-socket "$sock" -D "$dir/second.head" -o /dev/null -w '%{http_code}' -X PATCH \
  -H 'Upload-Offset: 0' --data-binary "@$dir/turns.bin" "${page}?upload=$id" >"$dir/second.code" &
second=$!
tail -c +100001 "$dir/turns.bin" >&7
exec 7>&-
wait "$first"
wait "$second"
[[ $(cat "$dir/first.code") == 204 ]] || fail "first append: $(cat "$dir/first.code")"
[[ $(cat "$dir/second.code") == 409 ]] || fail "second append: $(cat "$dir/second.code")"
grep -qi '^Upload-Offset: 200000' "$dir/second.head" || fail "the second append's offset"
cmp -s "$data/.vlupload/$id" "$dir/turns.bin" || fail "the appends mixed"
expect 204 -X DELETE "${page}?upload=$id"

# --- Form uploads: numbered names, a hostile name, a file name with folders ---------------------
printf 'one' >"$dir/a.txt"
for n in 1 2 3; do
  expect 303 -F "file=@$dir/a.txt" "$page"
  [[ $(header Location) == /Downloads/ ]] || fail "303 Location"
done
[[ -f $data/a.txt && -f "$data/a (2).txt" && -f "$data/a (3).txt" ]] || fail "numbered: $(ls "$data")"
expect 303 -F "file=@$dir/a.txt;filename=../../up.txt" -F "file=@$dir/a.txt;filename=b.txt" "$page"
[[ -f $data/up.txt && -f $data/b.txt && ! -e $dir/up.txt ]] || fail "names with folders"
expect 400 -F "note=hello" "$page"
grep -q 'this needs a file' "$dir/body" || fail "a form without files"

hostile=$'bad"\r\nSet-Cookie: taken=1;.txt'
printf 'x' >"$data/$hostile"
expect 200 "${page}bad%22%0D%0ASet-Cookie%3A%20taken%3D1%3B.txt?download"
grep -qi '^Set-Cookie' "$dir/head" && fail "the name injected a header"
[[ $(header Content-Disposition) == "attachment; filename=\"bad___Set-Cookie: taken=1;.txt\"; filename*=UTF-8''bad%22%0D%0ASet-Cookie%3A%20taken%3D1%3B.txt" ]] ||
  fail "Content-Disposition: $(header Content-Disposition)"

# --- The reserve, on a small disk ---------------------------------------------------------------
if [[ -n $small ]]; then
  # 64 MiB keeps 6.4 MiB for the machine: a 60 MiB file does not fit.
  head -c $((60 << 20)) /dev/zero >"$dir/sixty"
  expect 507 -F "file=@$dir/sixty;filename=huge.bin" "$page"
  grep -q 'could not save huge.bin: not enough room on the receiving disk' "$dir/body" ||
    fail "form reserve text: $(cat "$dir/body")"
  [[ ! -e $data/huge.bin ]] || fail "a refused form part was kept"
  expect 201 -X POST "${page}?upload&name=huge.bin"
  id=$(header Location)
  id=${id##*=}
  expect 507 -X PATCH -H 'Upload-Offset: 0' --data-binary "@$dir/sixty" "${page}?upload=$id"
  expect 507 -X PATCH -H 'Upload-Offset: 0' -H 'Transfer-Encoding: chunked' -T - \
    "${page}?upload=$id" <"$dir/sixty"
  off=$(header Upload-Offset)
  ((off < (58 << 20))) || fail "an append ate into the reserve: $off"
  expect 204 -X DELETE "${page}?upload=$id"
  # An announced length that cannot fit is refused before a byte is sent.
  expect 507 -X POST -H "Upload-Length: $((60 << 20))" "${page}?upload&name=huge.bin"
  grep -q 'could not save huge.bin: not enough room on the receiving disk' "$dir/body" ||
    fail "create reserve text: $(cat "$dir/body")"
  rm "$dir/sixty"

  # Appends at once: each claims its length, and one that does not fit beside what the others
  # claimed is refused before it writes (57.6 MiB of room: three of 16 MiB fit, not four).
  head -c $((16 << 20)) /dev/zero >"$dir/sixteen"
  ids=()
  for n in 1 2 3 4; do
    expect 201 -X POST -H "Upload-Length: $((16 << 20))" "${page}?upload&name=part$n.bin"
    id=$(header Location)
    ids+=("${id##*=}")
  done
  slow=()
  for n in 0 1 2; do
    curl -s --unix-socket "$sock" -o /dev/null -w '%{http_code}' --limit-rate 4M -X PATCH       -H 'Upload-Offset: 0' --data-binary "@$dir/sixteen" "${page}?upload=${ids[$n]}"       >"$dir/patch$n.code" &
    slow+=($!)
    for _ in $(seq 200); do
      [[ $(stat -c %s "$data/.vlupload/${ids[$n]}") -gt 0 ]] && break
      sleep 0.05
    done
  done
  expect 507 -X PATCH -H 'Upload-Offset: 0' --data-binary "@$dir/sixteen" "${page}?upload=${ids[3]}"
  [[ $(header Upload-Offset) == 0 ]] || fail "the refused append wrote $(header Upload-Offset)"
  grep -q 'this file is 16.0 MB' "$dir/body" || fail "concurrent append text: $(cat "$dir/body")"
  for n in 0 1 2; do
    wait "${slow[$n]}"
    [[ $(cat "$dir/patch$n.code") == 204 ]] || fail "append $n: $(cat "$dir/patch$n.code")"
  done
  for id in "${ids[@]}"; do expect 204 -X DELETE "${page}?upload=$id"; done
  rm "$dir/sixteen"

  # An upload's own files count against the reserve too: filled to just above it, the disk takes
  # no new upload.
  avail=$(df -B1 --output=avail "$data" | tail -1)
  head -c $((avail - 6710886 - 4096)) /dev/zero >"$data/fill"
  expect 507 -X POST "${page}?upload&name=empty.bin"
  grep -q 'not enough room on the receiving disk' "$dir/body" || fail "spool reserve: $(cat "$dir/body")"
  rm "$data/fill"
else
  echo "note: the reserve on a small tmpfs needs root and a mount namespace; skipped" >&2
fi

# --- Unfinished uploads are capped: 64 left by one connection, 1,024 waiting in all ---------------
urls=()
for n in $(seq 65); do urls+=(-o /dev/null "${page}?upload&name=e$n"); done
codes=$(curl -s --unix-socket "$sock" -w '%{http_code} ' -X POST -H 'Upload-Length: 0' "${urls[@]}")
[[ $codes == "$(printf '201 %.0s' $(seq 64))503 " ]] || fail "one connection's uploads: $codes"
for c in $(seq 15); do
  curl -s --unix-socket "$sock" -X POST -H 'Upload-Length: 0' "${urls[@]:0:192}"
done
[[ $(find "$data/.vlupload" -name '*.json' | wc -l) == 1024 ]] ||
  fail "$(find "$data/.vlupload" -name '*.json' | wc -l) uploads wait"
expect 503 -X POST "${page}?upload&name=one-more"
grep -q 'too many unfinished uploads are waiting here' "$dir/body" || fail "cap text: $(cat "$dir/body")"
rm -rf "$data/.vlupload"
expect 201 -X POST "${page}?upload&name=after"

echo "ok"
