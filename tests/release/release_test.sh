#!/bin/sh
# scripts/release.sh from a throw-away key to the download tree, checked the way a client of
# the download server relies on it.
#
#   release_test.sh SOURCE_DIR WENDRY_BIN RELEASE_BUILD_DIR
#
# The checked tree is left in RELEASE_BUILD_DIR/out.
# WENDRY_BIN is the ordinary build of the program, to compare the release executable with.
set -eu

src="$1"
wendry="$2"
export WENDRY_RELEASE_BUILD_DIR="$3"
release="$src/scripts/release.sh"
fixture="$src/tests/fixtures/quickstart/session.jsonl"
version="v9.8.7-test"
LC_ALL=C
export LC_ALL
unset WENDRY_VERSION WENDRY_PLUGIN_DIR SOURCE_DATE_EPOCH

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Nothing here may touch the tester's Claude Code directory (every command of the program but
# `update` installs the plugin first) or ask the real download server: release.sh and the
# programs run in a home of their own, with the caches where they were.
export XDG_CACHE_HOME="${XDG_CACHE_HOME:-$HOME/.cache}"
export HOME="$tmp/home"
mkdir "$HOME"
export WENDRY_DOWNLOAD_URL=http://127.0.0.1:1

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The key stays with the build directory: the executable is built to trust it, and a new
# key every run would rebuild the whole program.
if [ ! -f "$WENDRY_RELEASE_BUILD_DIR/test-key.sec" ]; then
  mkdir -p "$WENDRY_RELEASE_BUILD_DIR"
  minisign -G -W -f -p "$WENDRY_RELEASE_BUILD_DIR/test-key.pub" \
    -s "$WENDRY_RELEASE_BUILD_DIR/test-key.sec" >/dev/null
fi
cp "$WENDRY_RELEASE_BUILD_DIR/test-key.pub" "$tmp/key.pub"
cp "$WENDRY_RELEASE_BUILD_DIR/test-key.sec" "$tmp/key.sec"
printf 'secret\nsecret\n' | minisign -G -p "$tmp/locked.pub" -s "$tmp/locked.sec" >/dev/null 2>&1

# Refusals: each fails before building, with a message on stderr and nothing published.
expect_refusal() {
  expected="$1"
  shift
  if "$@" >"$tmp/refusal.out" 2>"$tmp/refusal.err"; then
    fail "release succeeded: $*"
  fi
  grep -q "$expected" "$tmp/refusal.err" || {
    cat "$tmp/refusal.err" >&2
    fail "no \"$expected\" on stderr of: $*"
  }
  [ ! -e "$tmp/refused/cli/latest.txt" ] || fail "a refused release published latest.txt"
}
expect_refusal "usage" "$release" "$tmp/key.sec"
expect_refusal "cannot read the secret key" "$release" "$tmp/missing.sec" "$tmp/refused"
expect_refusal "is encrypted" "$release" "$tmp/locked.sec" "$tmp/refused"
expect_refusal "not a minisign secret key" "$release" "$tmp/key.pub" "$tmp/refused"
: >"$tmp/file"
expect_refusal "configuring the build" env WENDRY_RELEASE_BUILD_DIR="$tmp/file/build" \
  "$release" "$tmp/key.sec" "$tmp/refused"
mkdir -p "$tmp/linked"
ln -s /etc/passwd "$tmp/linked/passwd"
expect_refusal "only files and directories" env WENDRY_PLUGIN_DIR="$tmp/linked" \
  "$release" "$tmp/key.sec" "$tmp/refused"

# The release of the repository's plugin, kept beside the build for the end-to-end test
# that serves it.
out="$WENDRY_RELEASE_BUILD_DIR/out"
rm -rf "$out"
WENDRY_VERSION="$version" "$release" "$tmp/key.sec" "$out" >"$tmp/release.log" 2>&1 || {
  cat "$tmp/release.log" >&2
  fail "release.sh failed"
}
cli="$out/cli"
exe="$cli/wendry-linux-amd64"
cmp -s "$tmp/key.pub" "$out/wendry.pub" || fail "wendry.pub is not the signing key's public key"
[ -z "$(find "$cli" -name '.*')" ] || fail "staging files left in $cli"

