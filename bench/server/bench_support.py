"""What the service benchmarks share: the built binaries, a generated tree of session logs,
wendry-server processes on 127.0.0.1 and their users, client homes for the real `wendry sync`,
timed requests and percentiles.

Every process started here is the leader of its own process group, so that stopping it stops
whatever it started too.
"""
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
WENDRY = os.environ.get("WENDRY", os.path.join(ROOT, "build/wendry"))
SERVER = os.environ.get("WENDRY_SERVER", os.path.join(ROOT, "build/src/server/wendry-server"))
GEN = os.environ.get("GEN_SESSIONS", "/work/shared/tools/gen-sessions.py")

# Words of different frequency in generated logs, and phrases of several words.
QUERIES = ["error", "build", "test failed", "refactor", "database migration", "timeout",
           "function", "TypeError", "README", "config file", "deploy", "memory leak",
           "flaky", "import", "cache", "permission denied", "null pointer", "docker",
           "authentication token", "regression"]

# How long a process is given to stop on SIGTERM before it is killed.
STOP_SECONDS = 20


def check_binaries():
    for program in (WENDRY, SERVER):
        if not os.access(program, os.X_OK):
            sys.exit(f"no binary at {program} (build first, or set WENDRY and WENDRY_SERVER)")


def generate_tree(tree, size, *extra):
    """Generate the tree at `tree` once: a later run finds it and measures the same logs."""
    if not os.path.isdir(tree):
        print(f"generating {tree} ...", file=sys.stderr, flush=True)
        subprocess.run([sys.executable, GEN, "--out", tree, "--size", size, *extra, "--quiet"],
                       check=True)


def tree_logs(tree):
    """Return the paths of the logs under `tree`, relative to it, in lexical order."""
    logs = []
    for d, _, files in os.walk(tree):
        logs += [os.path.relpath(os.path.join(d, f), tree) for f in files if f.endswith(".jsonl")]
    return sorted(logs)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def request(url, key=None, body=None):
    """Send one request, with API key `key` when given (a POST of JSON when `body` is given), on
    a connection of its own; return the milliseconds of the whole exchange, the status and the
    body's bytes. A request that gets no answer raises OSError."""
    headers = {"X-API-Key": key} if key else {}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    req = urllib.request.Request(url, data=data, headers=headers)
    start = time.perf_counter()
    try:
        with urllib.request.urlopen(req, timeout=120) as res:
            status, answer = res.status, res.read()
    except urllib.error.HTTPError as e:
        status, answer = e.code, e.read()
    return (time.perf_counter() - start) * 1000, status, answer


def timed(url, key):
    """GET `url` with `key`; return the milliseconds and the body, failing on any status but
    200."""
    ms, status, body = request(url, key)
    if status != 200:
        sys.exit(f"GET {url}: status {status}: {body[:200]!r}")
    return ms, body


def spawn(args, out_path, env=None):
    """Start `args` in a process group of its own, its output (both streams) in `out_path`."""
    with open(out_path, "w") as out:
        return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, env=env, start_new_session=True)


def stop(proc):
    """Stop the process group of `proc`: SIGTERM, then SIGKILL when it takes too long."""
    if proc is None or proc.returncode is not None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=STOP_SECONDS)
            return
        except subprocess.TimeoutExpired:
            pass


def wait_for_output(proc, out_path, pattern, seconds=60):
    """Return the first match of `pattern` in the output of `proc`; exit when it ends first or
    nothing matches in `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(out_path, errors="replace") as f:
            m = re.search(pattern, f.read())
        if m:
            return m
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    with open(out_path, errors="replace") as f:
        sys.exit(f"{proc.args[0]} did not start: {f.read()[-2000:]}")


def start_server(args, out_path, env=None):
    """Start `wendry-server serve` on a free port of 127.0.0.1 with `args`; return the process
    and its address."""
    proc = spawn([SERVER, "serve", "--listen", "127.0.0.1:0", *args], out_path, env)
    return proc, wait_for_output(proc, out_path, r"listening on (http://\S+)").group(1)


def add_user(store_args, name, env=None):
    """Add user `name` to the store `store_args` names (--data DIR, and --database URL when
    shared); return its API key."""
    added = subprocess.run([SERVER, "user", "add", *store_args, name], check=True,
                           capture_output=True, text=True, env=env)
    return added.stdout.strip().splitlines()[-1]


def client_version(work):
    """Return the version of the built client, asked in a home of its own under `work`."""
    home = os.path.join(work, "version-home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".xdg"),
               WENDRY_DOWNLOAD_URL="http://127.0.0.1:1")
    out = subprocess.run([WENDRY, "version"], env=env, capture_output=True, text=True,
                         check=True).stdout
    return out.split()[-1]


def client_home(home, key, url, version):
    """Make `home` a client's home signed in to `url` with `key`, its plugin up to date so no
    sync tries to install it; return the environment to run `wendry` in. The automatic update
    check at the end of a sync goes to a closed port."""
    os.makedirs(os.path.join(home, ".config/wendry"), exist_ok=True)
    os.makedirs(os.path.join(home, ".claude"), exist_ok=True)
    with open(os.path.join(home, ".config/wendry/config.json"), "w") as f:
        json.dump({"api_key": key, "api_url": url}, f)
    with open(os.path.join(home, ".claude/wendry-plugin-version"), "w") as f:
        f.write(version)
    return dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".xdg"),
                WENDRY_DOWNLOAD_URL="http://127.0.0.1:1")


def load():
    return "load average {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())
