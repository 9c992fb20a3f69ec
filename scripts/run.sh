#!/usr/bin/env bash
# The main job, end to end on this machine: installs the dependencies, builds glasshand, starts a
# local X desktop shared over RDP (Xvfb + FreeRDP's shadow server, NLA, 127.0.0.1 only), then
# drives it with glasshand: connect, screenshot, click, type, disconnect.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${GLASSHAND_BUILD_DIR:-$root/build}"
out="${1:-$PWD/glasshand-demo.png}"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target glasshand
gh="$build/glasshand/glasshand"

work="$(mktemp -d "${TMPDIR:-/tmp}/glasshand-demo.XXXXXX")"
session="demo-$$"
user=demo
password="demo-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s' "$password" >"$work/password"
chmod 600 "$work/password"

# The desktop keeps running while its standard input stays open.
coproc DESKTOP { exec bash "$root/tests/peers/shadow-desktop.sh" --security nla --user "$user" --password-file "$work/password"; }
cleanup() {
  "$gh" --session "$session" disconnect >/dev/null 2>&1 || true
  if [[ -n "${DESKTOP_PID:-}" ]]; then
    echo stop >&"${DESKTOP[1]}" 2>/dev/null || true
    wait "$DESKTOP_PID" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

read -r -t 60 ready <&"${DESKTOP[0]}" || { echo "run: the X desktop did not start" >&2; exit 1; }
port="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["port"])' "$ready")"
echo "run: X desktop over RDP on 127.0.0.1:$port"

# A private configuration directory: the pinned certificate of this throw-away server stays here.
export XDG_CONFIG_HOME="$work/config" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME" "$HOME"

"$gh" --session "$session" connect --host 127.0.0.1 --port "$port" -u "$user" --password-stdin \
  --width 1024 --height 768 <"$work/password"
sleep 1.5   # let the first full frame arrive
"$gh" --session "$session" screenshot --output "$out"
"$gh" --session "$session" mouse click 400 300
"$gh" --session "$session" keyboard type "hello from glasshand"
"$gh" --session "$session" disconnect
echo "run: screenshot saved to $out"
