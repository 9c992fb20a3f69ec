#!/usr/bin/env bash
# Benchmark of the speed table (not a test). Every row is measured against its floor in the same
# run, interleaved round by round, and reported as medians with their ratio:
#
#   screenshot   PNG screenshot request over the session socket (1920x1080 shadow desktop)
#                vs ping on the same connection + one plain libpng RGB encode (zlib level 1,
#                filter NONE) of the same frame                                   target <= 1.3
#   session info `glasshand session info`, whole process
#                vs a minimal C program: connect, ping, exit                      target <= 2
#   first shot   `glasshand connect` until a screenshot shows the desktop
#                vs `xfreerdp +auth-only` against the same server                 target <= 0.5
#   mouse move   `glasshand mouse move` until `xdotool getmouselocation` shows the pointer there
#                vs `xdotool mousemove` until the same                             target <= 2
#                (also shown: the same move sent by a minimal C client over the socket, which
#                leaves out the glasshand process)
#
# It also reports what has no floor: the wake-ups of an idle daemon (voluntary context switches of
# all its threads over 5 s, without a session and with one) and the daemon's RSS across 300
# screenshots.
#
#   bench/bench.sh BUILD_DIR [RUNS]      (RUNS rounds per row, default 9)
set -euo pipefail
build="$(cd "${1:?usage: bench.sh BUILD_DIR [RUNS]}" && pwd)"
runs="${2:-9}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
glasshand="$build/glasshand/glasshand"
[[ -x "$glasshand" ]] || { echo "no $glasshand (build the glasshand target)" >&2; exit 2; }
for tool in cc xdotool xfreerdp python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done

work="$(mktemp -d /tmp/glasshand-bench-XXXXXX)"
session="bench-$$"
idle_session="bench-idle-$$"
socket="/tmp/glasshand/$session/socket"
user=bench
pass="bench-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s' "$pass" >"$work/pw"
chmod 600 "$work/pw"
export XDG_CONFIG_HOME="$work/config"

cc -O2 -o "$work/socket_bench" "$here/socket_bench.c" -lpng
cc -O2 -o "$work/ping" "$here/ping.c"

idle_pid=""
coproc DESK { exec bash "$here/../tests/peers/shadow-desktop.sh" --size 1920x1080 --user "$user" --password-file "$work/pw"; }
cleanup() {
  "$glasshand" --session "$session" disconnect >/dev/null 2>&1 || true
  [[ -n "$idle_pid" ]] && kill -INT "$idle_pid" 2>/dev/null || true
  echo stop >&"${DESK[1]}" 2>/dev/null || true
  wait "$DESK_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
read -r -t 120 ready <&"${DESK[0]}" || { echo "the X desktop did not start" >&2; exit 1; }
port="$(python3 -c 'import json,sys;print(json.loads(sys.argv[1])["port"])' "$ready")"
display="$(python3 -c 'import json,sys;print(json.loads(sys.argv[1])["display"])' "$ready")"

# Milliseconds since the epoch with microseconds, without forking.
now() { local t="$EPOCHREALTIME"; echo "${t/[.,]/}"; }
elapsed_ms() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f\n", (b - a) / 1000}'; }
median() { sort -g | awk '{v[NR] = $1} END {if (!NR) {print "n/a"; exit} if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }

connect() {
  printf '%s\n' "$pass" | "$glasshand" --session "$session" connect --host 127.0.0.1 --port "$port" \
    -u "$user" --password-stdin --width 1920 --height 1080 >/dev/null
}
disconnect() {
  "$glasshand" --session "$session" disconnect >/dev/null 2>&1 || true
  for _ in $(seq 1 100); do [[ -e "/tmp/glasshand/$session" ]] || break; sleep 0.05; done
}
wait_pointer() {  # X Y: until the X pointer is there (at most 5 s)
  local deadline=$((SECONDS + 5))
  until [[ "$(DISPLAY="$display" xdotool getmouselocation)" == "x:$1 y:$2 "* ]]; do
    ((SECONDS < deadline)) || { echo "the pointer did not reach $1,$2" >&2; return 1; }
  done
}
ctxt_switches() {  # PID: voluntary context switches of all its threads
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s + 0}'
}
rss_kb() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status; }

# --- connect until the first screenshot shows the desktop, vs xfreerdp +auth-only -------------------
: >"$work/first.txt"
: >"$work/authonly.txt"
for _ in $(seq 1 "$runs"); do
  t0=$(now)
  connect
  "$work/socket_bench" firstframe "$socket" 30000 || { echo "no desktop within 30 s" >&2; exit 1; }
  t1=$(now)
  elapsed_ms "$t0" "$t1" >>"$work/first.txt"
  disconnect
  t0=$(now)
  DISPLAY="$display" xfreerdp "/v:127.0.0.1:$port" "/u:$user" "/p:$pass" /cert:ignore +auth-only >/dev/null 2>&1 || true
  t1=$(now)
  elapsed_ms "$t0" "$t1" >>"$work/authonly.txt"
