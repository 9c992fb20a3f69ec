#!/usr/bin/env bash
# Starts a real X desktop shared over RDP for tests: Xvfb, an xterm running `cat`, a window with a
# known text, and FreeRDP's shadow server on a free port of 127.0.0.1.
#
# Usage: shadow-desktop.sh [--security tls|nla] [--user NAME --password-file FILE | --sam FILE]
#                          [--size WxH] [--text TEXT] [--terminal-text TEXT] [--typed-file FILE]
#                          [--log-dir DIR]
#
#   --terminal-text TEXT  the xterm shows TEXT on its first line before its `cat` starts reading
#   --typed-file FILE  the xterm's `cat` writes to FILE (emptied at start) instead of the terminal,
#                      so FILE holds what the keyboard typed (line by line: a line arrives on Return)
#   --log-dir DIR      keep the logs of Xvfb, the shadow server, xterm and xmessage in DIR (created
#                      if needed; xvfb.log, shadow.log, xterm.log, xmessage.log) instead of deleting them
#
# Prints one JSON line when everything is up:
#   {"event":"ready","port":P,"display":":N","security":"nla",...}
# then runs until its standard input ends, a line "stop" arrives, or it gets SIGTERM/SIGINT/SIGHUP;
# it then stops everything it started, removes its own files and prints {"event":"stopped"}.
# Diagnostics go to standard error.
set -euo pipefail

security=nla
user=""
password_file=""
sam_file=""
size=1024x768
text="Glasshand known text 0123456789"
terminal_text=""
typed_file=""
log_dir=""

die() {
  echo "shadow-desktop: $*" >&2
  exit 2
}

while (($#)); do
  case "$1" in
    --security) security="${2:-}"; shift 2 ;;
    --user) user="${2:-}"; shift 2 ;;
    --password-file) password_file="${2:-}"; shift 2 ;;
    --sam) sam_file="${2:-}"; shift 2 ;;
    --size) size="${2:-}"; shift 2 ;;
    --text) text="${2:-}"; shift 2 ;;
    --terminal-text) terminal_text="${2:-}"; shift 2 ;;
    --typed-file) typed_file="${2:-}"; [[ -n "$typed_file" ]] || die "--typed-file needs a file name"; shift 2 ;;
    --log-dir) log_dir="${2:-}"; [[ -n "$log_dir" ]] || die "--log-dir needs a directory"; shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ {exit} NR > 1' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1" ;;
  esac
done

[[ "$security" == tls || "$security" == nla ]] || die "--security must be tls or nla"
[[ "$size" =~ ^[0-9]{3,4}x[0-9]{3,4}$ ]] || die "--size must look like 1024x768"
if [[ "$security" == nla && -z "$sam_file" ]]; then
  [[ -n "$user" && -n "$password_file" ]] || die "nla needs --sam FILE or --user NAME --password-file FILE"
fi
[[ -z "$sam_file" || -r "$sam_file" ]] || die "cannot read $sam_file"
[[ -z "$password_file" || -r "$password_file" ]] || die "cannot read $password_file"
for tool in Xvfb xterm xmessage xwininfo freerdp-shadow-cli ss; do
  command -v "$tool" >/dev/null || die "missing tool: $tool"
done
if [[ -n "$log_dir" ]]; then
  if ! mkdir -p -- "$log_dir" 2>/dev/null || [[ ! -w "$log_dir" ]]; then die "cannot write to $log_dir"; fi
fi
if [[ -n "$typed_file" ]]; then
  if [[ -d "$typed_file" ]] || ! { : >"$typed_file"; } 2>/dev/null; then die "cannot write to $typed_file"; fi
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/glasshand-shadow.XXXXXX")"
logs="${log_dir:-$tmp}"
# Each log collects every attempt of its program (a retried start appends).
for log in xvfb shadow xterm xmessage; do : >"$logs/$log.log"; done
pids=()
stopped=0
reader=""

json_escape() {
  local s="$1"
  s="${s//\\/\\\\}"
  s="${s//\"/\\\"}"
  s="${s//$'\n'/\\n}"
  s="${s//$'\t'/\\t}"
  printf '%s' "$s"
}

cleanup() {
  ((stopped)) && return
  stopped=1
  local pid reversed=()
  [[ -n "${reader:-}" ]] && kill -TERM "$reader" 2>/dev/null || true
  # Stop in reverse order of start: the shadow server first, Xvfb last.
  for pid in "${pids[@]}"; do reversed=("$pid" "${reversed[@]}"); done
  for pid in "${reversed[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${reversed[@]}"; do
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
  echo '{"event":"stopped"}'
}
trap cleanup EXIT
trap 'exit 0' TERM INT HUP

