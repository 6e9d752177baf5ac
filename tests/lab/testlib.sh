# Sourced by every lab test: skips (exit 77) when the lab cannot run here, gives the test its own
# run id and scratch folder ($TEST_TMP), and on any exit tears both down and fails the test if
# anything was left behind. Tests leave the EXIT trap to lab_cleanup: a trap of their own would
# hide the test's exit status from it. With VL_KEEP set to a path that does not exist yet, the
# scratch folder (the daemons' logs among it) is copied there before it is removed.
set -euo pipefail

lab="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lab.sh"
"$lab" check || exit $?
: "${STUNPING:?STUNPING must name the stunping tool}"

# Runs left by tests that were killed before their cleanup could run.
"$lab" sweep
RUN=$("$lab" newid)
echo "lab run $RUN"
TEST_TMP=$(mktemp -d)

lab_cleanup() {
  local status=$?
  [[ -n ${VL_KEEP:-} ]] && cp -r "$TEST_TMP" "$VL_KEEP"; rm -rf "$TEST_TMP"
  "$lab" down "$RUN" || status=1
  if ip netns list | grep -q "^vl-$RUN-"; then
    echo "FAIL: namespaces of run $RUN were left behind" >&2
    status=1
  fi
  exit "$status"
}
trap lab_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# mapped HOST SERVER...: the addresses the servers saw, one a line, asked from one socket.
mapped() {
  local host=$1
  shift
  "$lab" exec "$RUN" "$host" "$STUNPING" --timeout 5s "$@" | awk '{print $2}'
}

# public_mappings HOST: asks three STUN servers (two addresses, two ports) from one socket of a
# host behind router A or B, fails unless all answer from that router's public address, and
# leaves what they saw in the array `seen`.
public_mappings() {
  local host=$1 public m
  if [[ $host == a ]]; then public=203.0.113.21; else public=203.0.113.22; fi
  mapfile -t seen < <(mapped "$host" "$TURN_HOST:3478" "$TURN_HOST2:3478" "$TURN_HOST:3479")
  echo "$host: ${seen[*]}"
  [[ ${#seen[@]} -eq 3 ]] || fail "$host: not every server answered"
  for m in "${seen[@]}"; do
    [[ ${m%:*} == "$public" ]] || fail "$host: seen as $m, not from $public"
  done
}

turn_env() {
  local env
  env=$("$lab" turn-start "$RUN")
  # shellcheck disable=SC1090
  . "$env"
}

# wait_line FILE PATTERN SECONDS: waits until a line of FILE matches the extended regular
# expression PATTERN and prints the first such line; fails the test when none comes in time.
wait_line() {
  local file=$1 pattern=$2 limit=$3 line i
  for ((i = 0; i < limit * 20; i++)); do
    if line=$(grep -E -m1 -- "$pattern" "$file" 2>/dev/null); then
      echo "$line"
      return 0
    fi
    sleep 0.05
  done
  echo "--- $file" >&2
  cat "$file" >&2 || true
  fail "no line matching '$pattern' in $file within ${limit}s"
}