for name in wendry-linux-amd64 wendry-plugin.tar.gz latest.txt; do
  [ -f "$cli/$name" ] || fail "$name is missing"
  minisign -V -p "$tmp/key.pub" -m "$cli/$name" >"$tmp/verify.out" 2>&1 || {
    cat "$tmp/verify.out" >&2
    fail "the signature of $name does not verify"
  }
  grep -qx "Trusted comment: file:$name version:$version" "$tmp/verify.out" ||
    fail "trusted comment of $name: $(cat "$tmp/verify.out")"
done
# A signature belongs to its file only.
cp "$cli/latest.txt.minisig" "$tmp/other.minisig"
if minisign -V -p "$tmp/key.pub" -m "$cli/wendry-plugin.tar.gz" -x "$tmp/other.minisig" \
  >/dev/null 2>&1; then
  fail "the signature of latest.txt verifies the plugin"
fi

[ "$("$exe" version)" = "wendry $version" ] || fail "version: $("$exe" version)"
printf '%s\n' "$version" | cmp -s - "$cli/latest.txt" || fail "latest.txt: $(cat "$cli/latest.txt")"

# Self-contained: only the C library's own parts, and it reads a session like the ordinary
# build does.
foreign="$(ldd "$exe" | awk '{ print $1 }' |
  grep -Ev '^(linux-vdso\.so\.1|libc\.so\.6|libm\.so\.6|/lib64/ld-linux-x86-64\.so\.2)$' || true)"
[ -z "$foreign" ] || fail "the executable needs $foreign"
"$wendry" transcript "$fixture" >"$tmp/expected.txt"
[ -s "$tmp/expected.txt" ] || fail "no transcript from $wendry"
"$exe" transcript "$fixture" >"$tmp/actual.txt" || fail "transcript failed"
cmp -s "$tmp/expected.txt" "$tmp/actual.txt" || fail "the release executable's transcript differs"

# With nothing but the C library on the system: a root holding only what ldd names.
if [ "$(id -u)" -eq 0 ] && command -v chroot >/dev/null 2>&1; then
  jail="$tmp/jail"
  mkdir -p "$jail"
  for lib in $(ldd "$exe" | awk '$2 == "=>" { print $3 } $1 ~ /^\// { print $1 }'); do
    mkdir -p "$jail$(dirname "$lib")"
    cp "$lib" "$jail$lib"
  done
  cp "$exe" "$jail/wendry"
  cp "$fixture" "$jail/session.jsonl"
  env -i "$(command -v chroot)" "$jail" /wendry transcript /session.jsonl >"$tmp/jail.txt" ||
    fail "the executable does not run with only the C library"
  cmp -s "$tmp/expected.txt" "$tmp/jail.txt" || fail "the transcript differs with only the C library"
else
  echo "not root: skipping the run with only the C library"
fi

# The plugin unpacks to wendry/ holding exactly the repository's plugin/.
tar -tzf "$cli/wendry-plugin.tar.gz" >"$tmp/entries"
if grep -v '^wendry/' "$tmp/entries"; then
  fail "entries outside wendry/"
fi
if [ -f "$src/plugin/.mcp.json" ]; then
  grep -qx 'wendry/.mcp.json' "$tmp/entries" || fail "wendry/.mcp.json is missing"
fi
mkdir "$tmp/unpacked"
tar -xzf "$cli/wendry-plugin.tar.gz" -C "$tmp/unpacked"
diff -r "$src/plugin" "$tmp/unpacked/wendry" || fail "the unpacked plugin differs from plugin/"

