#!/usr/bin/env bash
# Starts a throw-away X desktop (Xvfb + an xterm running cat) and FreeRDP's
# shadow server on a free loopback port, with NLA against a SAM file.
#
#   shadow_desktop.sh WORKDIR USER PASS
#
# Prints "DISPLAY=:N", "PORT=P", "XTERM_PID=..", "SHADOW_PID=..", "XVFB_PID=.."
# lines on stdout once everything is up, then "READY". The caller stops the
# processes by their pids (they all run in the background).
set -euo pipefail
work="$1"; user="$2"; pass="$3"
mkdir -p "$work"

# Xvfb picks its own display number and writes it to the given descriptor.
Xvfb -displayfd 1 -nolisten tcp -screen 0 1024x768x24 >"$work/displayfd" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 200); do
  [[ -s "$work/displayfd" ]] && break
  sleep 0.05
done
disp="$(head -n1 "$work/displayfd" | tr -d '[:space:]')"
[[ -n "$disp" ]] || { echo "Xvfb did not report a display" >&2; kill "$xvfb_pid"; exit 1; }
export DISPLAY=":$disp"
for _ in $(seq 1 200); do
  [[ -S "/tmp/.X11-unix/X$disp" ]] && break
  sleep 0.05
done

: >"$work/typed.txt"
xterm -geometry 80x10+0+0 -e sh -c "exec cat >>\"$work/typed.txt\"" >"$work/xterm.log" 2>&1 &
xterm_pid=$!

port="$(python3 - <<'PY'
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
PY
)"
winpr-hash -u "$user" -p "$pass" -f sam >"$work/sam"
mkdir -p "$work/home"
HOME="$work/home" freerdp-shadow-cli /bind-address:127.0.0.1 "/port:$port" \
  /sec:nla "/sam-file:$work/sam" >"$work/shadow.log" 2>&1 &
shadow_pid=$!

# Wait for the listener.
python3 - "$port" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
for _ in range(400):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit(1)
PY
# Wait for the xterm window to be mapped.
for _ in $(seq 1 200); do
  xdotool search --pid "$xterm_pid" >/dev/null 2>&1 && break
  sleep 0.05
done

echo "DISPLAY=:$disp"
echo "PORT=$port"
echo "XVFB_PID=$xvfb_pid"
echo "XTERM_PID=$xterm_pid"
echo "SHADOW_PID=$shadow_pid"
echo "READY"