# --- X server: let it pick a free display number. A server that does not answer is replaced.
display_num=""
for attempt in 1 2 3; do
  rm -f "$tmp/displayfd"
  mkfifo "$tmp/displayfd"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 "${size}x24" 3>"$tmp/displayfd" >>"$logs/xvfb.log" 2>&1 &
  xvfb_pid=$!
  pids+=("$xvfb_pid")
  display_num=""
  read -r -t 30 display_num <"$tmp/displayfd" || true
  if [[ "$display_num" =~ ^[0-9]+$ ]]; then
    export DISPLAY=":$display_num"
    for _ in $(seq 1 200); do
      xwininfo -root >/dev/null 2>&1 && break
      sleep 0.1
    done
    if xwininfo -root >/dev/null 2>&1; then
      break
    fi
  fi
  kill -TERM "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  pids=("${pids[@]:0:${#pids[@]}-1}")
  display_num=""
done
[[ -n "$display_num" ]] || { cat "$logs/xvfb.log" >&2; die "Xvfb did not start a working display"; }

# --- Desktop content: an xterm echoing what is typed (cat runs nothing), and a known text.
# The terminal still echoes the keys; with a typed file, cat's copy of each line goes there.
xterm -geometry 80x12+0+0 -title glasshand-cat -e sh -c \
  'if [ -n "$1" ]; then printf "%s\n" "$1"; fi; if [ -n "$2" ]; then exec cat >>"$2"; fi; exec cat' \
  sh "$terminal_text" "$typed_file" >>"$logs/xterm.log" 2>&1 &
pids+=($!)
xmessage -geometry +420+420 -title glasshand-known-text -buttons "" "$text" >>"$logs/xmessage.log" 2>&1 &
pids+=($!)

window_geometry() {
  # Prints {"x":..,"y":..,"w":..,"h":..} of the named top-level window, or nothing.
  local info x y w h
  info="$(xwininfo -name "$1" 2>/dev/null)" || return 1
  x="$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")"
  y="$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")"
  w="$(awk '/Width:/ {print $2}' <<<"$info")"
  h="$(awk '/Height:/ {print $2}' <<<"$info")"
  [[ -n "$x" && -n "$y" && -n "$w" && -n "$h" ]] || return 1
  printf '{"x":%d,"y":%d,"w":%d,"h":%d}' "$x" "$y" "$w" "$h"
}

text_geom=""
cat_geom=""
for _ in $(seq 1 300); do
  text_geom="$(window_geometry glasshand-known-text || true)"
  cat_geom="$(window_geometry glasshand-cat || true)"
  [[ -n "$text_geom" && -n "$cat_geom" ]] && break
  sleep 0.1
done
[[ -n "$text_geom" && -n "$cat_geom" ]] || die "desktop windows did not appear"
# Give both windows a moment to draw their first exposure.
sleep 0.5

# --- Credentials.
if [[ "$security" == nla && -z "$sam_file" ]]; then
  sam_file="$tmp/sam"
  winpr-hash -u "$user" -p "$(cat "$password_file")" -f sam >"$sam_file"
  chmod 600 "$sam_file"
fi

# --- The shadow server, on a free loopback port. A port taken between the check and the bind is
# retried with another one.
mkdir -p "$tmp/home"
port=""
for attempt in $(seq 1 20); do
  candidate=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
  if [[ -n "$(ss -Htln "sport = :$candidate")" ]]; then continue; fi
  args=(/bind-address:127.0.0.1 "/port:$candidate" "/sec:$security")
  if [[ "$security" == tls ]]; then
    args+=(+auth)
  else
    args+=("/sam-file:$sam_file")
  fi
  HOME="$tmp/home" freerdp-shadow-cli "${args[@]}" >>"$logs/shadow.log" 2>&1 &
  spid=$!
  pids+=("$spid")
  for _ in $(seq 1 200); do
    if ss -Htlnp "sport = :$candidate" | grep -q "pid=$spid,"; then
      port="$candidate"
      break
    fi
    kill -0 "$spid" 2>/dev/null || break
    sleep 0.05
  done
  [[ -n "$port" ]] && break
  kill -TERM "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  pids=("${pids[@]:0:${#pids[@]}-1}")
done
[[ -n "$port" ]] || { cat "$logs/shadow.log" >&2 || true; die "the shadow server did not start"; }

printf '{"event":"ready","port":%d,"host":"127.0.0.1","display":"%s","security":"%s","pid":%d,"shadow_pid":%d,"xvfb_pid":%d,"text":"%s","text_window":%s,"cat_window":%s}\n' \
  "$port" "$DISPLAY" "$security" "$$" "$spid" "$xvfb_pid" "$(json_escape "$text")" "$text_geom" "$cat_geom"

# --- Run until told to stop. The read runs in the background so that a signal is handled at once.
read -r _ <&0 &
reader=$!
wait "$reader" || true
exit 0
