#!/usr/bin/env bash
# The main job, end to end on this machine: installs the dependencies, builds glasshand, starts a
# local X desktop shared over RDP (Xvfb + FreeRDP's shadow server, NLA, 127.0.0.1 only), then
# drives it with glasshand and shows what each step did: connect with a mapped folder, find the
# terminal's text by OCR, click it, press keys that the terminal reads back, list the mapped drive,
# take a screenshot of the result, disconnect.
#
# Usage: bash scripts/run.sh [--no-build] [SCREENSHOT.png]
#
#   --no-build   use the glasshand already built in $GLASSHAND_BUILD_DIR (default: build/) and skip
#                installing packages and building
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${GLASSHAND_BUILD_DIR:-$root/build}"
do_build=1
if [[ "${1:-}" == --no-build ]]; then
  do_build=0
  shift
fi
out="${1:-$PWD/glasshand-demo.png}"
[[ "$out" == /* ]] || out="$PWD/$out"

if ((do_build)); then
  bash "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target glasshand glasshand_models
fi
gh="$build/glasshand/glasshand"
[[ -x "$gh" ]] || { echo "run: $gh is not built (run without --no-build)" >&2; exit 1; }

started=$(date +%s%N)
work="$(mktemp -d "${TMPDIR:-/tmp}/glasshand-demo.XXXXXX")"
session="demo-$$-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
user=demo
password="demo-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s' "$password" >"$work/password"
chmod 600 "$work/password"
# The terminal on the desktop shows this line; glasshand finds it by OCR and clicks it.
terminal_text="glasshand demo: click here, then type"
# The keys pressed into the terminal, one key name each (the shadow server takes scancodes only).
keys=(h e l l o space f r o m space g l a s s h a n d enter)
# A folder the session maps as a drive.
mkdir -p "$work/shared"

# The desktop keeps running while its standard input stays open.
coproc DESKTOP {
  exec bash "$root/tests/peers/shadow-desktop.sh" --security nla --user "$user" --password-file "$work/password" \
    --terminal-text "$terminal_text" --typed-file "$work/typed.txt" 2>"$work/desktop.err"
}

# Ends the session's daemon if it is still there after `disconnect` (a connect that failed half way).
stop_daemon() {
  local pid
  pid="$(cat "/tmp/glasshand/$session/pid" 2>/dev/null)" || return 0
  [[ "$pid" =~ ^[0-9]+$ ]] || return 0
  # Only the process that is this session's daemon.
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "--session $session session daemon" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  "$gh" --session "$session" --timeout 10000 disconnect >/dev/null 2>&1 || true
  stop_daemon
  if [[ -n "${DESKTOP_PID:-}" ]]; then
    echo stop 1>&"${DESKTOP[1]}" 2>/dev/null || true
    wait "$DESKTOP_PID" 2>/dev/null || true
  fi
  if ((status != 0)) && [[ -s "$work/desktop.err" ]]; then cat "$work/desktop.err" >&2; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
  echo "run: $*" >&2
  exit 1
}

# Prints a command's output indented under the step that ran it.
indent() { sed 's/^./    &/'; }

read -r -t 60 ready <&"${DESKTOP[0]}" || fail "the X desktop did not start"
[[ "$ready" =~ \"port\":([0-9]+) ]] || fail "the X desktop did not start: $ready"
port="${BASH_REMATCH[1]}"
echo "run: X desktop (a terminal and a window with known text) over RDP on 127.0.0.1:$port"

# A private configuration directory: the pinned certificate of this throw-away server stays here.
export XDG_CONFIG_HOME="$work/config" HOME="$work/home"
mkdir -p "$XDG_CONFIG_HOME" "$HOME"
# No viewer port or session name from the caller's environment.
unset GLASSHAND_STREAM_PORT GLASSHAND_SESSION

echo "run: glasshand connect (session $session, folder $work/shared mapped as drive \"demo\")"
"$gh" --session "$session" connect --host 127.0.0.1 --port "$port" -u "$user" --password-stdin \
  --width 1024 --height 768 --drive "$work/shared:demo" <"$work/password" | indent

# The first full frame arrives about a second after the connect: look again until the text shows.
echo "run: glasshand locate \"click here\""
found=""
for _ in $(seq 1 20); do
  found="$("$gh" --session "$session" --timeout 120000 locate "click here")" || fail "locate failed: $found"
  [[ "$found" == Found* ]] && break
  sleep 0.5
done
printf '%s\n' "$found" | indent
[[ "$found" == Found* ]] || fail "the terminal's text was not found on the screen"
x="" y=""
read -r x y < <(sed -n 's/.*center: (\([0-9]*\), \([0-9]*\)).*/\1 \2/p' <<<"$found" | head -n 1) || true
[[ -n "$x" && -n "$y" ]] || fail "no position in the locate answer"

# The shadow server moves the X pointer on move events only; focus follows the pointer there.
echo "run: glasshand mouse move/click $x $y (the match's centre)"
"$gh" --session "$session" mouse move "$x" "$y" | indent
"$gh" --session "$session" mouse click "$x" "$y" | indent

echo "run: glasshand keyboard press ${keys[*]}"
for key in "${keys[@]}"; do
  "$gh" --session "$session" keyboard press "$key" >/dev/null || fail "keyboard press $key failed"
done
# The terminal's reader gets the whole line on Return (a busy machine may take a while).
for _ in $(seq 1 200); do
  [[ -s "$work/typed.txt" ]] && break
  sleep 0.1
done
read_back="$(cat "$work/typed.txt")"
[[ -n "$read_back" ]] || fail "the terminal read nothing"
echo "    the terminal read back: $read_back"

echo "run: glasshand drive list"
"$gh" --session "$session" drive list | indent
printf '%s\n' '    (a Windows server shows it as \\TSCLIENT\demo; the local X desktop opens no drives)'

echo "run: glasshand screenshot (after the input)"
"$gh" --session "$session" screenshot --output "$out" | indent

echo "run: glasshand disconnect"
"$gh" --session "$session" disconnect | indent

echo "run: done in $(( ($(date +%s%N) - started) / 1000000 )) ms; screenshot saved to $out"
