#!/bin/sh
# Install the Debian packages wendry needs to build and test, and the source of the
# Debian libraries the release build (scripts/release.sh) compiles into the program.
#
# WENDRY_DEPS_CACHE  where those sources are kept (default ${XDG_CACHE_HOME:-$HOME/.cache}/wendry);
#                    the release build looks in the same place.
set -eu

# minisign signs releases; dpkg-dev unpacks Debian sources; zlib1g-dev has the static zlib
# that the release build links libarchive's gzip reader with.
PACKAGES="g++ cmake ninja-build pkg-config git python3 ca-certificates shellcheck jq \
  libfmt-dev libsimdjson-dev libcurl4-openssl-dev libarchive-dev libsodium-dev \
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libsqlite3-dev libmicrohttpd-dev \
  minisign dpkg-dev zlib1g-dev clang-19 libclang-rt-19-dev llvm-19 \
  zsh fish groff-base chromium"
# libmicrohttpd-dev is wendry-server's HTTP layer; libcpp-httplib-dev only builds the local
# stand-in servers and clients of the tests and benchmarks.
# clang-19 and its runtime libraries (libFuzzer, the sanitizers) build the fuzz targets:
# bookworm's older clangs do not enable libstdc++ 12's <expected>. llvm-19 brings the
# symbolizer that puts function names and lines into their crash reports.
# zsh, fish and groff-base are for the tests only: they check that the generated shell
# completions parse and that the man page reads without warnings. chromium, headless, drives
# the dashboard's pages in a test.

# node and npm run the MCP client end-to-end test; keep a newer node that is already there.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES="$PACKAGES nodejs npm"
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

# Debian ships simdjson only as a shared library. The release build compiles the source of
# the installed version instead, kept here once fetched.
cache="${WENDRY_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/wendry}"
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

# The official MCP SDK client that drives `wendry mcp` in the tests, installed here from the
# committed lock file so that the tests themselves never need the network. Reinstalled when
# the lock file changes.
sdk="$cache/mcp_sdk"
lock="$(dirname "$0")/../tests/mcp_sdk/package-lock.json"
if ! cmp -s "$lock" "$sdk/package-lock.json" 2>/dev/null ||
  [ ! -f "$sdk/node_modules/@modelcontextprotocol/sdk/package.json" ]; then
  mkdir -p "$cache"
  work="$(mktemp -d "$cache/.mcp_sdk.XXXXXX")"
  cp "$(dirname "$0")/../tests/mcp_sdk/package.json" "$lock" "$work/"
  if ! (cd "$work" && npm ci --no-audit --no-fund --loglevel=error) >"$work/log" 2>&1; then
    cat "$work/log" >&2
    echo "install-deps: could not install the MCP SDK test client with npm" >&2
    rm -rf "$work"
    exit 1
  fi
  rm -f "$work/log"
  rm -rf "$sdk"
  mv "$work" "$sdk"
fi
