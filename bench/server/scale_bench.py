#!/usr/bin/env python3
"""One wendry-server node on SQLite against two nodes sharing PostgreSQL and a bucket, on the
same tree of session logs, one setup after the other, everything on 127.0.0.1:

  sqlite   one node on SQLite and its data directory;
  cluster  PostgreSQL 15, s3rver (a local S3-compatible server), two nodes and HAProxy in
           round robin in front of them.

For each, with the load average beside every figure:
  - many clients at once (--clients, default 64), each its own user, each running the real
    `wendry sync` over its share of the tree (the logs dealt out in turn): the wall time, the
    clients that failed and their last line, each node's peak resident memory (VmHWM), the
    requests the nodes answered 500 and above or not at all, the database's size and the stored
    logs' size, the CPU time of every process of the service; then each user's sessions
    checked against the logs dealt to it (none missing, none twice) and the stored bytes
    against the tree's; the nodes' own times of the registrations and uploads, from their
    access logs, show where a client's time went;
  - the registration of 50 new files (the POST /api/sync a client sends for one batch), timed
    over HTTP with a user's key, 50 times with fresh paths, nothing uploaded;
  - full-text search (GET /api/search?q=) over a few users' data, for words of different
    frequency;
and at the end the goals: two nodes no slower than one SQLite node with all clients syncing,
and each node's peak memory under 128 MiB.

    bench/server/scale_bench.py [--clients N] [--tree DIR] [--setup sqlite|cluster|both] [--keep]

The tree (default /tmp/wendry-scan-1g) is generated once when missing: 1 GiB with seed 1
(gen-sessions.py --size 1G --seed 1). The binaries are $WENDRY and $WENDRY_SERVER (default
build/wendry and build/src/server/wendry-server of this repository); node and s3rver are the
ones the build's tests use (scripts/install-deps.sh --tests installs them, with PostgreSQL 15
and HAProxy). Commits are not waited for on either database (SQLite's WAL with synchronous
NORMAL, PostgreSQL's synchronous_commit off); the uploads on the local directory are synced
to disk, s3rver's are not. Every process started listens on 127.0.0.1 only and is stopped at
the end, on failure or SIGTERM too, and the temporary directories are removed unless --keep.
Exits 1 when a client failed, the service answered 500 or above (or not at all), or a check
found a session missing or doubled, or bytes not stored; a goal not met is only reported.
"""
import argparse
import contextlib
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import xml.etree.ElementTree as ET

from bench_support import (QUERIES, WENDRY, add_user, check_binaries, client_home,
                           client_version, generate_tree, load, percentile, request, spawn,
                           start_server, stop, tree_logs, wait_for_output)

HAPROXY = os.environ.get("HAPROXY", "/usr/sbin/haproxy")
BUCKET = "wendry-bench"
PREFIX = "logs"
S3_KEY = "S3RVER"  # s3rver's fixed credentials, both the key id and the secret
REGISTRATIONS = 50
BATCH = 50
SEARCH_USERS = 4
SEARCH_ROUNDS = 5
# A client still syncing after this long is stopped and counted failed, so an unattended run
# ends.
CLIENT_SECONDS = 3600
TICK = os.sysconf("SC_CLK_TCK")
MIB = 2**20

# The balancer's configuration as the README shows it, without TLS: round robin, each node
# checked on /healthz, a request whose connection a node refuses tried again on the other.
# The nodes' lines follow.
HAPROXY_CONFIG = """global
    maxconn 4000

defaults
    mode http
    timeout connect 2s
    timeout client 300s
    timeout server 300s
    timeout check 2s
    retries 3
    option redispatch

frontend wendry
    bind 127.0.0.1:{port}
    default_backend wendry_nodes

backend wendry_nodes
    balance roundrobin
    option httpchk
    http-check send meth GET uri /healthz
    http-check expect status 200
    default-server check inter 1s fall 2 rise 2
"""


