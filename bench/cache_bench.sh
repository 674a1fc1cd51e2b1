#!/bin/sh
# Time `wendry sync --dry-run` and `wendry usage --json` over a large generated tree of session
# logs three ways: with the cache of log summaries turned off (WENDRY_NO_CACHE=1), with the
# cache file removed before each run (a cold run, which reads every log and writes the cache),
# and with the cache written by an earlier run (a warm run, which reads no log). Goals: a warm
# run under 0.05 s, and a cold run at most 1.10 times the run without the cache.
#
#   bench/cache_bench.sh [DIR] [RUNS]
#
# DIR (default /tmp/wendry-bench-1g, the tree the other benchmarks read) is generated once,
# 1 GiB with seed 1, when it does not exist, by ../shared/tools/gen-sessions.py beside this
# repository (GEN_SESSIONS names another generator). Each of the six runs is made RUNS times
# (default 5), in turn, and the medians are given with the median 1-minute load average at
# their start: the machine may be shared. The binary is $WENDRY (default build/wendry beside
# this script's repository).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-/tmp/wendry-bench-1g}
runs=${2:-5}
wendry=${WENDRY:-$here/build/wendry}
gen=${GEN_SESSIONS:-$here/../shared/tools/gen-sessions.py}

if [ ! -x "$wendry" ]; then
  echo "no binary at $wendry (build first, or set WENDRY)" >&2
  exit 1
fi
if [ ! -d "$dir" ]; then
  echo "generating $dir ..." >&2
  python3 "$gen" --size 1G --seed 1 --out "$dir" --quiet
fi
dir=$(cd "$dir" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/wendry-cache-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
home=$work/home
mkdir -p "$home/.config/wendry" "$home/.claude"
printf '{"api_key":"k"}\n' > "$home/.config/wendry/config.json"
# A plugin marker of the binary's own version keeps the runs from installing the plugin.
version=${WENDRY_VERSION_TEXT:-$(sed -n 's/^WENDRY_VERSION:STRING=//p' \
  "$(dirname "$wendry")/CMakeCache.txt" 2> /dev/null || true)}
printf '%s' "$version" > "$home/.claude/wendry-plugin-version"
cache=$home/.cache/wendry/summaries.bin
find "$dir" -name '*.jsonl' -print0 > "$work/files"
bytes=$(xargs -0 cat < "$work/files" | wc -c)  # also brings the files into the page cache
echo "files: $(tr -cd '\0' < "$work/files" | wc -c), bytes: $bytes"

# Run wendry with the arguments given (after "off", "cold" or "warm"); print "<wall seconds>
# <1-minute load average at the start>".
measure() {
  mode=$1
  shift
  case $mode in
    cold) rm -f "$cache" ;;
    warm) [ -f "$cache" ] || HOME=$home "$wendry" "$@" > /dev/null 2>&1 ;;
  esac
  load=$(cut -d' ' -f1 /proc/loadavg)
  start=$(date +%s%N)
  if [ "$mode" = off ]; then
    HOME=$home TZ=UTC WENDRY_NO_CACHE=1 "$wendry" "$@" > "$work/out" 2> "$work/err"
  else
    HOME=$home TZ=UTC "$wendry" "$@" > "$work/out" 2> "$work/err"
  fi || {
    cat "$work/err" >&2
    exit 1
  }
  end=$(date +%s%N)
  echo "$((end - start)) $load" | awk '{ printf "%.3f %s\n", $1 / 1e9, $2 }'
}

# The median of column `$1`.
median_of() { awk -v c="$1" '{ print $c }' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for command in sync usage; do
  if [ "$command" = sync ]; then
    set -- sync --dry-run "$dir"
  else
    set -- usage --json "$dir"
  fi
  : > "$work/off" && : > "$work/cold" && : > "$work/warm"
  i=0
  while [ "$i" -lt "$runs" ]; do
    for mode in off cold warm; do
      line=$(measure "$mode" "$@")
      echo "  $* [$mode]: $line (s, load)" | sed "s|$dir|DIR|"
      echo "$line" >> "$work/$mode"
    done
    i=$((i + 1))
  done
  off=$(median_of 1 < "$work/off")
  cold=$(median_of 1 < "$work/cold")
  warm=$(median_of 1 < "$work/warm")
  load=$(cat "$work/off" "$work/cold" "$work/warm" | median_of 2)
  echo "$command: no cache $off s, cold $cold s, warm $warm s (medians of $runs, load $load)"
  awk -v o="$off" -v c="$cold" -v w="$warm" 'BEGIN {
    printf "  cold / no cache: %.2f (goal: at most 1.10); warm: %.3f s (goal: under 0.050)\n",
      c / o, w
  }'
done
echo "cache file: $(wc -c < "$cache") bytes for $(tr -cd '\0' < "$work/files" | wc -c) logs"
