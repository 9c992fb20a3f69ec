#!/usr/bin/env bash
# Benchmark of drive redirection (not a test). Reads and writes a file of SIZE_MB (default 200)
#   core:   through the backend's request core (rdpdr_bench_core), in 64 KiB and 1 MiB requests;
#   server: (with --server) through the project's test RDP server: `glasshand connect --drive`,
#           then the server's read and write requests on the mapped drive; with --server-client
#           the same through the drive test client (FreeRDP's rdpdr channel and the device adapter,
#           without the daemon);
# each side by side with a floor measured in the same run: `cat FILE >/dev/null` for reading and
# `dd … conv=fsync` for writing the same number of bytes. Prints MB/s (10^6 bytes) and ratios.
#
#   bench.sh BUILD_DIR [--server|--server-client] [SIZE_MB]
set -euo pipefail
build="${1:?usage: bench.sh BUILD_DIR [--server|--server-client] [SIZE_MB]}"
shift
server=""
if [[ "${1:-}" == "--server" || "${1:-}" == "--server-client" ]]; then server="$1"; shift; fi
size_mb="${1:-200}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
core="$build/glasshand-daemon/rdpdr/bench/rdpdr_bench_core"
[[ -x "$core" ]] || { echo "no $core (build the rdpdr_bench_core target)" >&2; exit 2; }

work="$(mktemp -d /tmp/glasshand-drive-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
file="$work/big.bin"
head -c "$((size_mb * 1000000))" /dev/urandom >"$file"
bytes="$(stat -c %s "$file")"
cat "$file" >/dev/null  # warm the page cache: every reader below starts from the same state

now() { date +%s.%N; }
mbps() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f\n", b / s / 1e6 }'; }
best() { sort -g | tail -1; }

floor_read() {
  local t0 t1
  t0="$(now)"; cat "$file" >/dev/null; t1="$(now)"
  mbps "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
}
floor_write() {
  local t0 t1
  t0="$(now)"
  dd if=/dev/zero of="$work/floor.out" bs=65536 count="$((bytes / 65536))" conv=fsync status=none
  t1="$(now)"
  rm -f "$work/floor.out"
  mbps "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
}

read_floor="$(for _ in 1 2 3; do floor_read; done | best)"
write_floor="$(for _ in 1 2 3; do floor_write; done | best)"
echo "file: $bytes bytes"
echo "floor: cat read ${read_floor} MB/s, dd conv=fsync write ${write_floor} MB/s"

for chunk in 65536 1048576; do
  reads=(); writes=()
  for _ in 1 2 3; do
    line="$("$core" "$file" core.out "$chunk")"
    reads+=("$(sed -E 's/.*read_mbps=([0-9.]+).*/\1/' <<<"$line")")
    writes+=("$(sed -E 's/.*write_mbps=([0-9.]+).*/\1/' <<<"$line")")
    rm -f "$work/core.out"
  done
  r="$(printf '%s\n' "${reads[@]}" | best)"
  w="$(printf '%s\n' "${writes[@]}" | best)"
  awk -v c="$chunk" -v r="$r" -v w="$w" -v fr="$read_floor" -v fw="$write_floor" 'BEGIN {
    printf "core, %7d-byte requests: read %s MB/s (%.2f x cat), write %s MB/s (%.2f x dd)\n", c, r, r / fr, w, w / fw }'
done

[[ -n "$server" ]] || exit 0

# ---- Through the test RDP server ------------------------------------------------------------
if [[ "$server" == --server ]]; then
  client="$build/glasshand/glasshand"
else
  client="$build/glasshand-daemon/rdpdr/tests/glasshand-test-drive-client"
fi
test_server="$build/tests/peers/glasshand-test-rdp-server"
[[ -x "$client" && -x "$test_server" ]] || { echo "server: needs $client and $test_server" >&2; exit 2; }
python3 - "$server" "$client" "$test_server" "$here/../../../tests/peers/tests" "$work" "$file" "$read_floor" "$write_floor" <<'PY'
import json, os, signal, subprocess, sys, time
mode, client, server_bin, peerlib_dir, work, path, read_floor, write_floor = sys.argv[1:9]
sys.path.insert(0, peerlib_dir)
import peerlib as P

