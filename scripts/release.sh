#!/bin/sh
# Build the release executable and write the download server's tree.
#
#   scripts/release.sh SECRET_KEY_FILE OUT_DIR
#
# SECRET_KEY_FILE is an unencrypted minisign secret key (minisign -G -W). The executable is
# built to trust its public key, and OUT_DIR receives:
#
#   wendry.pub                    the public key, as minisign writes it
#   cli/wendry-linux-amd64        the executable; it needs only the C library
#   cli/wendry-plugin.tar.gz      the Claude Code plugin: plugin/ as wendry/, reproducibly
#   cli/latest.txt                the executable's version followed by a line feed
#   cli/<each of those>.minisig   minisign signatures; their trusted comment is
#                                 "file:<name> version:<version>"
#
# Environment:
#   WENDRY_VERSION            version text of the build (default: the CMake default)
#   WENDRY_RELEASE_BUILD_DIR  build directory (default: build-release in the repository)
#   WENDRY_DEPS_CACHE         where the dependencies' sources are kept (see below)
#   WENDRY_PLUGIN_DIR         the plugin's files (default: plugin in the repository)
#   SOURCE_DATE_EPOCH         time stamp of the plugin's entries (default: the last commit's)
#
# It first runs scripts/install-deps.sh --release, which installs the packages the release
# build needs and fetches the source of Debian's simdjson into WENDRY_DEPS_CACHE once.
set -eu

fail() {
  echo "release: $*" >&2
  exit 1
}

if [ "$#" -ne 2 ]; then
  echo "usage: scripts/release.sh SECRET_KEY_FILE OUT_DIR" >&2
  exit 2
fi
key="$1"
out="$2"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WENDRY_RELEASE_BUILD_DIR:-$root/build-release}"
plugin="${WENDRY_PLUGIN_DIR:-$root/plugin}"
umask 022
LC_ALL=C
export LC_ALL

"$root/scripts/install-deps.sh" --release || fail "could not install what the release build needs"
for tool in minisign cmake ninja tar gzip strip objdump ldd base64 od; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed"
done
tar --version 2>/dev/null | grep -q 'GNU tar' || fail "GNU tar is needed"

if [ ! -f "$key" ] || [ ! -r "$key" ]; then
  fail "cannot read the secret key $key"
fi
# A minisign secret key is a comment line and the base64 of 158 bytes that begin with the
# signature algorithm "Ed", the key derivation algorithm ("Sc" when the key is encrypted with
# a password, two zero bytes when not) and the checksum algorithm "B2".
key_data="$(sed -n 2p "$key")"
key_head="$(printf '%s' "$key_data" | base64 -d 2>/dev/null | od -An -tx1 -N6 | tr -d ' \n')" || true
key_size="$(printf '%s' "$key_data" | base64 -d 2>/dev/null | wc -c)" || true
case "$key_head.$key_size" in
  456400004232.158) ;;
  456453634232.158) fail "$key is encrypted: make the release key with minisign -G -W" ;;
  *) fail "$key is not a minisign secret key" ;;
esac

[ -d "$plugin" ] || fail "the plugin directory $plugin is missing"
odd="$(cd "$plugin" && find . ! -type f ! -type d)"
[ -z "$odd" ] || fail "$plugin may hold only files and directories, not:
$odd"

mkdir -p "$out/cli"
tmp="$(mktemp -d)"
stage="$(mktemp -d "$out/cli/.release.XXXXXX")"
trap 'rm -rf "$tmp" "$stage"' EXIT
trap 'exit 1' HUP INT TERM

minisign -R -s "$key" -p "$tmp/wendry.pub" </dev/null >/dev/null ||
  fail "cannot derive the public key from $key"
pubkey="$(sed -n 2p "$tmp/wendry.pub")"
case "$pubkey" in
  RW*) ;;
  *) fail "unexpected public key derived from $key: $pubkey" ;;
esac

# Build. Without WENDRY_VERSION the CMake default applies, even in a build directory that
# was configured with another version before.
if [ -n "${WENDRY_VERSION:-}" ]; then
  set -- -DWENDRY_VERSION="$WENDRY_VERSION"
else
  set -- -UWENDRY_VERSION
