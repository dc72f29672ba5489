#!/usr/bin/env bash
# The console at work, medians, each figure beside its baseline in the same
# run: start-up (-c quit), a program launch and a -c line of 205 characters
# (each minus quit), program output (type of a 100 KB file) to a pipe
# against cat, the same through a TCP console against a plain TCP copy, ten
# echo lines piped in, 1 MB of piped input read with rdch (examples/vel/count)
# against cat, and a keystroke until its echo over a pseudo-terminal.
#   bench/console.sh [build-dir] [other-build-dir]
# With a second build folder (say the build of an earlier commit) every
# figure is given for both.
set -euo pipefail
cd "$(dirname "$0")/.."
dirs=()
for d in "${1:-build}" ${2:+"$2"}; do dirs+=("$(cd "$d" && pwd)"); done
exec python3 - "${dirs[@]}" <<'PY'
import os, pty, select, socket, statistics, subprocess, sys, tempfile, time

T = tempfile.mkdtemp()
big = os.path.join(T, "big.txt")
with open(big, "w") as f:
    for i in range(1000):
        f.write(("line %04d " % i) + "x" * 89 + "\n")   # 100 bytes a line, 100 KB
size = os.path.getsize(big)

def run(d, args, stdin=None, n=11):
    ts = []
    for _ in range(n):
        t0 = time.perf_counter()
        subprocess.run([os.path.join(d, "velmor")] + args, cwd=d, stdin=stdin or subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=False)
        ts.append(time.perf_counter() - t0)
    return statistics.median(ts)

def ms(x): return "%.1f ms" % (x * 1000)

def pipe_rate(cmd, cwd, n=3):
    rates = []
    for _ in range(n):
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        got = 0
        while True:
            b = p.stdout.read(65536)
            if not b: break
            got += len(b)
        p.wait()
        rates.append(got / (time.perf_counter() - t0))
    return statistics.median(rates)

port_next = 20000 + os.getpid() % 20000

def tcp_rate(d):
    global port_next
    port_next += 1
    port = port_next
    fifo = os.path.join(T, "in%d" % port)
    os.mkfifo(fifo)
    kfd = os.open(fifo, os.O_RDWR)
    v = subprocess.Popen([os.path.join(d, "velmor"), "--", "listen", str(port), "1"], cwd=d,
                         stdin=kfd, stdout=subprocess.DEVNULL)
    for _ in range(200):
        try:
            s = socket.create_connection(("127.0.0.1", port)); break
        except OSError: time.sleep(0.05)
    buf = b""
    while b"> " not in buf: buf += s.recv(65536)
    t0 = time.perf_counter()
    s.sendall(b"type " + big.encode() + b"\n")
    got = 0
    buf = b""
    while got < size:
        b = s.recv(1 << 16)
        if not b: break
        got += len(b)
    el = time.perf_counter() - t0
    s.sendall(b"quit\n"); s.close()
    os.write(kfd, b"quit\n")
    v.wait(timeout=30)
    return got / el

def tcp_copy_rate(n=3):
    # The same bytes through a plain loopback TCP copy (the baseline).
    rates = []
    data = open(big, "rb").read()
    for _ in range(n):
        srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
        c = socket.create_connection(srv.getsockname()); a, _ = srv.accept()
        t0 = time.perf_counter()
        a.sendall(data); a.close()
        got = 0
        while True:
            b = c.recv(1 << 16)
            if not b: break
            got += len(b)
        rates.append(got / (time.perf_counter() - t0))
        c.close(); srv.close()
    return statistics.median(rates)

inmb = os.path.join(T, "in.bin")
with open(inmb, "wb") as f: f.write((b"x" * 99 + b"\n") * 10486)   # 1 MB of text lines

def input_rate(d, n=3):
    rates = []
    for _ in range(n):
        t0 = time.perf_counter()
        try:
            subprocess.run([os.path.join(d, "velmor"), "--", "run", "examples/vel/count"], cwd=d,
                           stdin=open(inmb, "rb"), stdout=subprocess.DEVNULL, check=False, timeout=60)
        except subprocess.TimeoutExpired:
            return None   # slower than 1 MB a minute
        rates.append(os.path.getsize(inmb) / (time.perf_counter() - t0))
    return statistics.median(rates)

def fmt_rate(x): return "< 0.017 MB/s" if x is None else "%.3f MB/s" % (x / 1e6)

def echo_latency(d, n=30):
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(d)
        os.execv(os.path.join(d, "velmor"), ["velmor", "--"])
    def until(text, limit=20):
        buf, end = b"", time.time() + limit
        while text not in buf and time.time() < end:
            r, _, _ = select.select([fd], [], [], 0.5)
            if r:
                try: b = os.read(fd, 65536)
                except OSError: break
                if not b: break
                buf += b
        return buf
    until(b"> ")
    ts = []
    for i in range(n):
        c = b"abcdefghij"[i % 10:i % 10 + 1]
        t0 = time.perf_counter()
        os.write(fd, c)
        until(c)
        ts.append(time.perf_counter() - t0)
    os.write(fd, b"\x15quit\r")
    until(b"zzz", 2)
    os.waitpid(pid, 0)
    return statistics.median(ts)

line205 = ["echo", "y" * 200]
echo10 = os.path.join(T, "echo10")
with open(echo10, "w") as f: f.write("echo hi\n" * 10 + "quit\n")
base_cat = pipe_rate(["cat", big], T)
base_tcp = tcp_copy_rate()
base_in = pipe_rate(["cat", inmb], T)
print("%-60s %s" % ("what", "  ".join("%-16s" % ("build %d" % (i + 1)) for i in range(len(sys.argv) - 1))))
rows = {}
for d in sys.argv[1:]:
    q = run(d, ["-c", "quit"])
    r = {}
    r["velmor -c quit"] = ms(q)
    r["launch (-c run examples/hello) minus quit"] = ms(run(d, ["-c", "run", "examples/hello"]) - q)
    r["205-character -c line minus quit"] = ms(run(d, ["-c"] + line205) - q)
    r["10 echo lines piped in"] = ms(run(d, ["--"], stdin=open(echo10), n=5))
    r["type 100 KB to a pipe (cat: %.0f MB/s)" % (base_cat / 1e6)] = "%.3f MB/s" % (pipe_rate([os.path.join(d, "velmor"), "-c", "type", big], d) / 1e6)
    r["type 100 KB through a TCP console (plain TCP copy: %.0f MB/s)" % (base_tcp / 1e6)] = "%.3f MB/s" % (tcp_rate(d) / 1e6)
    r["1 MB piped in, read with rdch (cat: %.0f MB/s)" % (base_in / 1e6)] = fmt_rate(input_rate(d))
    r["keystroke to echo over a pty"] = ms(echo_latency(d))
    rows[d] = r
for k in rows[sys.argv[1]]:
    print("%-60s %s" % (k, "  ".join("%-16s" % rows[d][k] for d in sys.argv[1:])))
PY
