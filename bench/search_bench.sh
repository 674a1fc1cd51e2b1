#!/bin/sh
# Time `wendry search` over a large generated tree of session logs, for a rare and a common
# word, against `rg -c WORD` of the same tree, with peak memory and the load average at each
# figure. The search of a rare word should take at most 1.5 times as long as ripgrep's, and
# peak memory stay under 64 MiB.
#
#   bench/search_bench.sh [DIR] [RUNS]
#
# DIR (default /tmp/wendry-bench-1g, the tree the other benchmarks read) is generated once,
# 1 GiB with seed 1, when it does not exist, by ../shared/tools/gen-sessions.py beside this
# repository (GEN_SESSIONS names another generator). The binary is $WENDRY (default
# build/wendry beside this script's repository); RARE, NOWHERE and COMMON name the words.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-/tmp/wendry-bench-1g}
runs=${2:-5}
wendry=${WENDRY:-$here/build/wendry}
gen=${GEN_SESSIONS:-$here/../shared/tools/gen-sessions.py}
rare=${RARE:-continued}
nowhere=${NOWHERE:-quixotically}
common=${COMMON:-function}

if [ ! -x "$wendry" ]; then
  echo "no binary at $wendry (build first, or set WENDRY)" >&2
  exit 1
fi
if ! command -v rg > /dev/null 2>&1; then
  echo "no rg on PATH (scripts/install-deps.sh --tests installs ripgrep)" >&2
  exit 1
fi
if [ ! -d "$dir" ]; then
  echo "generating $dir ..." >&2
  python3 "$gen" --size 1G --seed 1 --out "$dir" --quiet
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/wendry-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home/.claude"
# A plugin marker of the binary's own version keeps the run from installing the plugin.
version=${WENDRY_VERSION_TEXT:-$(sed -n 's/^WENDRY_VERSION:STRING=//p' \
  "$(dirname "$wendry")/CMakeCache.txt" 2> /dev/null || true)}
printf '%s' "$version" > "$work/home/.claude/wendry-plugin-version"
find "$dir" -name '*.jsonl' -print0 > "$work/files"
bytes=$(xargs -0 cat < "$work/files" | wc -c) # also brings the files into the page cache
echo "files: $(tr -cd '\0' < "$work/files" | wc -c), bytes: $bytes"

# Print "<wall seconds> <peak RSS KiB> <hits> <CPU seconds>" of the command given; grep's
# convention of status 1 for nothing found is not a failure here.
measure() {
  status=0
  /usr/bin/time -v "$@" > "$work/out" 2> "$work/time" || status=$?
  if [ "$status" -gt 1 ]; then
    cat "$work/time" >&2
    exit 1
  fi
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f\n", s }')
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
  cpu=$(sed -n 's/.*\(User\|System\) time (seconds): //p' "$work/time" |
    awk '{ s += $1 } END { printf "%.2f\n", s }')
  echo "$wall $rss $(wc -l < "$work/out") $cpu"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
load() { cut -d' ' -f1 /proc/loadavg; }

for word in "$rare" "$nowhere" "$common"; do
  rg_runs=""
  search_runs=""
  loads=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    loads="$loads$(load)
"
    rg_runs="$rg_runs$(measure rg -c "$word" "$dir")
"
    search_runs="$search_runs$(HOME="$work/home" measure "$wendry" search "$word" "$dir")
"
    i=$((i + 1))
  done
  rg_med=$(printf '%s' "$rg_runs" | median)
  search_med=$(printf '%s' "$search_runs" | median)
  rg_cpu=$(printf '%s' "$rg_runs" | awk '{ print $4 }' | median)
  search_cpu=$(printf '%s' "$search_runs" | awk '{ print $4 }' | median)
  search_rss=$(printf '%s' "$search_runs" | awk '$2 > m { m = $2 } END { print m }')
  hits=$(printf '%s' "$search_runs" | awk 'NR == 1 { print $3 }')
  files=$(printf '%s' "$rg_runs" | awk 'NR == 1 { print $3 }')
  load_med=$(printf '%s' "$loads" | median)
  echo "\"$word\": rg -c: median $rg_med s of $runs ($files files)," \
    "wendry search: median $search_med s ($hits messages), peak RSS $((search_rss / 1024)) MiB," \
    "load average $load_med"
  awk -v r="$rg_med" -v s="$search_med" -v rc="$rg_cpu" -v sc="$search_cpu" \
    'BEGIN { printf "  search / rg: %.2f; CPU (user + sys) median %.2f s against %.2f s\n", s / r, sc, rc }'
done
echo "goal: at most 1.50 for the rare word, peak RSS under 64 MiB"
