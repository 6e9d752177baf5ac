#!/usr/bin/env bash
# fsprobe copy and move between two file servers, each on a config folder of its own: the
# progress lines of a job, the relay between them, a clash script answering each choice, a
# cancel answer, a move of a folder into itself refused, and a move that empties its source.
set -euo pipefail
fsprobe=$1
files=$2

if ! command -v jq >/dev/null; then
  echo "skipped: jq is not installed" >&2
  exit 77
fi

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for dev in a b; do
  "$files" --config "$dir/$dev" 2>>"$dir/$dev.err" &
  pids+=($!)
done
for dev in a b; do
  for _ in $(seq 400); do
    [[ -S $dir/$dev/files.sock ]] && break
    sleep 0.05
  done
  [[ -S $dir/$dev/files.sock ]] || fail "file server $dev did not start"
done
devs=(--dev "a=$dir/a/files.sock" --dev "b=$dir/b/files.sock")

mkdir -p "$dir/src/pics/deep" "$dir/on-a" "$dir/on-b" "$dir/tmp" "$dir/back"
printf 'one' >"$dir/src/pics/1.txt"
printf 'two' >"$dir/src/pics/2.txt"
head -c 1000000 /dev/zero >"$dir/src/pics/deep/big.bin"

# A folder of three files to a far device: walk, the total, a byte report, each file, end.
"$fsprobe" copy "${devs[@]}" local a "$dir/on-a" "$dir/src/pics" >"$dir/out" 2>"$dir/err" ||
  fail "copy: $(cat "$dir/err")"
states=$(jq -r 'select(.bytes == 0) | .state + ":" + .name' "$dir/out" | paste -sd' ')
[[ $states == "walk: run: run:big.bin run:1.txt run:2.txt end:" ]] || fail "copy states: $states"
[[ $(jq -s '.[1].total' "$dir/out") == 3 ]] || fail "total: $(cat "$dir/out")"
[[ $(jq -s '[.[] | select(.bytes > 0)][0].of' "$dir/out") == 1000000 ]] ||
  fail "byte report: $(cat "$dir/out")"
[[ $(jq -s '.[-1] | .dev + " " + (.done | tostring)' "$dir/out") == "\"a 3\"" ]] ||
  fail "end: $(tail -1 "$dir/out")"
cmp "$dir/src/pics/deep/big.bin" "$dir/on-a/pics/deep/big.bin" || fail "big.bin differs on a"

# From one far device to the other, through a relay file here that does not stay.
"$fsprobe" copy "${devs[@]}" --temp "$dir/tmp" a b "$dir/on-b" "$dir/on-a/pics" >"$dir/out" \
  2>"$dir/err" || fail "relay: $(cat "$dir/err")"
cmp "$dir/src/pics/2.txt" "$dir/on-b/pics/2.txt" || fail "2.txt differs on b"
[[ -z $(ls -A "$dir/tmp") ]] || fail "relay file left: $(ls -A "$dir/tmp")"

# Every name is taken on a now: the script answers each question in turn.
printf 'new1' >"$dir/src/pics/1.txt"
printf 'new2' >"$dir/src/pics/2.txt"
"$fsprobe" copy "${devs[@]}" --ask overwrite,skip,overwrite local a "$dir/on-a" \
  "$dir/src/pics" >"$dir/out" 2>"$dir/err" || fail "clash script: $(cat "$dir/err")"
asks=$(jq -r 'select(.state == "ask") | .ask.name + "/" + (.ask.size | tostring)' "$dir/out" |
  paste -sd' ')
[[ $asks == "big.bin/1000000 1.txt/4 2.txt/4" ]] || fail "questions: $asks"
[[ $(cat "$dir/on-a/pics/1.txt") == one ]] || fail "1.txt was not skipped"
[[ $(cat "$dir/on-a/pics/2.txt") == new2 ]] || fail "2.txt was not replaced"
jq -e 'select(.state != "ask") | has("ask") | not' "$dir/out" >/dev/null ||
  fail "ask key outside questions"

"$fsprobe" copy "${devs[@]}" --ask skip-all local a "$dir/on-a" "$dir/src/pics" >"$dir/out" \
  2>"$dir/err" || fail "skip-all: $(cat "$dir/err")"
[[ $(jq -s '[.[] | select(.state == "ask")] | length' "$dir/out") == 1 ]] ||
  fail "skip-all asked again"

if "$fsprobe" copy "${devs[@]}" --ask cancel local a "$dir/on-a" "$dir/src/pics" >"$dir/out" \
  2>"$dir/err"; then
  fail "a cancelled job succeeded"
fi
grep -q '전송을 멈췄습니다' "$dir/err" || fail "cancel: $(cat "$dir/err")"
[[ $(jq -r -s '.[-1].state' "$dir/out") == stop ]] || fail "cancel did not report stop"

# Without questions the first clash ends the job with the far server's words.
if "$fsprobe" copy "${devs[@]}" local a "$dir/on-a" "$dir/src/pics" >"$dir/out" 2>"$dir/err"; then
  fail "a clash without questions succeeded"
fi
grep -q 'file already exists' "$dir/err" || fail "clash: $(cat "$dir/err")"

# A folder moved into itself, here or on a far device, is refused before anything moves.
for dev in local a; do
  if "$fsprobe" move "${devs[@]}" "$dev" "$dev" "$dir/src/pics/deep" "$dir/src/pics" \
    >"$dir/out" 2>"$dir/err"; then
    fail "move into itself on $dev succeeded"
  fi
  grep -q '폴더를 그 자신 안으로' "$dir/err" || fail "into itself on $dev: $(cat "$dir/err")"
done
[[ -f $dir/src/pics/deep/big.bin ]] || fail "the refused move touched its source"

# A move from a far device empties and drops the source folder there.
"$fsprobe" move "${devs[@]}" b local "$dir/back" "$dir/on-b/pics" >"$dir/out" 2>"$dir/err" ||
  fail "move: $(cat "$dir/err")"
[[ ! -e $dir/on-b/pics ]] || fail "the moved folder stayed: $(ls -R "$dir/on-b")"
cmp "$dir/src/pics/deep/big.bin" "$dir/back/pics/deep/big.bin" || fail "moved big.bin differs"
echo ok