# The plugin archive is reproducible: two copies of a plugin made in different orders, with
# different times and modes, give the same bytes, and every entry is 0:0 with the given time
# and mode 0644, or 0755 for directories and scripts.
make_plugin() {
  dir="$1"
  shift
  for f in "$@"; do
    mkdir -p "$dir/$(dirname "$f")"
    case "$f" in
      scripts/run) printf '#!/bin/sh\necho run\n' >"$dir/$f" ;;
      *) echo "$f" >"$dir/$f" ;;
    esac
  done
}
make_plugin "$tmp/p1" .mcp.json commands/a.md commands/b.md scripts/hook.sh scripts/run \
  skills/notes/SKILL.md
make_plugin "$tmp/p2" skills/notes/SKILL.md scripts/run scripts/hook.sh commands/b.md \
  commands/a.md .mcp.json
chmod 0600 "$tmp/p1/commands/a.md" "$tmp/p1/scripts/hook.sh"
chmod 0664 "$tmp/p2/commands/b.md"
chmod 0700 "$tmp/p2/skills"
touch -d '2001-02-03 04:05:06' "$tmp/p2/.mcp.json" "$tmp/p2/commands"

# These releases run with the tree above served as the download server, a plugin their
# executable trusts: release.sh must still leave the releaser's ~/.claude alone.
python3 - "$out" >"$tmp/port" 2>/dev/null <<'EOF' &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.HTTPServer(("127.0.0.1", 0), handler)
print(server.server_port, flush=True)
server.serve_forever()
EOF
server=$!
trap 'kill "$server"; rm -rf "$tmp"' EXIT
while [ ! -s "$tmp/port" ]; do
  kill -0 "$server" 2>/dev/null || fail "the download server did not start"
  sleep 0.1
done
for p in p1 p2; do
  mkdir "$tmp/releaser-$p"
  HOME="$tmp/releaser-$p" \
    WENDRY_VERSION="$version" WENDRY_PLUGIN_DIR="$tmp/$p" SOURCE_DATE_EPOCH=1700000000 \
    WENDRY_DOWNLOAD_URL="http://127.0.0.1:$(cat "$tmp/port")" \
    "$release" "$tmp/key.sec" "$tmp/out-$p" >"$tmp/release.log" 2>&1 || {
    cat "$tmp/release.log" >&2
    fail "release.sh failed with plugin $p"
  }
  [ ! -e "$tmp/releaser-$p/.claude" ] || fail "release.sh installed the plugin into the releaser's ~/.claude"
done
cmp "$tmp/out-p1/cli/wendry-plugin.tar.gz" "$tmp/out-p2/cli/wendry-plugin.tar.gz" ||
  fail "the plugin archive depends on more than the plugin's contents"
python3 - "$tmp/out-p1/cli/wendry-plugin.tar.gz" >"$tmp/listing" <<'EOF'
import sys, tarfile
with tarfile.open(sys.argv[1], "r:gz") as archive:
    for m in archive.getmembers():
        print(m.name, oct(m.mode), m.uid, m.gid, m.mtime, sorted(m.pax_headers))
EOF
cat >"$tmp/expected-listing" <<'EOF'
wendry 0o755 0 0 1700000000 []
wendry/.mcp.json 0o644 0 0 1700000000 []
wendry/commands 0o755 0 0 1700000000 []
wendry/commands/a.md 0o644 0 0 1700000000 []
wendry/commands/b.md 0o644 0 0 1700000000 []
wendry/scripts 0o755 0 0 1700000000 []
wendry/scripts/hook.sh 0o755 0 0 1700000000 []
wendry/scripts/run 0o755 0 0 1700000000 []
wendry/skills 0o755 0 0 1700000000 []
wendry/skills/notes 0o755 0 0 1700000000 []
wendry/skills/notes/SKILL.md 0o644 0 0 1700000000 []
EOF
diff "$tmp/expected-listing" "$tmp/listing" || fail "plugin archive entries"

echo "release tree checked"
