#!/usr/bin/env python3
"""wendry-server under crowds of connections, on 127.0.0.1.

    bench/server/connections_bench.py [WENDRY_SERVER]

Prints, each from a fresh server:
  - the latency of a real request (p50, p99 of 200, each on a new connection) while 2,000 idle
    connections and 200 connections trickling their headers are open;
  - the latency of further requests on one kept-alive connection (p50, p99 of 200);
  - the latency of requests from 200 clients at once, each on its own kept-alive connection;
  - the server's CPU time to accept 250, 1,000 and 4,000 connections;
  - the server's resident memory with 4,000 connections open.
The binary defaults to build/src/server/wendry-server of this repository.
"""
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    HERE, "..", "..", "build", "src", "server", "wendry-server")
TICK = os.sysconf("SC_CLK_TCK")


class Server:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wendry-conn-bench-")
        data = os.path.join(self.dir, "data")
        self.out = open(os.path.join(self.dir, "out"), "w+")
        self.proc = subprocess.Popen(
            [SERVER, "serve", "--listen", "127.0.0.1:0", "--data", data],
            stdout=self.out, stderr=subprocess.STDOUT)
        marker = "listening on http://127.0.0.1:"
        for _ in range(400):
            self.out.seek(0)
            text = self.out.read()
            if marker in text:
                self.port = int(text.split(marker)[1].split(" ")[0])
                break
            time.sleep(0.05)
        else:
            raise SystemExit("server did not start: " + text)
        key = subprocess.run([SERVER, "user", "add", "--data", data, "bench"], check=True,
                             capture_output=True, text=True).stdout.strip().splitlines()[-1]
        self.request = ("GET /api/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: %s\r\n\r\n"
                        % key).encode()

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def rss_mib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port))

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def answer(sock):
    """Read one answer (headers and a Content-Length body) from sock."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        body += sock.recv(65536)
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(head.decode())


def percentiles(samples):
    samples = sorted(samples)
    return (statistics.median(samples) * 1000,
            samples[min(len(samples) - 1, int(len(samples) * 0.99))] * 1000)


def crowded():
    server = Server()
    idle = [server.connect() for _ in range(2000)]
    trickling = [server.connect() for _ in range(200)]
    for s in trickling:
        s.sendall(b"GET /api/projects HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    stop = threading.Event()

    def trickle():
        while not stop.is_set():
            for s in trickling:
                try:
                    s.send(b"X")
                except OSError:
                    pass
            time.sleep(0.1)

    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(1)
    samples = []
    for _ in range(200):
        start = time.monotonic()
        with server.connect() as s:
            s.sendall(server.request)
            answer(s)
        samples.append(time.monotonic() - start)
    stop.set()
    t.join()
    p50, p99 = percentiles(samples)
    print("request with 2000 idle + 200 trickling connections open: p50 %.1f ms, p99 %.1f ms"
          % (p50, p99))
    for s in idle + trickling:
        s.close()
    server.close()


def kept_alive():
    server = Server()
    samples = []
    with server.connect() as s:
        s.sendall(server.request)
        answer(s)
        for _ in range(200):
            start = time.monotonic()
            s.sendall(server.request)
            answer(s)
            samples.append(time.monotonic() - start)
    p50, p99 = percentiles(samples)
    print("further request on a kept-alive connection: p50 %.2f ms, p99 %.2f ms" % (p50, p99))
    server.close()


def many_kept_alive():
    server = Server()
    samples = []
    lock = threading.Lock()

    def client():
        mine = []
        with server.connect() as s:
            for _ in range(50):
                start = time.monotonic()
                s.sendall(server.request)
                answer(s)
                mine.append(time.monotonic() - start)
        with lock:
            samples.extend(mine)

    threads = [threading.Thread(target=client) for _ in range(200)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    p50, p99 = percentiles(samples)
    print("200 clients, 50 requests each on kept-alive connections: p50 %.1f ms, p99 %.1f ms"
          % (p50, p99))
    server.close()


def accepting(n):
    server = Server()
    before = server.cpu_seconds()
    conns = [server.connect() for _ in range(n)]
    # A request after them is answered only once the server has taken them all up.
    with server.connect() as s:
        s.sendall(server.request)
        answer(s)
    time.sleep(1)
    cpu = server.cpu_seconds() - before
    rss = server.rss_mib()
    print("accept %5d connections: server CPU %.2f s, resident memory %.1f MiB" % (n, cpu, rss))
    for s in conns:
        s.close()
    server.close()


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    crowded()
    kept_alive()
    many_kept_alive()
    for n in (250, 1000, 4000):
        accepting(n)


main()
