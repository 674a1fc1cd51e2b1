#!/bin/sh
# Many clients at once against one wendry-server on 127.0.0.1: each client is its own user
# and runs `wendry sync` over its own share of a generated tree of session logs. Prints the
# wall time, the clients that failed, what the server stored and its peak resident memory.
#
#   bench/server/load_bench.sh [DIR] [CLIENTS]
#
# DIR (default /tmp/wendry-scan-1g) is generated once, 1 GiB with seed 1, when it does not
# exist; CLIENTS defaults to 64. The binaries are $WENDRY and $WENDRY_SERVER (default
# build/wendry and build/src/server/wendry-server of this repository).
set -eu

here=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-/tmp/wendry-scan-1g}
clients=${2:-64}
wendry=${WENDRY:-$here/build/wendry}
server=${WENDRY_SERVER:-$here/build/src/server/wendry-server}
gen=${GEN_SESSIONS:-/work/shared/tools/gen-sessions.py}

for program in "$wendry" "$server"; do
  if [ ! -x "$program" ]; then
    echo "no binary at $program (build first, or set WENDRY and WENDRY_SERVER)" >&2
    exit 1
  fi
done
if [ ! -d "$dir" ]; then
  echo "generating $dir ..." >&2
  python3 "$gen" --size 1G --seed 1 --out "$dir" --quiet
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/wendry-load-XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$server" serve --listen 127.0.0.1:0 --data "$work/data" > "$work/server.out" 2>&1 &
pid=$!
url=""
tries=0
while [ -z "$url" ] && [ "$tries" -lt 200 ]; do
  url=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$work/server.out")
  tries=$((tries + 1))
  [ -n "$url" ] || sleep 0.05
done
if [ -z "$url" ]; then
  cat "$work/server.out" >&2
  exit 1
fi

# The logs of the tree, dealt out to the clients in turn under their project directories;
# hard links keep the shares free of copies (and of symbolic links, which the scan does not
# follow).
version=${WENDRY_VERSION_TEXT:-$(sed -n 's/^WENDRY_VERSION:STRING=//p' \
  "$(dirname "$wendry")/CMakeCache.txt" 2> /dev/null || true)}
i=0
while [ "$i" -lt "$clients" ]; do
  home="$work/c$i"
  mkdir -p "$home/.config/wendry" "$home/.claude" "$home/share"
  key=$("$server" user add --data "$work/data" "user$i" | tail -n 1)
  printf '{"api_key":"%s","api_url":"%s"}\n' "$key" "$url" > "$home/.config/wendry/config.json"
  printf '%s' "$version" > "$home/.claude/wendry-plugin-version"
  i=$((i + 1))
done
n=0
find "$dir" -name '*.jsonl' -type f | sort > "$work/logs"
while read -r log; do
  share="$work/c$((n % clients))/share/$(basename "$(dirname "$log")")"
  mkdir -p "$share"
  ln "$log" "$share/"
  n=$((n + 1))
done < "$work/logs"
bytes=$(find "$dir" -name '*.jsonl' -print0 | xargs -0 cat | wc -c)
echo "clients: $clients, logs: $n, bytes: $bytes"

# The automatic update check at the end of a sync goes to a closed port.
start=$(date +%s.%N)
i=0
while [ "$i" -lt "$clients" ]; do
  (HOME="$work/c$i" XDG_CONFIG_HOME="$work/c$i/.xdg" WENDRY_DOWNLOAD_URL=http://127.0.0.1:1 \
    "$wendry" sync "$work/c$i/share" > "$work/c$i/out" 2>&1
  echo $? > "$work/c$i/status") &
  i=$((i + 1))
done
wait_clients=0
while [ "$wait_clients" -lt "$clients" ]; do
  wait_clients=$(find "$work" -maxdepth 2 -name status | wc -l)
  [ "$wait_clients" -ge "$clients" ] || sleep 0.1
done
end=$(date +%s.%N)

failed=0
for status in "$work"/c*/status; do
  [ "$(cat "$status")" = 0 ] || failed=$((failed + 1))
done
stored=$(find "$work/data/uploads" -name '*.jsonl' -print0 | xargs -0 cat | wc -c)
peak=$(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$pid/status")
echo "wall: $(echo "$end - $start" | bc) s, failed clients: $failed, stored bytes: $stored, server peak: $peak"
if [ "$failed" -gt 0 ]; then
  for out in "$work"/c*/out; do
    grep -h -i error "$out" | head -n 3
  done
  exit 1
fi