done

# --- one session for the other rows -----------------------------------------------------------------
connect
"$work/socket_bench" firstframe "$socket" 30000 || { echo "no desktop within 30 s" >&2; exit 1; }
sleep 1
daemon_pid="$(cat "/tmp/glasshand/$session/pid")"

# screenshot over the socket
"$work/socket_bench" shot "$socket" "$runs" | tee "$work/shot.txt" | grep -v '^RESULT' | sed 's/^/  /' >"$work/shot-detail.txt"
read -r _ shot_ms shot_floor shot_ratio < <(grep '^RESULT' "$work/shot.txt")

# session info, whole process
: >"$work/info.txt"
: >"$work/ping.txt"
for _ in $(seq 1 "$runs"); do
  t0=$(now); "$glasshand" --session "$session" session info >/dev/null; t1=$(now)
  elapsed_ms "$t0" "$t1" >>"$work/info.txt"
  t0=$(now); "$work/ping" "$socket"; t1=$(now)
  elapsed_ms "$t0" "$t1" >>"$work/ping.txt"
done

# mouse move until the pointer is there
: >"$work/move.txt"
: >"$work/xdotool.txt"
: >"$work/rawmove.txt"
for i in $(seq 1 "$runs"); do
  x=$((200 + (i * 97) % 1500)); y=$((150 + (i * 61) % 800))
  t0=$(now); "$glasshand" --session "$session" mouse move "$x" "$y" >/dev/null; wait_pointer "$x" "$y"; t1=$(now)
  elapsed_ms "$t0" "$t1" >>"$work/move.txt"
  x=$((x + 11)); y=$((y + 7))
  t0=$(now); DISPLAY="$display" xdotool mousemove "$x" "$y"; wait_pointer "$x" "$y"; t1=$(now)
  elapsed_ms "$t0" "$t1" >>"$work/xdotool.txt"
  x=$((x + 13)); y=$((y + 5))
  t0=$(now); "$work/socket_bench" move "$socket" "$x" "$y"; wait_pointer "$x" "$y"; t1=$(now)
  elapsed_ms "$t0" "$t1" >>"$work/rawmove.txt"
done

# wake-ups of the idle daemon with a session (the RDP engine's own waits count here)
sleep 1
c0=$(ctxt_switches "$daemon_pid"); sleep 5; c1=$(ctxt_switches "$daemon_pid")
wakeups_session=$((c1 - c0))

# RSS across 300 screenshots
rss0=$(rss_kb "$daemon_pid")
rss_steps=""
for _ in 1 2 3; do
  "$work/socket_bench" repeat "$socket" 100
  rss_steps+=" $(rss_kb "$daemon_pid")"
done
disconnect

# wake-ups of an idle daemon without a session
"$glasshand" --session "$idle_session" session daemon >/dev/null 2>&1 &
idle_pid=$!
for _ in $(seq 1 100); do [[ -S "/tmp/glasshand/$idle_session/socket" ]] && break; sleep 0.05; done
sleep 1
c0=$(ctxt_switches "$idle_pid"); sleep 5; c1=$(ctxt_switches "$idle_pid")
wakeups_idle=$((c1 - c0))
kill -INT "$idle_pid" 2>/dev/null || true
wait "$idle_pid" 2>/dev/null || true
idle_pid=""

first=$(median <"$work/first.txt"); authonly=$(median <"$work/authonly.txt")
info=$(median <"$work/info.txt"); pingp=$(median <"$work/ping.txt")
move=$(median <"$work/move.txt"); xdo=$(median <"$work/xdotool.txt"); rawmove=$(median <"$work/rawmove.txt")

echo "runs: $runs rounds per row (1920x1080 shadow desktop, NLA, loopback); medians in ms"
printf '%-14s %10s %10s %7s %8s\n' row glasshand floor ratio target
printf '%-14s %10s %10s %7s %8s\n' screenshot "$shot_ms" "$shot_floor" "$shot_ratio" "<= 1.3"
printf '%-14s %10s %10s %7s %8s\n' "session info" "$info" "$pingp" "$(ratio "$info" "$pingp")" "<= 2"
printf '%-14s %10s %10s %7s %8s\n' "first shot" "$first" "$authonly" "$(ratio "$first" "$authonly")" "<= 0.5"
printf '%-14s %10s %10s %7s %8s\n' "mouse move" "$move" "$xdo" "$(ratio "$move" "$xdo")" "<= 2"
echo "mouse move sent by a minimal C client over the socket, until the pointer is there: $rawmove ms"
echo "screenshot detail:"
cat "$work/shot-detail.txt"
echo "idle daemon wake-ups in 5 s: $wakeups_idle without a session, $wakeups_session with a session"
echo "daemon RSS (kB): $rss0 before, after 100/200/300 screenshots:$rss_steps"
