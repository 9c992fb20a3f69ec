#!/usr/bin/env bash
# Benchmark of the RDP session (not a test): against FreeRDP's shadow server on
# an Xvfb desktop (NLA), measures
#   - connect-to-first-frame: `glasshand connect` until a screenshot shows a non-black desktop,
#   - `glasshand screenshot` wall time (PNG and JPEG),
# side by side with `xfreerdp +auth-only` (connection and logon only) and with a
# plain libpng encode of the same frame.
#
#   bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build="${1:?usage: bench.sh BUILD_DIR [RUNS]}"
runs="${2:-5}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
glasshand="$build/glasshand/glasshand"
[[ -x "$glasshand" ]] || { echo "no $glasshand (build the glasshand target)" >&2; exit 2; }

work="$(mktemp -d /tmp/glasshand-rdp-bench-XXXXXX)"
user=bench
pass="bench-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s' "$pass" >"$work/pw"
chmod 600 "$work/pw"

# The shared X desktop over RDP; it runs while its standard input stays open.
coproc DESK { exec bash "$here/../../../tests/peers/shadow-desktop.sh" --user "$user" --password-file "$work/pw"; }
cleanup() {
  "$glasshand" --session rdp-bench disconnect >/dev/null 2>&1 || true
  echo stop >&"${DESK[1]}" 2>/dev/null || true
  wait "$DESK_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
read -r -t 120 ready <&"${DESK[0]}" || { echo "the X desktop did not start" >&2; exit 1; }
port="$(python3 -c 'import json,sys;print(json.loads(sys.argv[1])["port"])' "$ready")"
display="$(python3 -c 'import json,sys;print(json.loads(sys.argv[1])["display"])' "$ready")"
export XDG_CONFIG_HOME="$work/config"

ms() { echo $(( $(date +%s%N) / 1000000 )); }
mean() { awk '{s += $1} END {if (NR) printf "%.0f", s / NR; else print "n/a"}'; }

nonblack() { [[ "$(convert "$1" -format '%[fx:maxima]' info: 2>/dev/null)" != "0" ]]; }

: >"$work/connect.txt"
: >"$work/firstframe.txt"
for _ in $(seq 1 "$runs"); do
  t0=$(ms)
  printf '%s\n' "$pass" | "$glasshand" --session rdp-bench connect --host 127.0.0.1 --port "$port" \
    -u "$user" --password-stdin --width 1024 --height 768 >/dev/null
  t1=$(ms)
  while true; do
    "$glasshand" --session rdp-bench screenshot --output "$work/first.png" >/dev/null
    nonblack "$work/first.png" && break
    (( $(ms) - t0 < 30000 )) || { echo "no frame within 30 s" >&2; exit 1; }
  done
  t2=$(ms)
  echo $((t1 - t0)) >>"$work/connect.txt"
  echo $((t2 - t0)) >>"$work/firstframe.txt"
  "$glasshand" --session rdp-bench disconnect >/dev/null
done

: >"$work/authonly.txt"
if command -v xfreerdp >/dev/null; then
  for _ in $(seq 1 "$runs"); do
    t0=$(ms)
    DISPLAY="$display" xfreerdp "/v:127.0.0.1:$port" "/u:$user" "/p:$pass" /cert:ignore +auth-only \
      >/dev/null 2>&1 || true
    echo $(( $(ms) - t0 )) >>"$work/authonly.txt"
  done
fi

printf '%s\n' "$pass" | "$glasshand" --session rdp-bench connect --host 127.0.0.1 --port "$port" \
  -u "$user" --password-stdin --width 1024 --height 768 >/dev/null
sleep 2
: >"$work/png.txt"
: >"$work/jpeg.txt"
for _ in $(seq 1 "$runs"); do
  t0=$(ms); "$glasshand" --session rdp-bench screenshot --output "$work/shot.png" >/dev/null; echo $(( $(ms) - t0 )) >>"$work/png.txt"
  t0=$(ms); "$glasshand" --session rdp-bench screenshot --format jpeg --output "$work/shot.jpg" >/dev/null; echo $(( $(ms) - t0 )) >>"$work/jpeg.txt"
done
"$glasshand" --session rdp-bench disconnect >/dev/null

cc -O2 -o "$work/png_encode" "$here/png_encode.c" -lpng
libpng="$("$work/png_encode" "$work/shot.png" "$runs")"

echo "runs: $runs (1024x768 shadow desktop, NLA, loopback)"
echo "glasshand connect (reply):           $(mean <"$work/connect.txt") ms"
echo "glasshand connect to first frame:    $(mean <"$work/firstframe.txt") ms"
echo "xfreerdp +auth-only:                 $(mean <"$work/authonly.txt") ms"
echo "glasshand screenshot png (wall):     $(mean <"$work/png.txt") ms"
echo "glasshand screenshot jpeg (wall):    $(mean <"$work/jpeg.txt") ms"
echo "plain libpng encode of the frame:    $libpng"
