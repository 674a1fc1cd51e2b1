#!/bin/sh
# The peak resident memory of one wendry-server on 127.0.0.1 while it takes in and indexes
# one large session log, uploaded by the real `wendry sync`. Prints the log's size, the
# server's peak (VmHWM) before the upload and after it, the time the sync took and how many
# texts the server indexed.
#
#   bench/server/upload_memory_bench.sh [SIZE] [DIR]
#
# SIZE (default 150M) is the size of the one log that gen-sessions.py writes into DIR
# (default /tmp/wendry-upload-SIZE) when it holds none yet. The binaries are $WENDRY and
# $WENDRY_SERVER (default build/wendry and build/src/server/wendry-server of this
# repository).
set -eu

here=$(cd "$(dirname "$0")/../.." && pwd)
size=${1:-150M}
dir=${2:-/tmp/wendry-upload-$size}
wendry=${WENDRY:-$here/build/wendry}
server=${WENDRY_SERVER:-$here/build/src/server/wendry-server}
gen=${GEN_SESSIONS:-/work/shared/tools/gen-sessions.py}

for program in "$wendry" "$server"; do
  if [ ! -x "$program" ]; then
    echo "no binary at $program (build first, or set WENDRY and WENDRY_SERVER)" >&2
    exit 1
  fi
done
if [ -z "$(find "$dir" -name '*.jsonl' 2> /dev/null | head -n 1)" ]; then
  echo "generating $dir ..." >&2
  python3 "$gen" --size "$size" --files 1 --dist uniform --empty-share 0 --agent-share 0 \
    --seed 1 --out "$dir" --quiet
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/wendry-upload-mem-XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

key=$("$server" user add --data "$work/data" bench | tail -n 1)
: > "$work/server.out"  # there before the server writes to it, for the wait below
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

home="$work/home"
mkdir -p "$home/.config/wendry" "$home/.claude"
printf '{"api_key":"%s","api_url":"%s"}\n' "$key" "$url" > "$home/.config/wendry/config.json"
version=${WENDRY_VERSION_TEXT:-$(sed -n 's/^WENDRY_VERSION:STRING=//p' \
  "$(dirname "$wendry")/CMakeCache.txt" 2> /dev/null || true)}
printf '%s' "$version" > "$home/.claude/wendry-plugin-version"

peak() { sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$pid/status"; }
bytes=$(find "$dir" -name '*.jsonl' -print0 | xargs -0 cat | wc -c)
echo "log bytes: $bytes"
echo "server peak before: $(peak)"
start=$(date +%s.%N)
# The automatic update check at the end of a sync goes to a closed port.
if ! HOME="$home" XDG_CONFIG_HOME="$home/.xdg" WENDRY_DOWNLOAD_URL=http://127.0.0.1:1 \
  "$wendry" sync --no-redact "$dir" > "$work/sync.out" 2>&1; then
  cat "$work/sync.out" >&2
  exit 1
fi
end=$(date +%s.%N)
echo "server peak after: $(peak), sync: $(echo "$end - $start" | bc) s"
if command -v sqlite3 > /dev/null; then
  echo "texts indexed: $(sqlite3 "$work/data/wendry.db" 'SELECT count(*) FROM search_texts')"
fi
