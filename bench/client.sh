#!/usr/bin/env bash
# Start-up cost of a client command against a live daemon, as a ratio to a floor measured in the
# same run: `glasshand session info` (whole process) against a minimal C program that connects to
# the same session socket, sends a ping line and reads the answer. Also the time from spawning a
# daemon to its socket being ready, as `glasshand connect` sees it.
#
#   bench/client.sh [BUILD_DIR]          (default: ./build)
#   RUNS=200 bench/client.sh build       more runs
#   BASELINE=/path/to/other/glasshand bench/client.sh build
#                                        the same figures for another executable, for comparison
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
exe="$build/glasshand/glasshand"
runs="${RUNS:-100}"
starts="${STARTS:-10}"
[[ -x "$exe" ]] || { echo "no executable at $exe (build the glasshand target first)" >&2; exit 1; }

work="$(mktemp -d)"
session="bench-client-$$"
daemon_pid=""
cleanup() {
  [[ -n "$daemon_pid" ]] && kill -INT "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  for pidfile in /tmp/glasshand/"$session"*/pid; do
    [[ -f "$pidfile" ]] && kill -INT "$(cat "$pidfile")" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -o "$work/ping_floor" "$root/bench/ping.c"

now_ns() { date +%s%N; }

# Mean wall times in microseconds of the floor and of a command, run in alternating blocks of ten so
# that both see the same load on a shared machine. Prints "FLOOR COMMAND".
interleaved_us() {
  local floor_ns=0 cmd_ns=0 t blocks=$(((runs + 9) / 10))
  "$work/ping_floor" "$socket" >/dev/null && "$@" >/dev/null  # warm the page cache
  for ((b = 0; b < blocks; b++)); do
    t=$(now_ns)
    for ((i = 0; i < 10; i++)); do "$work/ping_floor" "$socket" >/dev/null; done
    floor_ns=$((floor_ns + $(now_ns) - t))
    t=$(now_ns)
    for ((i = 0; i < 10; i++)); do "$@" >/dev/null; done
    cmd_ns=$((cmd_ns + $(now_ns) - t))
  done
  echo "$((floor_ns / (blocks * 10) / 1000)) $((cmd_ns / (blocks * 10) / 1000))"
}

libraries() { ldd "$1" | grep -c '=>\|ld-linux' || true; }

"$exe" --session "$session" session daemon >/dev/null 2>&1 &
daemon_pid=$!
socket="/tmp/glasshand/$session/socket"
for ((i = 0; i < 600; i++)); do [[ -S "$socket" ]] && break; sleep 0.01; done
[[ -S "$socket" ]] || { echo "daemon did not start" >&2; exit 1; }

report_client() {
  local name="$1" binary="$2" floor t
  read -r floor t < <(interleaved_us "$binary" --session "$session" session info)
  printf '%-31s: %s us against a floor of %s us (C ping), ratio %s (libraries loaded: %s)\n' \
    "$name session info" "$t" "$floor" "$(awk -v a="$t" -v b="$floor" 'BEGIN { printf "%.2f", a / b }')" \
    "$(libraries "$binary")"
}

# Milliseconds from "Starting daemon" to "Connected to daemon" in the client's own log, averaged.
report_start() {
  local name="$1" binary="$2" total=0 s log t0 t1
  for ((k = 0; k < starts; k++)); do
    s="$session-start$k"
    log=$(SPDLOG_LEVEL=debug "$binary" --session "$s" connect --host 127.0.0.1 --port 1 -u bench -p bench 2>&1 || true)
    t0=$(grep -m1 'Starting daemon' <<<"$log" | sed -E 's/^\[[0-9-]+ ([0-9:.]+)\].*/\1/')
    t1=$(grep -m1 'Connected to daemon' <<<"$log" | sed -E 's/^\[[0-9-]+ ([0-9:.]+)\].*/\1/')
    [[ -n "$t0" && -n "$t1" ]] || { echo "$name: no start-up timing in: $log" >&2; return; }
    total=$((total + $(awk -v a="$t0" -v b="$t1" 'BEGIN {
      split(a, x, ":"); split(b, y, ":");
      printf "%d", ((y[1] * 3600 + y[2] * 60 + y[3]) - (x[1] * 3600 + x[2] * 60 + x[3])) * 1000 }')))
    kill -INT "$(cat "/tmp/glasshand/$s/pid")" 2>/dev/null || true
    for ((i = 0; i < 500; i++)); do [[ -d "/tmp/glasshand/$s" ]] || break; sleep 0.01; done
  done
  printf '%-31s: %s ms (mean of %s)\n' "$name daemon start to ready" "$((total / starts))" "$starts"
}

report_client "glasshand" "$exe"
[[ -n "${BASELINE:-}" ]] && report_client "baseline" "$BASELINE"
report_start "glasshand" "$exe"
[[ -n "${BASELINE:-}" ]] && report_start "baseline" "$BASELINE"
exit 0
