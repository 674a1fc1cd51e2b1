#!/bin/sh
# Install the Debian packages wendry needs to build and test.
set -eu

PACKAGES="g++ cmake ninja-build pkg-config git python3 ca-certificates shellcheck jq \
  libfmt-dev libsimdjson-dev libcurl4-openssl-dev libarchive-dev libsodium-dev \
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev"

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
