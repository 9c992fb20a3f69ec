#!/usr/bin/env bash
# Benchmark of the live viewer (not a test). A 1920x1080 X desktop over RDP (FreeRDP's shadow
# server, NLA, loopback) whose screen keeps changing (a full-screen xterm scrolling a listing);
# `glasshand connect --stream-port` with the daemon's frame rate set by GLASSHAND_STREAM_FPS.
# Measures, with 1 and with 4 viewers connected:
#   - frames per second each viewer receives,
#   - the daemon's CPU time per frame (and in percent of one core),
# and with 16 viewers (the most the viewer takes) that only watch: the daemon's resident memory per
# viewer, against the size of one RGBA frame of the desktop;
# and, in the same run, the floor: a plain libturbojpeg encode of the same 1920x1080 screen.
# The same is measured on the viewer fed by a synthetic source (build/.../viewer_synthetic_source:
# that screen scrolling 7 rows a tick, no RDP), which shows the viewer's own ceiling when the
# remote desktop is not what limits the rate.
#
#   bench.sh BUILD_DIR [SECONDS] [FPS]      (defaults: 10 s per measurement, 30 frames/s)
# BUILD_DIR may be a build of an older viewer (one without the access token) for a comparison.
set -euo pipefail
build="${1:?usage: bench.sh BUILD_DIR [SECONDS] [FPS]}"
seconds="${2:-10}"
fps="${3:-30}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
glasshand="$build/glasshand/glasshand"
[[ -x "$glasshand" ]] || { echo "no $glasshand (build the glasshand target)" >&2; exit 2; }
for tool in node cc import xterm; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }; done

work="$(mktemp -d /tmp/glasshand-viewer-bench-XXXXXX)"
session="viewer-bench-$$"
user=bench
pass="bench-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s' "$pass" >"$work/pw"
chmod 600 "$work/pw"
changer=""
synthetic=""

