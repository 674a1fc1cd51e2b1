#!/bin/sh
# Install what wendry needs, from Debian's packages (with sudo when not run as root).
#
#   scripts/install-deps.sh            what building and running wendry and wendry-server need
#   scripts/install-deps.sh --tests    and what the test suite needs (scripts/test.sh runs this)
#   scripts/install-deps.sh --release  and what scripts/release.sh needs, with the source of
#                                      Debian's simdjson (scripts/release.sh runs this)
#   scripts/install-deps.sh --print    with any of the above: print the packages and install
#                                      nothing
#
# WENDRY_DEPS_CACHE  where the fetched sources and the tests' MCP SDK are kept (default
#                    ${XDG_CACHE_HOME:-$HOME/.cache}/wendry); the build looks in the same place.
set -eu

tests=0
release=0
print=0
for arg in "$@"; do
  case "$arg" in
    --tests) tests=1 ;;
    --release) release=1 ;;
    --print) print=1 ;;
    *)
      echo "usage: scripts/install-deps.sh [--tests] [--release] [--print]" >&2
      exit 2
      ;;
  esac
done

# Building and running. ca-certificates lets the program check the service's certificate;
# libmicrohttpd-dev is wendry-server's HTTP layer, libpq-dev its PostgreSQL client.
PACKAGES="g++ cmake ninja-build pkg-config ca-certificates \
  libfmt-dev libsimdjson-dev libcurl4-openssl-dev libarchive-dev libsodium-dev \
  libsqlite3-dev libmicrohttpd-dev libpq-dev"

# The release build, which links its libraries statically: minisign signs the release,
# dpkg-dev unpacks Debian's source of simdjson, zlib1g-dev has the static zlib that
# libarchive's gzip reader is linked with; git dates the plugin archive's entries.
RELEASE_PACKAGES="minisign dpkg-dev zlib1g-dev git"

# The tests:
# - GoogleTest, and cpp-httplib for the stand-in servers;
# - clang-19 and its runtime libraries (libFuzzer, the sanitizers) build the fuzz targets:
#   bookworm's older clangs do not enable libstdc++ 12's <expected>; llvm-19 brings the
#   symbolizer that puts function names and lines into their crash reports;
# - shellcheck checks the scripts; jq is one of the programs the plugin's hooks may find;
# - zsh, fish and groff-base check that the generated completions parse and that the man page
#   reads without warnings; chromium, headless, drives the dashboard's pages; python3 reads
#   the plugin archive in the release test, which needs the release packages too;
# - PostgreSQL (server and client) and HAProxy, for the service's tests with a
#   PostgreSQL store and behind a proxy, which come with those features;
# - Google Benchmark builds the benchmarks (-DWENDRY_BUILD_BENCHMARKS=ON); ripgrep is the peer
#   bench/search_bench.sh times `wendry search` against.
TEST_PACKAGES="libgtest-dev libgmock-dev libcpp-httplib-dev \
  clang-19 libclang-rt-19-dev llvm-19 shellcheck jq zsh fish groff-base chromium python3 \
  postgresql-15 postgresql-client-15 haproxy libbenchmark-dev ripgrep $RELEASE_PACKAGES"
# node and npm run the MCP SDK's client in the tests; keep a newer node that is already there.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  TEST_PACKAGES="$TEST_PACKAGES nodejs npm"
fi

if [ "$tests" = 1 ]; then
  PACKAGES="$PACKAGES $TEST_PACKAGES"
fi
if [ "$release" = 1 ]; then
  PACKAGES="$PACKAGES $RELEASE_PACKAGES"
fi
# shellcheck disable=SC2086  # one word a package
PACKAGES="$(printf '%s\n' $PACKAGES | sort -u)"

if [ "$print" = 1 ]; then
  printf '%s\n' "$PACKAGES"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

cache="${WENDRY_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/wendry}"

# Debian ships simdjson only as a shared library. The release build compiles the source of
# the installed version instead, kept here once fetched.
if [ "$release" = 1 ]; then
  simdjson_version="$(dpkg-query -W -f='${Version}' libsimdjson-dev)"
  upstream="${simdjson_version#*:}"
  upstream="${upstream%-*}"
  if [ ! -f "$cache/simdjson-$upstream/singleheader/simdjson.cpp" ]; then
    if ! apt-cache showsrc simdjson 2>/dev/null | grep -qx "Version: $simdjson_version"; then
      # Add a source entry for the Debian archive the system already uses.
      list=/etc/apt/sources.list.d/wendry-deb-src.sources
      if [ ! -f "$list" ]; then
        codename="$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release | tr -d '"')"
        # shellcheck disable=SC2016  # apt fills in $(REPO_URI) itself
        uri="$(apt-get indextargets --format '$(REPO_URI)' "Release: $codename" \
          'Created-By: Packages' 2>/dev/null | head -n 1)"
        entry="$(mktemp)"
        printf 'Types: deb-src\nURIs: %s\nSuites: %s %s-updates\nComponents: main\n' \
          "${uri:-http://deb.debian.org/debian/}" "$codename" "$codename" >"$entry"
        if [ -f /usr/share/keyrings/debian-archive-keyring.gpg ]; then
          echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" >>"$entry"
        fi
        $SUDO install -m 0644 "$entry" "$list"
        rm -f "$entry"
      fi
      $SUDO apt-get update -qq
    fi
    mkdir -p "$cache"
    work="$(mktemp -d "$cache/.fetch.XXXXXX")"
    # apt's download sandbox user must be able to write here when run as root.
    chmod 0755 "$work"
    if ! (cd "$work" && apt-get source -qq "simdjson=$simdjson_version") >"$work/log" 2>&1; then
      cat "$work/log" >&2
      echo "install-deps: could not fetch the source of simdjson $simdjson_version" >&2
      rm -rf "$work"
      exit 1
    fi
    rm -rf "${cache:?}/simdjson-$upstream"
    mv "$work/simdjson-$upstream" "$cache/simdjson-$upstream"
    rm -rf "$work"
  fi
fi

# npm packages the tests run, each installed here from its committed lock file so that the
# tests themselves never need the network, and reinstalled when the lock file changes: the
# official MCP SDK client that drives `wendry mcp`, and s3rver, the local S3-compatible server
# that the service's bucket store is tested against.
# npm_install DIR MODULE WHAT: install tests/DIR's lock file into $cache/DIR, unless
# node_modules/MODULE is there from the same lock file.
npm_install() {
  dest="$cache/$1"
  lock="$(dirname "$0")/../tests/$1/package-lock.json"
  if ! cmp -s "$lock" "$dest/package-lock.json" 2>/dev/null ||
    [ ! -f "$dest/node_modules/$2/package.json" ]; then
    mkdir -p "$cache"
    work="$(mktemp -d "$cache/.$1.XXXXXX")"
    cp "$(dirname "$0")/../tests/$1/package.json" "$lock" "$work/"
    if ! (cd "$work" && npm ci --no-audit --no-fund --loglevel=error) >"$work/log" 2>&1; then
      cat "$work/log" >&2
      echo "install-deps: could not install $3 with npm" >&2
      rm -rf "$work"
      exit 1
    fi
    rm -f "$work/log"
    rm -rf "$dest"
    mv "$work" "$dest"
  fi
}
if [ "$tests" = 1 ]; then
  npm_install mcp_sdk @modelcontextprotocol/sdk "the MCP SDK test client"
  npm_install s3rver s3rver "s3rver, the tests' S3 server"
fi