size = os.path.getsize(path)
chunk = 65536
window = 16  # requests in flight
cert, key, sam = P.make_credentials(work)
srv = P.TestServer(server_bin, cert, key, sam, "--security", "tls")
env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"), HOME=work)
session = ["--session", f"drive-bench-{os.getpid()}"]
drive_client = None
try:
    if mode == "--server":
        proc = subprocess.run([client, *session, "connect", "--host", "127.0.0.1", "--port", str(srv.port),
                               "--username", P.USER, "--password-stdin", "--width", "800", "--height", "600",
                               "--drive", os.path.dirname(path) + ":bench"],
                              input=P.PASSWORD + "\n", text=True, capture_output=True, env=env, timeout=60)
        if proc.returncode != 0:
            sys.exit("server: connect failed: " + proc.stderr.strip())
    else:
        drive_client = subprocess.Popen([client, str(srv.port), P.USER, os.path.dirname(path), "bench"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        drive_client.stdin.write(P.PASSWORD + "\n")
        drive_client.stdin.flush()
        if '"ready"' not in drive_client.stdout.readline():
            sys.exit("server: the drive client did not connect")
    try:
        ev = srv.wait_for(lambda e: e.get("event") == "rdpdr" and e.get("what") == "device_announce"
                          and e.get("devices"), timeout=30, what="a drive announce")
    except TimeoutError:
        sys.exit("server: the client announced no drive (is drive redirection wired into connect?)")
    device = ev["devices"][0]["device_id"]

    def reply(completion):
        return srv.wait_for(lambda e: e.get("event") == "rdpdr_reply" and e.get("completion_id") == completion,
                            timeout=60, what="drive reply")

    def irp(cmd, **args):
        return srv.command(cmd, device_id=device, **args)["completion_id"]

    payload = bytes(range(256)) * (chunk // 256)

    def transfer(kind, file_id):
        """Moves the whole file in `chunk`-byte requests; keeps the first and last reads to check."""
        done, offset, pending, kept = 0, 0, [], {}
        payload_hex = payload.hex()
        t0 = time.monotonic()
        while offset < size or pending:
            while offset < size and len(pending) < window:
                n = min(chunk, size - offset)
                if kind == "read":
                    pending.append((irp("rdpdr_read", file_id=file_id, length=n, offset=offset), offset, n))
                else:
                    pending.append((irp("rdpdr_write", file_id=file_id, offset=offset, data_hex=payload_hex[:2 * n]),
                                    offset, n))
                offset += n
            completion, at, n = pending.pop(0)
            r = reply(completion)
            if r["status_code"] != 0 or r["length"] != n:
                sys.exit(f"server: {kind} at {at} answered {r['status']} with {r['length']} of {n} bytes")
            if kind == "read" and (at == 0 or at + n == size):
                kept[at] = r["data_hex"]
            done += n
        elapsed = time.monotonic() - t0
        with open(path, "rb") as f:
            for at, data in kept.items():
                f.seek(at)
                if bytes.fromhex(data) != f.read(len(data) // 2):
                    sys.exit(f"server: the bytes read at {at} differ from the file")
        return done / elapsed / 1e6

    name = "\\" + os.path.basename(path)
    r = reply(irp("rdpdr_create", path=name, disposition=1, desired_access=0x120089))
    read_mbps = transfer("read", r["file_id"])
    reply(irp("rdpdr_close", file_id=r["file_id"]))
    r = reply(irp("rdpdr_create", path="\\server.out", disposition=5))
    write_mbps = transfer("write", r["file_id"])
    reply(irp("rdpdr_close", file_id=r["file_id"]))
    written = os.path.join(os.path.dirname(path), "server.out")
    with open(written, "rb") as f:
        if os.path.getsize(written) != size or f.read(len(payload)) != payload[:size]:
            sys.exit("server: the written file is not what was sent")
    print(f"server ({'glasshand' if mode == '--server' else 'drive client'}), {chunk}-byte requests ({window} in flight): read {read_mbps:.1f} MB/s "
          f"({read_mbps / float(read_floor):.3f} x cat), write {write_mbps:.1f} MB/s "
          f"({write_mbps / float(write_floor):.3f} x dd)")
    print("  (the test server carries every byte as hex inside JSON lines, decoded by this script: that path, "
          "not the drive, caps these figures)")
finally:
    if drive_client is not None:
        drive_client.stdin.close()
        drive_client.wait(timeout=30)
    else:
        subprocess.run([client, *session, "disconnect"], capture_output=True, env=env, timeout=30)
        # `disconnect` ends the daemon too; should it still run, end it.
        try:
            with open(os.path.join("/tmp/glasshand", session[1], "pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
    srv.stop()
PY
