#!/bin/sh
# The cost of redaction: `wendry sync --dry-run` and a real sync against wendry-server on
# 127.0.0.1, each with and without --no-redact, over a generated tree with secrets planted in
# known places; then a check that `wendry redact` finds every planted secret and nothing else.
# Prints the median wall time of RUNS runs of each and the load average.
#
#   bench/session/redact_bench.sh [DIR] [RUNS]
#
# DIR (default /tmp/wendry-bench-1g) is the generated tree (made as bench/scan_bench.sh makes
# it when missing); a planted copy goes beside the work files and is removed at the end.
set -eu

here=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-/tmp/wendry-bench-1g}
runs=${2:-3}
wendry=${WENDRY:-$here/build/wendry}
server=${WENDRY_SERVER:-$here/build/src/server/wendry-server}
gen=${GEN_SESSIONS:-$here/../shared/tools/gen-sessions.py}

if [ ! -d "$dir" ]; then
  python3 "$gen" --size 1G --seed 1 --out "$dir" --quiet
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/wendry-redact-bench-XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

python3 "$here/bench/session/plant_secrets.py" "$dir" "$work/tree"
"$wendry" redact --json "$work/tree" > "$work/found.json"
python3 "$here/bench/session/plant_secrets.py" --check "$work/tree" "$work/found.json"

version=$(sed -n 's/^WENDRY_VERSION:STRING=//p' "$(dirname "$wendry")/CMakeCache.txt" || true)
mkdir -p "$work/home/.config/wendry" "$work/home/.claude"
printf '%s' "$version" > "$work/home/.claude/wendry-plugin-version"

seconds() {
  start=$(date +%s.%N)
  HOME="$work/home" "$@" > "$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# A fresh server for each real sync, so that every run uploads the whole tree.
start_server() {
  rm -rf "$work/data"
  "$server" serve --listen 127.0.0.1:0 --data "$work/data" --max-upload-bytes 1073741824 \
    > "$work/server.out" 2>&1 &
  pid=$!
  url=""
  tries=0
  while [ -z "$url" ] && [ "$tries" -lt 200 ]; do
    url=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$work/server.out")
    tries=$((tries + 1))
    [ -n "$url" ] || sleep 0.05
  done
  key=$("$server" user add --data "$work/data" bench | tail -n 1)
  printf '{"api_key":"%s","api_url":"%s"}\n' "$key" "$url" > "$work/home/.config/wendry/config.json"
}
stop_server() {
  kill "$pid"
  wait "$pid" 2> /dev/null || true
  pid=""
}

for mode in redact no-redact; do
  flag=""
  [ "$mode" = no-redact ] && flag=--no-redact
  dry=""
  real=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    printf '{"api_key":"k"}\n' > "$work/home/.config/wendry/config.json"
    dry="$dry$(seconds "$wendry" sync --dry-run $flag "$work/tree")
"
    start_server
    real="$real$(seconds "$wendry" sync $flag "$work/tree")
"
    stop_server
    i=$((i + 1))
  done
  echo "$mode: dry-run median $(printf '%s' "$dry" | median) s, sync median $(printf '%s' "$real" | median) s ($runs runs)"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
