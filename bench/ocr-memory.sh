#!/usr/bin/env bash
# Memory of a real daemon around `locate` (a measurement, not a test). A daemon connects to FreeRDP's
# shadow server on an X desktop whose root window shows a screen of text. For each row the script
# resets the daemon's peak RSS, runs the locate(s), and reports the peak during the row, the RSS
# right after it and the RSS once the OCR has been idle past its release delay (2 s). The floor is
# the connected daemon before any locate, measured in the same run.
#
#   ordinary   1920x1080, two columns of 14 px text
#   dense      1920x1080, four columns of 11 px text
#   7 px       1920x1080, four columns of 7 px text (the most lines, the costliest recognition)
#   4 at once  four concurrent locates on the dense screen
#   ordinary   the first row again, after all the others
#
# Target: at most 400 MB idle after locates on 1920x1080 screens, and no single locate taking
# gigabytes.
#
#   bash bench/ocr-memory.sh BUILD_DIR      (needs the glasshand target and the models in BUILD_DIR/models)
set -euo pipefail
build="$(cd "${1:?usage: ocr-memory.sh BUILD_DIR}" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
glasshand="$build/glasshand/glasshand"
[[ -x "$glasshand" ]] || { echo "no $glasshand (build the glasshand target)" >&2; exit 2; }
[[ -f "$build/models/text-detection.onnx" && -f "$build/models/text-recognition.onnx" ]] ||
  { echo "no models in $build/models" >&2; exit 2; }
for tool in convert display python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
[[ -f "$font" ]] || { echo "missing font: $font" >&2; exit 2; }

work="$(mktemp -d /tmp/glasshand-ocr-memory-XXXXXX)"
session="ocr-memory-$$"
user=bench
pass="bench-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s' "$pass" >"$work/pw"
chmod 600 "$work/pw"
# A private configuration: the pinned certificate of these throw-away servers stays here.
export XDG_CONFIG_HOME="$work/config" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME" "$HOME"
unset GLASSHAND_STREAM_PORT GLASSHAND_SESSION
gh() { "$glasshand" --session "$session" --timeout 300000 "$@"; }

desk_pid="" desk_in="" daemon_pid=""
stop_desktop() {
  gh disconnect >/dev/null 2>&1 || true
  # The daemon stays after a disconnect: end it (only the process that is this session's daemon).
  if [[ -n "$daemon_pid" ]] &&
    tr '\0' ' ' <"/proc/$daemon_pid/cmdline" 2>/dev/null | grep -qF -- "--session $session session daemon"; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  daemon_pid=""
  if [[ -n "$desk_pid" ]]; then
    echo stop 1>&"$desk_in" 2>/dev/null || true
    wait "$desk_pid" 2>/dev/null || true
    desk_pid=""
  fi
}
trap 'stop_desktop; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

# --- screens -------------------------------------------------------------------------------------
words=(File Edit View Settings Open Save Close Window Help Search Find Replace Options Tools Documents
       Desktop Recycle Bin Network Computer Control Panel Start Programs Accessories Notepad Explorer)
screen() {  # WIDTH HEIGHT PIXELS LINE_PITCH COLUMNS OUT
  local w=$1 h=$2 px=$3 pitch=$4 cols=$5 out=$6 args=() y x line i
  for ((y = 2 * pitch; y < h - 4; y += pitch)); do
    for ((x = 8; x < w - 100; x += w / cols)); do
      line=""
      for ((i = 0; i < 3 + (y / pitch + x) % 5; i++)); do line+="${words[(y / pitch * 7 + x + i * 3) % ${#words[@]}]} "; done
      args+=(-annotate "+$x+$y" "$line")
    done
  done
  convert -size "${w}x${h}" xc:white -fill black -font "$font" -pointsize "$px" "${args[@]}" "$out"
}
screen 1920 1080 14 22 2 "$work/ordinary.png"
screen 1920 1080 11 14 4 "$work/dense.png"
screen 1920 1080 7 9 4 "$work/tiny.png"

# --- helpers -------------------------------------------------------------------------------------
start_desktop() {  # SIZE
  coproc DESK {
    exec bash "$here/../tests/peers/shadow-desktop.sh" --size "$1" --user "$user" --password-file "$work/pw" \
      2>"$work/desktop.err"
  }
  # shellcheck disable=SC2153 # DESK_PID is set by coproc
  desk_pid=$DESK_PID desk_in=${DESK[1]}
  local ready
  read -r -t 120 ready <&"${DESK[0]}" || { cat "$work/desktop.err" >&2; echo "the X desktop did not start" >&2; exit 1; }
  port="$(python3 -c 'import json,sys;print(json.loads(sys.argv[1])["port"])' "$ready")"
  display="$(python3 -c 'import json,sys;print(json.loads(sys.argv[1])["display"])' "$ready")"
  printf '%s\n' "$pass" | gh connect --host 127.0.0.1 --port "$port" -u "$user" --password-stdin \
    --width "${1%x*}" --height "${1#*x}" >/dev/null
  daemon_pid="$(cat "/tmp/glasshand/$session/pid")"
  gh screenshot -o "$work/first.png" >/dev/null
  sleep 1
}
show() {  # PNG: the root window shows it; give the shadow server time to send it
  DISPLAY="$display" display -window root "$1" || true  # it answers 1 after setting the background
  sleep 2
}
status_mb() {  # FIELD (VmRSS or VmHWM)
  awk -v f="$1:" '$1 == f {printf "%d", $2 / 1024}' "/proc/$daemon_pid/status"
}
reset_peak() { echo 5 >"/proc/$daemon_pid/clear_refs"; }
# Every line on the screen, as JSON; prints how many lines were found.
locate_all() {
  gh --json locate --all | python3 -c 'import json,sys;print(len(json.load(sys.stdin)["data"]["matches"]))'
}
four_at_once() {
  local pids=() i
  for i in 1 2 3 4; do locate_all >"$work/four.$i" & pids+=($!); done
  for i in "${pids[@]}"; do wait "$i"; done
  cat "$work"/four.* | paste -sd/
}

rows=()
measure() {  # LABEL COMMAND...
  local label=$1 t0 t1 lines peak after idle
  shift
  reset_peak
  t0=$(date +%s%N)
  lines="$("$@")"
  t1=$(date +%s%N)
  peak=$(status_mb VmHWM)
  after=$(status_mb VmRSS)
  sleep 3.5
  idle=$(status_mb VmRSS)
  rows+=("$(printf '%-10s %6s %6s %6s %7.1f  %s' "$label" "$peak" "$after" "$idle" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) / 1e9 }')" "$lines")")
  echo "${rows[-1]}" >&2
}

# --- 1920 x 1080 ---------------------------------------------------------------------------------
start_desktop 1920x1080
connected=$(status_mb VmRSS)
show "$work/ordinary.png"; measure ordinary locate_all
show "$work/dense.png"; measure dense locate_all
show "$work/tiny.png"; measure "7 px" locate_all
show "$work/dense.png"; measure "4 at once" four_at_once
show "$work/ordinary.png"; measure ordinary locate_all
stop_desktop

echo "daemon RSS in MB; connected, before any locate: $connected"
printf '%-10s %6s %6s %6s %7s  %s\n' row peak after idle seconds lines
printf '%s\n' "${rows[@]}"
echo "(peak: VmHWM during the row; after: VmRSS right after it; idle: VmRSS 3.5 s later, past the"
echo " OCR's 2 s release delay; seconds: wall time of the row's locates; lines: lines each found)"