coproc DESK { exec bash "$here/../../../tests/peers/shadow-desktop.sh" --size 1920x1080 --user "$user" --password-file "$work/pw"; }
cleanup() {
  "$glasshand" --session "$session" disconnect >/dev/null 2>&1 || true
  [[ -n "$changer" ]] && kill "$changer" 2>/dev/null || true
  [[ -n "$synthetic" ]] && kill "$synthetic" 2>/dev/null || true
  echo stop >&"${DESK[1]}" 2>/dev/null || true
  wait "$DESK_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
read -r -t 120 ready <&"${DESK[0]}" || { echo "the X desktop did not start" >&2; exit 1; }
port="$(python3 -c 'import json,sys;print(json.loads(sys.argv[1])["port"])' "$ready")"
display="$(python3 -c 'import json,sys;print(json.loads(sys.argv[1])["display"])' "$ready")"
export XDG_CONFIG_HOME="$work/config" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME" "$HOME"

# A screen that never rests: an xterm over (almost) the whole desktop scrolling a listing.
DISPLAY="$display" xterm -geometry 318x82+0+0 -e sh -c \
  'while :; do ls -l /usr/bin | head -90; sleep 0.02; done' >/dev/null 2>&1 &
changer=$!
sleep 1

stream_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
printf '%s\n' "$pass" | GLASSHAND_STREAM_FPS="$fps" "$glasshand" --session "$session" --stream-port "$stream_port" \
  connect --host 127.0.0.1 --port "$port" -u "$user" --password-stdin --width 1920 --height 1080 >/dev/null
daemon_pid="$(cat "/tmp/glasshand/$session/pid")"
# The viewer's name is LABEL.localhost (viewers.mjs resolves it to the loopback, as browsers do). A
# build from before the host label has "PORT TOKEN" in its file and answers on 127.0.0.1; one from
# before the access token has no file (and takes any query).
token=""
host="127.0.0.1"
if [[ -f "/tmp/glasshand/$session/viewer-token" ]]; then
  read -r _ first second <"/tmp/glasshand/$session/viewer-token"
  if [[ -n "$second" ]]; then host="$first.localhost" token="$second"; else token="$first"; fi
fi
sleep 2  # the first full frames

url="ws://$host:$stream_port/?token=$token"
one="$(node --experimental-websocket "$here/viewers.mjs" "$url" 1 "$seconds" "$daemon_pid")"
four="$(node --experimental-websocket "$here/viewers.mjs" "$url" 4 "$seconds" "$daemon_pid")"
quiet="$(node --experimental-websocket "$here/viewers.mjs" "$url" 16 "$seconds" "$daemon_pid")"

DISPLAY="$display" import -window root -depth 8 "rgb:$work/screen.rgb"
cc -O2 -o "$work/jpeg_encode" "$here/jpeg_encode.c" -lturbojpeg
floor="$("$work/jpeg_encode" "$work/screen.rgb" 1920 1080 20)"
"$glasshand" --session "$session" disconnect >/dev/null 2>&1 || true

source_exe="$(find "$build" -name viewer_synthetic_source -type f -perm -u+x | head -1)"
syn_one='{}'
syn_four='{}'
if [[ -n "$source_exe" ]]; then
  "$source_exe" "$fps" "$work/screen.rgb" >"$work/synthetic.port" &
  synthetic=$!
  for _ in $(seq 1 300); do [[ -s "$work/synthetic.port" ]] && break; sleep 0.1; done
  read -r syn_port syn_label syn_token <"$work/synthetic.port"
  syn_url="ws://$syn_label.localhost:$syn_port/?token=$syn_token"
  [[ -n "$syn_token" ]] || syn_url="ws://127.0.0.1:$syn_port/?token=$syn_label"  # a build without the label
  syn_one="$(node --experimental-websocket "$here/viewers.mjs" "$syn_url" 1 "$seconds" "$synthetic")"
  syn_four="$(node --experimental-websocket "$here/viewers.mjs" "$syn_url" 4 "$seconds" "$synthetic")"
fi

python3 - "$fps" "$one" "$four" "$floor" "$syn_one" "$syn_four" "$quiet" <<'PY'
import json, sys
fps = int(sys.argv[1])
floor_ms = float(sys.argv[4].split()[0])
print(f"1920x1080, screen always changing, frame rate {fps}/s (load average {open('/proc/loadavg').read().split()[0]})")
print(f"floor: plain libturbojpeg encode of the screen (q80): {sys.argv[4]}")
rows = [("daemon over RDP (shadow server)", json.loads(sys.argv[2])), ("daemon over RDP (shadow server)", json.loads(sys.argv[3])),
        ("viewer, synthetic source", json.loads(sys.argv[5])), ("viewer, synthetic source", json.loads(sys.argv[6]))]
for name, r in rows:
    if not r:
        continue
    per = r["daemon_cpu_ms_per_frame"]
    ratio = f"{per / floor_ms:.2f}x the floor" if per else "n/a"
    print(f"{name}, {r['viewers']} viewer(s): fps per viewer {r['fps']} (target {fps}), frame ~{r['mean_frame_kib']} KiB, "
          f"CPU {per} ms/frame ({ratio}), {r['daemon_cpu_percent']}% of a core")
q = json.loads(sys.argv[7])
frame_kib = 1920 * 1080 * 4 / 1024
per_viewer = (q["daemon_rss_after_kib"] - q["daemon_rss_before_kib"]) / q["viewers"]
print(f"daemon memory with {q['viewers']} quiet viewers: {q['daemon_rss_before_kib'] // 1024} MiB before, "
      f"{q['daemon_rss_after_kib'] // 1024} MiB after: {per_viewer:.0f} KiB per viewer "
      f"({per_viewer / frame_kib:.3f} of one RGBA frame of {frame_kib:.0f} KiB); fps per viewer {min(q['fps'])}..{max(q['fps'])}")
PY
