#!/usr/bin/env bash
# sdpdump_test.sh SDPDUMP TESTDATA: the tool on the browser's descriptions (JSON and bare text),
# on a description that does not parse and on one whose texts would drive a terminal.
set -euo pipefail
dump=$1
data=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
expect() {  # output file, line that must be in it
  grep -qxF -- "$2" "$1" || { cat "$1" >&2; fail "missing line: $2"; }
}

"$dump" "$data/data_offer.json" > "$tmp/data"
expect "$tmp/data" "type: offer"
expect "$tmp/data" "ice (section 0, mid 0): ufrag Ux56, password of 24 characters, trickle"
expect "$tmp/data" "fingerprint: sha-256 BA:C7:40:70:1F:DA:BE:C7:CC:7B:2B:9F:F1:4E:39:7D:36:50:5B:8B:8B:EA:4B:30:0B:7E:89:4D:C6:45:0E:2E"
expect "$tmp/data" "bundle: 0"
expect "$tmp/data" "  max-message-size 262144"
expect "$tmp/data" "tracks: (none)"
# The ICE password is a credential: never printed.
if grep -qF 2RRz0SSdUpLx9TiKI0p4ul5N "$tmp/data"; then fail "the ICE password is printed"; fi

"$dump" "$data/simulcast_offer.json" > "$tmp/simulcast"
expect "$tmp/simulcast" "  codec 97 video/rtx/90000 apt=96"
expect "$tmp/simulcast" "  rid h send"
expect "$tmp/simulcast" "  mid 0 video stream 532823fa-e898-4e7d-9b52-1b407d16cf7d track 2259f8b8-9716-4e56-bd78-49fb128694cc rids q h f"

# The same description as bare SDP text: the same findings, without a type.
python3 -c 'import json,sys; sys.stdout.write(json.load(open(sys.argv[1]))["sdp"])' \
  "$data/data_offer.json" > "$tmp/data.sdp"
"$dump" "$tmp/data.sdp" > "$tmp/bare"
diff <(tail -n +2 "$tmp/data") "$tmp/bare" || fail "bare text reads differently from its JSON"

# A description that does not parse: the parser's error and exit 1.
printf 'v=0\r\nm=audio 70000 RTP/AVP 0\r\n' > "$tmp/bad.sdp"
if "$dump" "$tmp/bad.sdp" > /dev/null 2> "$tmp/err"; then fail "a bad description is accepted"; fi
grep -q "^sdpdump: failed to unmarshal SDP: " "$tmp/err" || { cat "$tmp/err" >&2; fail "no parse error"; }

# Texts with control characters come out quoted.
printf 'v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE \033[2Jx\r\n' > "$tmp/esc.sdp"
"$dump" "$tmp/esc.sdp" > "$tmp/esc"
if grep -q $'\033' "$tmp/esc"; then fail "an escape character reaches the terminal"; fi
expect "$tmp/esc" 'bundle: "\x1b[2Jx"'
echo PASS
