#!/usr/bin/env python3
"""Sessions read back from one wendry-server on 127.0.0.1, after one user uploaded a tree of
session logs with the real `wendry sync`: full-text search, the session list, the largest
session's first page, token use per group (GET /api/usage), and the size of the search index
against the logs'.

    bench/server/sessions_bench.py [DIR]

DIR (default /tmp/wendry-sessions-1g) is generated once when missing: 1 GiB in 3,000 logs
(gen-sessions.py --size 1G --files 3000). The binaries are $WENDRY and $WENDRY_SERVER
(default build/wendry and build/src/server/wendry-server of this repository). Prints each
figure with the machine's load average, which a shared machine needs beside its timings.
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse

from bench_support import (QUERIES, add_user, check_binaries, client_home, client_version,
                           generate_tree, load, percentile, start_server, stop, timed, WENDRY)

ROUNDS = 10


def main():
    tree = sys.argv[1] if len(sys.argv) > 1 else "/tmp/wendry-sessions-1g"
    check_binaries()
    generate_tree(tree, "1G", "--files", "3000")
    work = tempfile.mkdtemp(prefix="wendry-sessions-bench-")
    server = None
    try:
        data = os.path.join(work, "data")
        server, url = start_server(["--data", data], os.path.join(work, "server.out"))
        key = add_user(["--data", data], "bench")
        env = client_home(os.path.join(work, "home"), key, url, client_version(work))
        start = time.perf_counter()
        sync = subprocess.run([WENDRY, "sync", tree], env=env, capture_output=True, text=True)
        sync_seconds = time.perf_counter() - start
        if sync.returncode != 0:
            print(sync.stdout[-2000:], sync.stderr[-2000:])
        logs = [os.path.join(d, f) for d, _, fs in os.walk(tree) for f in fs
                if f.endswith(".jsonl")]
        log_bytes = sum(os.path.getsize(p) for p in logs)
        print(f"before: {load()}")
        print(f"sync: {len(logs)} logs, {log_bytes / 2**20:.0f} MiB in {sync_seconds:.1f} s")

        base = url + "/api"
        search = []
        with_hits = []
        for _ in range(ROUNDS):
            for q in QUERIES:
                ms, body = timed(base + "/search?q=" + urllib.parse.quote(q), key)
                search.append(ms)
                if json.loads(body)["hits"]:
                    with_hits.append(ms)
        print(f"search ({len(search)} requests, limit 50): p50 {percentile(search, 50):.1f} ms, "
              f"p99 {percentile(search, 99):.1f} ms; the {len(with_hits)} with hits: "
              f"p50 {percentile(with_hits, 50):.1f} ms, p99 {percentile(with_hits, 99):.1f} ms")

        listing = []
        for _ in range(50):
            ms, body = timed(base + "/sessions", key)
            listing.append(ms)
        pages = 0
        cursor = ""
        total = 0
        start = time.perf_counter()
        while True:
            _, body = timed(base + "/sessions?limit=500" + cursor, key)
            answer = json.loads(body)
            total += len(answer["sessions"])
            pages += 1
            if "next" not in answer:
                break
            cursor = "&cursor=" + answer["next"]
        walk_ms = (time.perf_counter() - start) * 1000
        print(f"session list of {total} sessions, first page of 50: "
              f"p50 {percentile(listing, 50):.1f} ms, p99 {percentile(listing, 99):.1f} ms; "
              f"all {pages} pages of 500: {walk_ms:.0f} ms")

        _, body = timed(base + "/sessions?limit=500", key)
        largest = None
        cursor = ""
        while True:
            answer = json.loads(timed(base + "/sessions?limit=500" + cursor, key)[1])
            for s in answer["sessions"]:
                if largest is None or s["size"] > largest["size"]:
                    largest = s
            if "next" not in answer:
                break
            cursor = "&cursor=" + answer["next"]
        first_page = []
        for _ in range(20):
            ms, body = timed(base + "/sessions/" + largest["id"], key)
            first_page.append(ms)
        answer = json.loads(body)
        print(f"largest session ({largest['size'] / 2**20:.0f} MiB, "
              f"{answer['total_messages']} messages), first page of 100: "
              f"p50 {percentile(first_page, 50):.1f} ms, max {max(first_page):.1f} ms")

        for group in ["day", "week", "month", "project", "model"]:
            usage = []
            for _ in range(20):
                ms, body = timed(base + "/usage?group=" + group, key)
                usage.append(ms)
            answer = json.loads(body)
            print(f"usage by {group} ({len(answer['rows'])} rows, "
                  f"{answer['totals']['total_tokens']} tokens): "
                  f"p50 {percentile(usage, 50):.1f} ms, max {max(usage):.1f} ms")

        stop(server)
        server = None
        db = os.path.join(data, "wendry.db")
        conn = sqlite3.connect(db)
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        page_size = conn.execute("PRAGMA page_size").fetchone()[0]
        try:
            index_pages = conn.execute(
                "SELECT count(*) FROM dbstat WHERE name LIKE 'search%'").fetchone()[0]
            index_bytes = index_pages * page_size
        except sqlite3.Error:
            index_bytes = os.path.getsize(db)
        rows = conn.execute("SELECT count(*) FROM search_texts").fetchone()[0]
        usage_rows = conn.execute("SELECT count(*) FROM session_usage").fetchone()[0]
        conn.close()
        print(f"search index: {rows} texts, {index_bytes / 2**20:.0f} MiB "
              f"({100 * index_bytes / log_bytes:.1f}% of the logs); database "
              f"{os.path.getsize(db) / 2**20:.0f} MiB; {usage_rows} usage rows")
        print(f"after: {load()}")
    finally:
        stop(server)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