def cmake_cache(name, default):
    """Return the value of `name` in the build's CMakeCache.txt, beside the client binary."""
    try:
        with open(os.path.join(os.path.dirname(WENDRY), "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return default


NODE = os.environ.get("WENDRY_NODE", cmake_cache("WENDRY_NODE", "/usr/bin/node"))
S3RVER = os.environ.get("WENDRY_S3RVER", os.path.join(
    cmake_cache("WENDRY_S3RVER_CACHE", os.path.expanduser("~/.cache/wendry/s3rver")),
    "node_modules/s3rver/bin/s3rver.js"))


def free_port():
    """A port no one listens on now, for a program that must be told its port."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()


def cpu_seconds(root):
    """The CPU time of process `root` and of all its descendants, those it reaped included."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                children.setdefault(int(proc_stat(name)[1]), []).append(int(name))
            except (OSError, ValueError, IndexError):
                pass
    ticks, todo = 0, [root]
    while todo:
        pid = todo.pop()
        try:
            ticks += sum(int(x) for x in proc_stat(pid)[11:15])
        except (OSError, ValueError, IndexError):
            continue
        todo += children.get(pid, [])
    return ticks / TICK


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        m = re.search(r"^VmHWM:\s*(\d+) kB", f.read(), re.M)
    return int(m.group(1)) / 1024


def du(path):
    """The bytes of the files below `path`."""
    return sum(os.lstat(os.path.join(d, f)).st_size for d, _, fs in os.walk(path) for f in fs)


def access_log(out_paths):
    """The access log lines in the nodes' outputs `out_paths`: the request (the method and the
    path as far as it names a route: /api/sync, /upload/), the status ("-" for none) and the
    milliseconds."""
    lines = []
    for path in out_paths:
        with open(path, errors="replace") as f:
            for line in f:
                m = re.match(r"\S+ ([A-Z]+) (\S+) (\S+) \d+ (\d+) ", line)
                if m:
                    parts = m.group(2).split("/")
                    route = "/".join(parts[:3] if parts[1] == "api" else parts[:2] + [""] * (
                        len(parts) > 2))
                    lines.append((f"{m.group(1)} {route}", m.group(3), int(m.group(4))))
    return lines


def last_line(path):
    with open(path, errors="replace") as f:
        lines = [line.rstrip() for line in f if line.strip()]
    return lines[-1] if lines else "(no output)"


class Postgres:
    """A PostgreSQL cluster of its own on a free port of 127.0.0.1, run as user postgres when
    we are root (it refuses root), its directory owned by that user."""

    def __init__(self, stack, keep):
        self.bin = subprocess.run(["pg_config", "--bindir"], capture_output=True,
                                  text=True).stdout.strip()
        if not os.access(os.path.join(self.bin, "initdb"), os.X_OK):
            found = sorted(d for d in os.listdir("/usr/lib/postgresql")
                           if os.access(f"/usr/lib/postgresql/{d}/bin/initdb", os.X_OK))
            if not found:
                sys.exit("PostgreSQL's server programs are not installed: "
                         "scripts/install-deps.sh --tests installs postgresql-15")
            self.bin = f"/usr/lib/postgresql/{found[-1]}/bin"
        self.dir = tempfile.mkdtemp(prefix="wendry-scale-pg-")
        if keep:
            print(f"kept: {self.dir}")
        else:
            stack.callback(shutil.rmtree, self.dir, True)
        self.user = "postgres" if os.geteuid() == 0 else None
        if self.user:
            shutil.chown(self.dir, self.user, self.user)
        self.data = os.path.join(self.dir, "data")
        self.run("initdb", "--no-sync", "--auth=trust", "--username=wendry", "--encoding=UTF8",
                 "--locale=C", "-D", self.data)
        self.port = free_port()
        stack.callback(self.stop)
        self.run("pg_ctl", "start", "-w", "-s", "-D", self.data, "-l", self.dir + "/log", "-o",
                 f"-p {self.port} -k {self.dir} -c listen_addresses=127.0.0.1 "
                 "-c synchronous_commit=off -c max_connections=200")
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            self.pid = int(f.readline())
        self.sql("CREATE DATABASE wendry", "postgres")
        self.url = f"postgres://wendry@127.0.0.1:{self.port}/wendry"

    def run(self, program, *args):
        argv = [os.path.join(self.bin, program), *args]
        if self.user:
            argv = ["runuser", "-u", self.user, "--", *argv]
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"{program}: {done.stdout}{done.stderr}")

    def sql(self, text, database="wendry"):
        return subprocess.run(
            [os.path.join(self.bin, "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
             "-h", "127.0.0.1", "-p", str(self.port), "-U", "wendry", "-d", database, "-c", text],
            check=True, capture_output=True, text=True).stdout.strip()

    def stop(self):
        argv = [os.path.join(self.bin, "pg_ctl"), "stop", "-s", "-m", "fast", "-D", self.data]
        if self.user:
            argv = ["runuser", "-u", self.user, "--", *argv]
        if subprocess.run(argv, capture_output=True).returncode != 0 and hasattr(self, "pid"):
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGKILL)


def bucket_objects(url, page=1000):
    """The objects under PREFIX in the bucket, and the sum of their sizes (ListObjectsV2, `page`
    objects at a time)."""
    count, total, token = 0, 0, None
    while True:
        query = f"list-type=2&max-keys={page}&prefix={PREFIX}/"
        if token:
            query += "&continuation-token=" + urllib.parse.quote(token, safe="")
        _, status, body = request(f"{url}/{BUCKET}?{query}")
        if status != 200:
            sys.exit(f"cannot list the bucket: {status} {body[:200]!r}")
        # By local name: s3rver's namespace is not the one AWS answers with.
        fields = {}
        for element in ET.fromstring(body).iter():
            name = element.tag.rsplit("}", 1)[-1]
            if name == "Size":
                count += 1
                total += int(element.text)
            else:
                fields[name] = element.text
        token = fields.get("NextContinuationToken")
        if fields.get("IsTruncated") != "true" or not token:
            return count, total


class Setup:
    """The service started for one setup: the address clients use, the store options of
    `wendry-server user add` and the environment it needs, the nodes (name, process, output),
    the other processes of the service by name, and two functions: the database's bytes, and
    the stored logs (count, bytes, where)."""

    def __init__(self, url, store, env, nodes, helpers, db_bytes, stored):
        self.url, self.store, self.env, self.nodes, self.helpers = url, store, env, nodes, helpers
        self.db_bytes, self.stored = db_bytes, stored


def start_sqlite(stack, work):
    """One node on SQLite, everything in its data directory."""
    data = os.path.join(work, "data")
    proc, url = start_server(["--data", data], work + "/server.out")
    stack.callback(stop, proc)

    def db_bytes():
        files = [os.path.join(data, "wendry.db" + s) for s in ("", "-wal", "-shm")]
        return sum(os.path.getsize(f) for f in files if os.path.exists(f))

    def stored():
        count, total = 0, 0
        for d, _, files in os.walk(os.path.join(data, "uploads")):
            for f in files:
                if f.endswith(".jsonl"):
                    count += 1
                    total += os.lstat(os.path.join(d, f)).st_size
        return count, total, "in the data directory"

    return Setup(url, ["--data", data], None, [("node", proc, work + "/server.out")], {},
                 db_bytes, stored)


def start_cluster(stack, work, keep):
    """PostgreSQL, s3rver, two nodes sharing both, and HAProxy in front of the nodes."""
    pg = Postgres(stack, keep)
    s3_dir = os.path.join(work, "s3rver")
    os.makedirs(s3_dir)
    # s3rver makes the continuation token of a listing cut short with DES, which OpenSSL 3
    # keeps in its legacy provider.
    s3 = spawn([NODE, "--openssl-legacy-provider", S3RVER, "-d", s3_dir + "/data",
                "-a", "127.0.0.1", "-p", "0", "--silent", "--configure-bucket", BUCKET],
               s3_dir + "/out")
    stack.callback(stop, s3)
    s3_url = "http://127.0.0.1:" + wait_for_output(
        s3, s3_dir + "/out", r"listening on 127\.0\.0\.1:(\d+)\n").group(1)

    secret = os.path.join(work, "secret")
    with open(os.open(secret, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(secrets.token_urlsafe(48))
    env = dict(os.environ, AWS_ACCESS_KEY_ID=S3_KEY, AWS_SECRET_ACCESS_KEY=S3_KEY)
    env.pop("AWS_SESSION_TOKEN", None)
    balancer_port = free_port()
    balancer = f"http://127.0.0.1:{balancer_port}"
    shared = ["--database", pg.url, "--blobs", f"s3://{BUCKET}/{PREFIX}", "--s3-endpoint", s3_url,
              "--secret-file", secret, "--public-url", balancer]
    nodes, ports = [], []
    for n in (1, 2):
        node_dir = os.path.join(work, f"node{n}")
        os.makedirs(node_dir)
        proc, url = start_server(["--data", node_dir + "/data", *shared], node_dir + "/out", env)
        stack.callback(stop, proc)
        nodes.append((f"node {n}", proc, node_dir + "/out"))
        ports.append(int(url.rsplit(":", 1)[1]))

    config = os.path.join(work, "haproxy.cfg")
    with open(config, "w") as f:
        f.write(HAPROXY_CONFIG.format(port=balancer_port))
        for n, port in enumerate(ports, 1):
            f.write(f"    server node{n} 127.0.0.1:{port}\n")
    haproxy = spawn([HAPROXY, "-db", "-f", config], work + "/haproxy.out")
    stack.callback(stop, haproxy)
    # Ready once a node answers /healthz through it.
    deadline = time.monotonic() + 30
    while True:
        with contextlib.suppress(OSError):
            if request(balancer + "/healthz")[1] == 200:
                break
        if haproxy.poll() is not None or time.monotonic() > deadline:
            with open(work + "/haproxy.out") as f:
                sys.exit("haproxy did not start: " + f.read()[-2000:])
        time.sleep(0.1)

    def stored():
        count, total = bucket_objects(s3_url)
        return count, total, f"in the bucket (s3rver's files {du(s3_dir + '/data') / MIB:.1f} MiB)"

    return Setup(balancer, ["--data", os.path.join(work, "node1/data"), "--database", pg.url],
                 env, nodes, {"postgres": pg.pid, "s3rver": s3.pid, "haproxy": haproxy.pid},
                 lambda: int(pg.sql("SELECT pg_database_size('wendry')")), stored)


def deal(tree, logs, homes, share):
    """Give log i to client i % len(homes), at its path under the tree in the client's share
    directory: a hard link where the file system allows, so shares cost no copies (and no
    symbolic links, which the scan does not follow). Return each client's logs by the path
    its sync registers them under."""
    mine = [[] for _ in homes]
    for i, rel in enumerate(logs):
        n = i % len(homes)
        target = os.path.join(homes[n], share, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        try:
            os.link(os.path.join(tree, rel), target)
        except OSError:
            shutil.copyfile(os.path.join(tree, rel), target)
        mine[n].append(target)
    return mine


def sync_all(envs, homes):
    """Run `wendry sync` in every home at once; return the wall time, each client's time and
    the clients that failed, with the last line each wrote."""
    procs = []
    start = time.perf_counter()
    try:
        for env, home in zip(envs, homes):
            with open(home + "/out", "w") as out, open(home + "/err", "w") as err:
                procs.append(subprocess.Popen([WENDRY, "sync", home + "/share"], env=env,
                                              stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                              start_new_session=True))
        took = [None] * len(procs)
        while None in took and time.perf_counter() - start < CLIENT_SECONDS:
            for i, p in enumerate(procs):
                if took[i] is None and p.poll() is not None:
                    took[i] = time.perf_counter() - start
            time.sleep(0.02)
        wall = time.perf_counter() - start
    finally:
        for p in procs:
            stop(p)
    failed = []
    for i, (p, home) in enumerate(zip(procs, homes)):
        if took[i] is None:
            failed.append((i, f"still running after {CLIENT_SECONDS} s"))
        elif p.returncode != 0:
            line = last_line(home + "/err")
            failed.append((i, line if line != "(no output)" else last_line(home + "/out")))
    return wall, [t for t in took if t is not None], failed


def listed_paths(url, key):
    """Every session path the service lists for `key`, following its pages."""
    paths, cursor = [], ""
    while True:
        _, status, body = request(f"{url}/api/sessions?limit=500{cursor}", key)
        if status != 200:
            return None
        answer = json.loads(body)
        paths += [s["path"] for s in answer["sessions"]]
        if not answer.get("next"):
            return paths
        cursor = "&cursor=" + urllib.parse.quote(answer["next"], safe="")


def check_sessions(url, keys, mine):
    """Compare each user's listed sessions with the logs dealt to it, less the empty ones,
    which the client leaves out as logs without a message; return the faults."""
    faults = []
    for n, (key, dealt) in enumerate(zip(keys, mine)):
        want = [p for p in dealt if os.path.getsize(p) > 0]
        got = listed_paths(url, key)
        if got is None:
            faults.append(f"user{n}: the session list failed")
            continue
        doubled = sorted({p for p in got if got.count(p) > 1})
        missing = sorted(set(want) - set(got))
        extra = sorted(set(got) - set(want))
        for what, paths in (("twice", doubled), ("missing", missing), ("not dealt", extra)):
            if paths:
                faults.append(f"user{n}: {len(paths)} {what}, the first {paths[0]}")
    return faults


def time_registrations(url, key):
    """POST /api/sync with 50 new files, REGISTRATIONS times; return the times and the
    statuses other than 200."""
    times, bad = [], []
    for r in range(REGISTRATIONS):
        files = [{"path": f"-home-bench-registered/{secrets.token_hex(8)}-{r}-{i}.jsonl",
                  "size": 40_000 + 997 * i, "title": f"Registration {r}, file {i}",
                  "excerpt": "A batch as a client sends it", "tool": "claude-code",
                  "model": "claude-sonnet-4-5", "duration_minutes": 12, "total_tokens": 54_321,
                  "input_tokens": 4_321, "output_tokens": 50_000, "message_count": 42,
                  "session_date": "2026-01-05T10:00:00Z"} for i in range(BATCH)]
        ms, status, body = request(url + "/api/sync", key, {"files": files})
        times.append(ms)
        if status != 200:
            bad.append(f"{status} {body[:200]!r}")
    return times, bad


def time_searches(url, keys):
    """GET /api/search for each query, SEARCH_ROUNDS times, as each of a few users spread over
    the clients; return the times, those of the answers with hits, and the failures."""
    users = sorted({round(i * (len(keys) - 1) / max(1, SEARCH_USERS - 1))
                    for i in range(SEARCH_USERS)})
    times, with_hits, bad = [], [], []
    for _ in range(SEARCH_ROUNDS):
        for n in users:
            for q in QUERIES:
                ms, status, body = request(f"{url}/api/search?q={urllib.parse.quote(q)}",
                                           keys[n])
                times.append(ms)
                if status != 200:
                    bad.append(f"{status} {body[:200]!r}")
                elif json.loads(body).get("hits"):
                    with_hits.append(ms)
    return users, times, with_hits, bad


def run_setup(name, args, logs, tree_bytes, version):
    """Start setup `name`, measure it and stop it; print its figures and return them."""
    print(f"\n== {name}: " + ("one node on SQLite and its data directory" if name == "sqlite"
                             else "PostgreSQL, s3rver, two nodes and HAProxy round robin"))
    result = {"faults": []}
    faults = result["faults"]
    with contextlib.ExitStack() as stack:
        work = tempfile.mkdtemp(prefix=f"wendry-scale-{name}-")
        if args.keep:
            print(f"kept: {work}")
        else:
            stack.callback(shutil.rmtree, work, True)
        setup = start_sqlite(stack, work) if name == "sqlite" else start_cluster(
            stack, work, args.keep)
        homes = [os.path.join(work, f"c{n}") for n in range(args.clients)]
        keys = [add_user(setup.store, f"user{n}", setup.env) for n in range(args.clients)]
        registrar = add_user(setup.store, "registrar", setup.env)
        envs = [client_home(h, k, setup.url, version) for h, k in zip(homes, keys)]
        mine = deal(args.tree, logs, homes, "share")

        processes = {n: p.pid for n, p, _ in setup.nodes} | setup.helpers
        cpu = {n: cpu_seconds(pid) for n, pid in processes.items()}
        print(f"{args.clients} clients syncing {len(logs)} logs, {tree_bytes / MIB:.1f} MiB "
              f"({load()})")
        logged = {out: len(access_log([out])) for _, _, out in setup.nodes}
        wall, took, failed = sync_all(envs, homes)
        result["wall"] = wall
        peaks = {n: peak_mib(p.pid) for n, p, _ in setup.nodes}
        cpu = {n: cpu_seconds(pid) - cpu[n] for n, pid in processes.items()}
        print(f"  wall {wall:.1f} s (a client's p50 {percentile(took, 50):.1f} s, the slowest "
              f"{max(took, default=0):.1f} s), {len(failed)} failed ({load()})")
        for n, line in failed:
            print(f"    client {n}: {line}")
            faults.append(f"client {n} failed: {line}")
        print("  peak resident memory: " + ", ".join(f"{n} {mib:.0f} MiB"
                                                       for n, mib in peaks.items()))
        print("  CPU time during the sync: " + ", ".join(f"{n} {s:.1f} s"
                                                          for n, s in cpu.items()))
        during = {}
        for out, before in logged.items():
            for request_name, _, ms in access_log([out])[before:]:
                during.setdefault(request_name, []).append(ms)
        for request_name in ("POST /api/sync", "PUT /upload/"):
            times = during.get(request_name, [0])
            print(f"  {request_name} as the nodes timed it: {len(times)}, p50 "
                  f"{percentile(times, 50)} ms, p90 {percentile(times, 90)} ms, "
                  f"max {max(times)} ms")

        count, stored, where = setup.stored()
        print(f"  database {setup.db_bytes() / MIB:.1f} MiB; stored logs {count}, "
              f"{stored / MIB:.1f} MiB {where}; the tree {len(logs)}, {tree_bytes / MIB:.1f} MiB")
        if stored != tree_bytes:
            faults.append(f"stored {stored} bytes of the tree's {tree_bytes}")
        wrong = check_sessions(setup.url, keys, mine)
        print("  sessions per user against the logs dealt to it: "
              + (f"{len(wrong)} faults" if wrong else "every log once"))
        for line in wrong:
            print("    " + line)
        faults += wrong

        times, bad = time_registrations(setup.url, registrar)
        result["register"] = percentile(times, 50)
        print(f"  registration of {BATCH} new files, {len(times)} times: p50 "
              f"{percentile(times, 50):.1f} ms, p90 {percentile(times, 90):.1f} ms, "
              f"max {max(times):.1f} ms, {len(bad)} not 200 ({load()})")
        faults += [f"registration: {b}" for b in bad]

        users, times, with_hits, bad = time_searches(setup.url, keys)
        hits = (f"p50 {percentile(with_hits, 50):.1f} ms, p99 {percentile(with_hits, 99):.1f} ms"
                if with_hits else "none")
        print(f"  search as users {', '.join(map(str, users))}, {len(times)} requests: p50 "
              f"{percentile(times, 50):.1f} ms, p99 {percentile(times, 99):.1f} ms; the "
              f"{len(with_hits)} with hits {hits}; {len(bad)} not 200 ({load()})")
        faults += [f"search: {b}" for b in bad]

        result["peaks"] = {n: peak_mib(p.pid) for n, p, _ in setup.nodes}
        print("  peak resident memory at the end: " + ", ".join(
            f"{n} {mib:.0f} MiB" for n, mib in result["peaks"].items()))
        errors = [line for line in access_log(out for _, _, out in setup.nodes)
                  if line[1] == "-" or line[1] >= "500"]
        if errors:
            print(f"  {len(errors)} requests answered 500 and above or not at all, the first "
                  f"{' '.join(map(str, errors[0]))}")
            faults.append(f"{len(errors)} requests answered 500 and above or not at all")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--tree", default="/tmp/wendry-scan-1g")
    parser.add_argument("--setup", choices=["sqlite", "cluster", "both"], default="both")
    parser.add_argument("--keep", action="store_true",
                        help="leave the temporary directories for a look")
    args = parser.parse_args()
    if args.clients < 1:
        parser.error("--clients must be at least 1")
    check_binaries()
    setups = ["sqlite", "cluster"] if args.setup == "both" else [args.setup]
    if "cluster" in setups:
        for program in (HAPROXY, NODE, S3RVER):
            if not os.path.exists(program):
                sys.exit(f"{program} is missing: scripts/install-deps.sh --tests installs it")
    # SIGTERM and SIGHUP stop the run as Ctrl-C does, through the clean-up of everything
    # started; each line is written as it comes, for a run left to itself with its output in
    # a file.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, _: sys.exit(128 + number))
    sys.stdout.reconfigure(line_buffering=True)

    generate_tree(args.tree, "1G", "--seed", "1")
    logs = tree_logs(args.tree)
    tree_bytes = sum(os.path.getsize(os.path.join(args.tree, rel)) for rel in logs)
    with tempfile.TemporaryDirectory(prefix="wendry-scale-") as scratch:
        version = client_version(scratch)
    started = time.perf_counter()
    results = {s: run_setup(s, args, logs, tree_bytes, version) for s in setups}

    print(f"\n== goals (the whole run {time.perf_counter() - started:.0f} s)")
    if len(results) == 2:
        ratio = results["cluster"]["wall"] / results["sqlite"]["wall"]
        print(f"two nodes no slower than one SQLite node at {args.clients} clients: "
              f"{results['cluster']['wall']:.1f} s against {results['sqlite']['wall']:.1f} s, "
              f"ratio {ratio:.2f}: {'met' if ratio <= 1 else 'not met'}")
    else:
        print("two nodes no slower than one SQLite node: needs both setups (--setup both)")
    peak = max(mib for r in results.values() for mib in r["peaks"].values())
    print(f"per-node peak memory under 128 MiB: the highest {peak:.0f} MiB: "
          f"{'met' if peak < 128 else 'not met'}")
    faults = [f"{s}: {f}" for s, r in results.items() for f in r["faults"]]
    for line in faults:
        print("fault: " + line)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
