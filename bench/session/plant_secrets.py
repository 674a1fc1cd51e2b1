#!/usr/bin/env python3
"""Plant one secret of each kind into a copy of a generated tree of session logs.

    plant_secrets.py SRC DST [--seed N]

DST gets a copy of SRC in which some logs have one more user record, each holding one secret
(as the kinds of `wendry redact` name them). DST/planted.json records where: the log, the line
number and the kind. check() compares that record with `wendry redact --json DST`.
"""
import json
import os
import random
import shutil
import sys

SECRETS = [
    ("anthropic", "export ANTHROPIC_API_KEY=sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789"),
    ("openai", "OPENAI sk-proj-Ab3dEf0123456789GhIjKlMnOpQrSt"),
    ("aws", "id AKIAIOSFODNN7EXAMPLE"),
    ("aws", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
    ("github", "ghp_0123456789abcdefghijABCDEFGHIJ0123456789"),
    ("gitlab", "glpat-xY3z_AbCdEfGhIjKlMnO"),
    ("slack", "xoxb-1234567890-0987654321-AbCdEfGhIj"),
    ("google", "AIzaSyA-1234567890abcdefghijklmnopqrstu"),
    ("stripe", "sk_live_4eC39HqLyjWDarjtT1zdp7dc"),
    ("npm", "npm_abcdefghijklmnopqrstuvwxyz0123456789"),
    ("pypi", "pypi-AgEIcHlwaS5vcmcCJGE4ZGRlYjc1LTQ3MjAtNDk3ZC04ZjQ3LWZmYzE4NjQwMzJlMAACKl"),
    ("jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6y"),
    ("private-key", "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7bq98sUVmkBEq\n-----END RSA PRIVATE KEY-----"),
    ("bearer", 'curl -H "Authorization: Bearer bearerTok3nAbCdEf0123"'),
    ("url-password", "psql postgres://admin:hunter2pass@db.example.com/app"),
    ("env-secret", "DB_PASSWORD=Db-Passw0rd-42"),
]


def plant(src, dst, seed):
    rng = random.Random(seed)
    shutil.copytree(src, dst)
    logs = sorted(
        os.path.join(d, f) for d, _, fs in os.walk(dst) for f in fs if f.endswith(".jsonl"))
    logs = [p for p in logs if os.path.getsize(p) > 0]
    planted = []
    for kind, text in SECRETS:
        path = rng.choice(logs)
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            lines = f.read().split("\n")
        at = rng.randrange(0, max(1, len(lines) - 1))
        record = {"type": "user", "message": {"role": "user", "content": text}}
        lines.insert(at, json.dumps(record))
        with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write("\n".join(lines))
        # Lines below in the same log moved down by one.
        for p in planted:
            if p["path"] == path and p["line"] >= at + 1:
                p["line"] += 1
        planted.append({"path": path, "line": at + 1, "kind": kind})
    with open(os.path.join(dst, "planted.json"), "w") as f:
        json.dump(planted, f, indent=1)


def check(dst, found_json):
    with open(os.path.join(dst, "planted.json")) as f:
        planted = {(p["path"], p["line"], p["kind"]) for p in json.load(f)}
    with open(found_json) as f:
        found = {(p["path"], p["line"], p["kind"]) for p in json.load(f)}
    missed, extra = planted - found, found - planted
    print(f"planted {len(planted)}, found {len(found)}, missed {len(missed)}, extra {len(extra)}")
    for m in sorted(missed):
        print("missed", *m)
    for e in sorted(extra):
        print("extra", *e)
    return 0 if not missed and not extra else 1


if __name__ == "__main__":
    if sys.argv[1] == "--check":
        sys.exit(check(sys.argv[2], sys.argv[3]))
    plant(sys.argv[1], sys.argv[2], int(sys.argv[4]) if len(sys.argv) > 4 else 1)
