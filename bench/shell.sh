#!/usr/bin/env bash
# Consoles over TCP: commands per second answered over 32 TCP consoles at
# once (each sends "echo x" and waits for its answer, over and over), bytes
# per second through one TCP console (lines of 200 characters echoed by the
# shell) against the echo example, and the time from a key to the shell's
# answer over TCP (an empty line to its prompt), median and 99th percentile
# over 1,000 keys.
#   bench/shell.sh [build-dir]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
B=$(cd "${1:-build}" && pwd)
PORT=$((20000 + RANDOM % 20000))
EPORT=$((PORT + 1))
FIFO=$(mktemp -u)
mkfifo "$FIFO"
(cd "$B" && exec ./velmor -- listen $PORT 32 <"$FIFO" >/dev/null) &
VPID=$!
exec 3>"$FIFO"
trap 'echo quit >&3; exec 3>&-; wait $VPID 2>/dev/null; rm -f "$FIFO"' EXIT
python3 - "$PORT" "$EPORT" <<'PY'
import socket, sys, threading, time
port, eport = int(sys.argv[1]), int(sys.argv[2])

def conn(p):
    for _ in range(200):
        try:
            s = socket.create_connection(("127.0.0.1", p)); break
        except OSError:
            time.sleep(0.05)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s

def until(s, buf, text):
    while text not in buf:
        d = s.recv(65536)
        if not d: raise SystemExit("connection ended")
        buf += d
    return buf[buf.index(text) + len(text):]

# Commands per second over 32 consoles.
cs = [conn(port) for _ in range(32)]
for s in cs: until(s, b"", b"commands.\n> ")
count = [0] * 32
stop = time.time() + 5
def worker(i):
    s, rest = cs[i], b""
    while time.time() < stop:
        s.sendall(b"echo x\n")
        rest = until(s, rest, b"x\n> ")
        count[i] += 1
ts = [threading.Thread(target=worker, args=(i,)) for i in range(32)]
t0 = time.time()
for t in ts: t.start()
for t in ts: t.join()
el = time.time() - t0
print(f"commands per second over 32 consoles: {sum(count) / el:.0f}")
for s in cs[1:]: s.sendall(b"quit\n")

# Bytes per second through one console, and through the echo example.
s = cs[0]
line = b"echo " + b"y" * 200 + b"\n"
n, t0, rest = 0, time.time(), b""
while time.time() - t0 < 3:
    s.sendall(line)
    rest = until(s, rest, b"y" * 200 + b"\n> ")
    n += 201
print(f"bytes per second through one TCP console: {n / (time.time() - t0):.0f}")
s.sendall(b"run examples/echo %d &\n" % eport)
e = conn(eport)
e.settimeout(5)
time.sleep(0.3)
chunk = b"z" * 200 + b"\n"
n, t0 = 0, time.time()
while time.time() - t0 < 3:
    e.sendall(chunk)
    got = 0
    while got < len(chunk):
        d = e.recv(65536)
        if not d: raise SystemExit("echo ended")
        got += len(d)
    n += len(chunk)
print(f"bytes per second through the echo example: {n / (time.time() - t0):.0f}")
e.close()

# A key to the shell's answer.
lat, rest = [], b""
for _ in range(1000):
    t = time.perf_counter()
    s.sendall(b"\n")
    rest = until(s, rest, b"> ")
    lat.append((time.perf_counter() - t) * 1e6)
lat.sort()
print(f"key to answer over TCP: median {lat[500]:.0f} us, 99th percentile {lat[990]:.0f} us")
s.sendall(b"quit\n")
PY
