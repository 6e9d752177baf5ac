# What the TUN benches share, sourced by each: `tun_lab_up NAME TOOL...` checks that the lab can
# run and that the tools are there (exit 77 with the reason otherwise), brings up a lan run
# taken down on exit, and sets `lab`, `run`, `dir` (a temp folder removed with it), `B` (host
# b's address) and `ex` (runs a command in a lab host). The helpers name the bench in failures.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lab="$here/../../tests/lab/lab.sh"
bench=bench

tun_lab_up() {
  bench=$1
  shift
  "$lab" check || exit $?
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "$bench: skipped: $tool is not installed"
      exit 77
    }
  done
  "$lab" sweep
  run=$("$lab" newid)
  dir=$(mktemp -d)
  trap 'tun_lab_down' EXIT
  "$lab" up lan "$run" >/dev/null
  B=192.168.10.3
}

tun_lab_down() {
  "$lab" down "$run" >/dev/null 2>&1
  rm -rf "$dir"
}

ex() { "$lab" exec "$run" "$@"; }

wait_file() {  # wait_file FILE PATTERN [SECONDS]
  local i
  for ((i = 0; i < ${3:-10} * 20; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$bench: no '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}

slab() {  # the kernel's slab and TCP buffer memory now, in bytes
  python3 - <<'PY'
m = dict(l.split(":", 1) for l in open("/proc/meminfo"))
slab = int(m["Slab"].split()[0]) * 1024
tcp = 0
for line in open("/proc/net/sockstat"):
    if line.startswith("TCP:"):
        f = line.split()
        tcp = int(f[f.index("mem") + 1]) * 4096
print(slab + tcp)
PY
}

rss() { awk '/VmRSS/ {print $2 * 1024}' "/proc/$1/status"; }
