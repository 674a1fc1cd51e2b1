#!/bin/sh
# Time `wendry sync --dry-run` over a large generated tree of session logs against `cat` of the
# same files, with peak memory. The scan should take at most twice as long as `cat`.
#
#   bench/scan_bench.sh [DIR] [RUNS]
#
# DIR (default /tmp/wendry-bench-1g, the tree transcript_bench.sh reads too) is generated once,
# 1 GiB with seed 1, when it does not exist, by ../shared/tools/gen-sessions.py beside this
# repository (GEN_SESSIONS names another generator). The binary is $WENDRY (default
# build/wendry beside this script's repository).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-/tmp/wendry-bench-1g}
runs=${2:-3}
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

work=$(mktemp -d "${TMPDIR:-/tmp}/wendry-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home/.config/wendry" "$work/home/.claude"
printf '{"api_key":"k"}\n' > "$work/home/.config/wendry/config.json"
# A plugin marker of the binary's own version keeps the run from installing the plugin.
version=${WENDRY_VERSION_TEXT:-$(sed -n 's/^WENDRY_VERSION:STRING=//p' \
  "$(dirname "$wendry")/CMakeCache.txt" 2> /dev/null || true)}
printf '%s' "$version" > "$work/home/.claude/wendry-plugin-version"
find "$dir" -name '*.jsonl' -print0 > "$work/files"
bytes=$(xargs -0 cat < "$work/files" | wc -c)  # also brings the files into the page cache
echo "files: $(tr -cd '\0' < "$work/files" | wc -c), bytes: $bytes"

# Print "<wall seconds> <peak RSS KiB>" of the command given.
measure() {
  /usr/bin/time -v "$@" > /dev/null 2> "$work/time" || {
    cat "$work/time" >&2
    exit 1
  }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f\n", s }')
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
  echo "$wall $rss"
}

best() { sort -n | head -1; }

cat_runs=""
scan_runs=""
i=0
while [ "$i" -lt "$runs" ]; do
  cat_runs="$cat_runs$(measure xargs -0 -a "$work/files" cat)
"
  scan_runs="$scan_runs$(HOME="$work/home" measure "$wendry" sync --dry-run "$dir")
"
  i=$((i + 1))
done

cat_best=$(printf '%s' "$cat_runs" | best)
scan_best=$(printf '%s' "$scan_runs" | best)
scan_rss=$(printf '%s' "$scan_runs" | awk '$2 > m { m = $2 } END { print m }')
echo "cat:  best ${cat_best% *} s of $runs"
echo "scan: best ${scan_best% *} s of $runs, peak RSS $((scan_rss / 1024)) MiB"
awk -v c="${cat_best% *}" -v s="${scan_best% *}" \
  'BEGIN { printf "scan / cat: %.2f (goal: at most 2.00)\n", s / c }'
