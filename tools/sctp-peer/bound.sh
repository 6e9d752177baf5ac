# Sourced by the sctp-peer test scripts.
#
# Waits until process $1 has bound UDP port $2; fails at once if it has exited (a port taken by
# someone else), so that the other end is never started towards a stranger's port.
bound() {
  for _ in $(seq 400); do
    ss -Huanp "sport = :$2" | grep -q "pid=$1," && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
