#!/usr/bin/env bash
# Benchmarks of the multitasking resident system:
#   bench/kernel.sh [build-dir]      (default: build)
# - task switch: `run fixtures/pingpong N` bounces one packet between two
#   tasks N times (2 N switches, each with a kernel request on either side);
#   the wall time of N = 0 is subtracted; best of 5 runs.
# - VM instructions per switch: the same under -slow with the execution
#   tally on (fixtures/tally), N = 10000 against N = 0.
# - keystroke to echo: keys typed on a pseudo-terminal, one at a time, the
#   time until the echo is back (median and 99th percentile of 1000 keys).
# - idle: host processor time of a system at its prompt over 5 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
B=$(cd "${1:-build}" && pwd)
python3 - "$B" <<'PY'
import os, sys, time, subprocess, select, statistics
B = sys.argv[1]
env = {"VELPATH": f"{B}:{B}/tests/kernel:{B}/tests/resident"}
exe = f"{B}/velmor"

def wall(n):
    best = None
    for _ in range(5):
        t = time.perf_counter()
        out = subprocess.run([exe, "-c", "run", "fixtures/pingpong", str(n)], env=env,
                             capture_output=True, text=True, stdin=subprocess.DEVNULL).stdout
        d = time.perf_counter() - t
        assert "pingpong done" in out, out
        best = d if best is None or d < best else best
    return best

n = 200000
t0, t1 = wall(0), wall(n)
print(f"task switch: {(t1 - t0) / (2 * n) * 1e9:.0f} ns per switch (pingpong {n}: {t1:.3f} s, empty: {t0:.3f} s)")

def count(n):
    text = f"run fixtures/tally on\nrun fixtures/pingpong {n}\nrun fixtures/tally sum\n"
    out = subprocess.run([exe, "-slow"], env=env, input=text, capture_output=True, text=True).stdout
    return int(out.split("instructions: ")[1].split()[0])

n = 10000
c0, c1 = count(0), count(n)
print(f"task switch: {(c1 - c0) / (2 * n):.0f} VM instructions per switch (tally under -slow)")

def tty():
    m, s = os.openpty()
    p = subprocess.Popen([exe], env=env, stdin=s, stdout=s, stderr=s, start_new_session=True)
    os.close(s)
    return m, p

def read_until(m, text, buf=b""):
    while text not in buf:
        r, _, _ = select.select([m], [], [], 10)
        if not r:
            raise SystemExit("no answer")
        buf += os.read(m, 4096)
    return buf

m, p = tty()
read_until(m, b"> ")
lat = []
for i in range(1000):
    key, echo = (b"x", b"x") if i % 2 == 0 else (b"\x7f", b"\x08 \x08")
    t = time.perf_counter()
    os.write(m, key)
    read_until(m, echo)
    lat.append(time.perf_counter() - t)
lat.sort()
print(f"keystroke to echo: median {statistics.median(lat) * 1e6:.0f} us, 99th percentile {lat[989] * 1e6:.0f} us (1000 keys)")

def cpu(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
c0 = cpu(p.pid)
time.sleep(5)
c1 = cpu(p.pid)
print(f"idle: {(c1 - c0) * 1000:.0f} ms of host processor time in 5 s ({(c1 - c0) / 5 * 100:.2f} % of one core)")
os.write(m, b"quit\r")
p.wait(10)
PY