fi
if ! cmake -S "$root" -B "$build" -G Ninja "$@" \
  -DWENDRY_STATIC_DEPS=ON -DWENDRY_BUILD_TESTS=OFF -DWENDRY_BUILD_BENCHMARKS=OFF \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DWENDRY_DOWNLOAD_PUBKEY="$pubkey" >"$tmp/configure.log" 2>&1; then
  cat "$tmp/configure.log" >&2
  fail "configuring the build in $build failed"
fi
cmake --build "$build" --target wendry -j "$(nproc)" || fail "the build in $build failed"
exe="$build/wendry"

# Self-contained: the only shared libraries are the C library's own parts.
libs="$(ldd "$exe")" || fail "ldd failed on $exe"
foreign="$(printf '%s\n' "$libs" | awk '{ print $1 }' |
  grep -Ev '^(linux-vdso\.so\.1|libc\.so\.6|libm\.so\.6|(/lib64/)?ld-linux-x86-64\.so\.2)$' || true)"
[ -z "$foreign" ] || fail "$exe is not self-contained; it needs:
$foreign"

# Any x86-64 Linux with glibc 2.35 or later runs it (Ubuntu 22.04, Debian 12, ...): the
# static libgcc's unwinder needs _dl_find_object of 2.35 (see also cmake/glibc_compat.cc).
glibc="$(objdump -T "$exe" | grep -o 'GLIBC_[0-9.]*' | sed 's/^GLIBC_//' | sort -uV | tail -n 1)"
if [ "$(printf '2.35\n%s\n' "$glibc" | sort -V | tail -n 1)" != 2.35 ]; then
  fail "$exe needs glibc $glibc; releases must run on glibc 2.35"
fi

# Every command but `update` installs the Claude Code plugin first: the executable runs in a
# home of its own, so it leaves the releaser's ~/.claude alone, and with a download server
# that refuses at once (a build tree holds no plugin copy of its own).
mkdir "$tmp/home"
if ! reported="$(HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" \
  WENDRY_DOWNLOAD_URL=http://127.0.0.1:1 "$exe" version 2>"$tmp/version.err")"; then
  cat "$tmp/version.err" >&2
  fail "$exe version failed"
fi
version="${reported#wendry }"
case "$version" in
  "$reported" | "" | *[[:space:]]*) fail "unexpected version text: $reported" ;;
esac
if [ -n "${WENDRY_VERSION:-}" ] && [ "$version" != "$WENDRY_VERSION" ]; then
  fail "the build reports $version, not WENDRY_VERSION $WENDRY_VERSION"
fi

strip -o "$stage/wendry-linux-amd64" "$exe"
chmod 0755 "$stage/wendry-linux-amd64"

# The plugin: every entry under wendry/, owned by 0:0, one time stamp, sorted, files 0644
# and scripts 0755.
epoch="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)}"
[ -n "$epoch" ] || epoch=0
mkdir "$tmp/plugin"
cp -R "$plugin" "$tmp/plugin/wendry"
find "$tmp/plugin/wendry" -type d -exec chmod 0755 {} +
find "$tmp/plugin/wendry" -type f | while IFS= read -r f; do
  if [ -x "$f" ] || [ "${f%.sh}" != "$f" ] || [ "$(head -c 2 "$f")" = "#!" ]; then
    chmod 0755 "$f"
  else
    chmod 0644 "$f"
  fi
done
tar -C "$tmp/plugin" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
  --format=pax --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime \
  -cf "$tmp/plugin.tar" wendry
gzip -9n <"$tmp/plugin.tar" >"$stage/wendry-plugin.tar.gz"

printf '%s\n' "$version" >"$stage/latest.txt"

for name in wendry-linux-amd64 wendry-plugin.tar.gz latest.txt; do
  minisign -S -s "$key" -m "$stage/$name" -t "file:$name version:$version" </dev/null >/dev/null ||
    fail "signing $name failed"
  minisign -Vq -p "$tmp/wendry.pub" -m "$stage/$name" >/dev/null ||
    fail "the signature of $name does not verify"
done

# Move into place with latest.txt last, so the new version is announced once its files
# are there.
cp "$tmp/wendry.pub" "$out/wendry.pub"
for name in wendry-linux-amd64 wendry-plugin.tar.gz latest.txt; do
  mv -f "$stage/$name.minisig" "$out/cli/$name.minisig"
  mv -f "$stage/$name" "$out/cli/$name"
done
echo "release: $version written to $out"
