#!/bin/sh
# Time `wendry usage --json` over a large generated tree of session logs against
# `ccusage daily --offline --json` on the same tree, with peak memory, and compare their token
# totals. Goals: at most 0.25 times ccusage's wall time and 0.2 times its peak memory, under
# 64 MiB, with the same four totals.
#
#   bench/usage_bench.sh [DIR] [RUNS]
#
# DIR (default /tmp/wendry-bench-1g, the tree the other benchmarks read) is generated once,
# 1 GiB with seed 1, when it does not exist, by ../shared/tools/gen-sessions.py beside this
# repository (GEN_SESSIONS names another generator). The two programs run in turn RUNS times
# (default 5) and the medians are given, each run with the load average of the machine as it
# started. The binary is $WENDRY (default build/wendry beside this script's repository);
# ccusage is installed from bench/ccusage/package-lock.json into bench/ccusage/node_modules
# the first time, and run as npm installs it. It reads $CLAUDE_CONFIG_DIR/projects, a link to
# DIR here.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-/tmp/wendry-bench-1g}
runs=${2:-5}
wendry=${WENDRY:-$here/build/wendry}
gen=${GEN_SESSIONS:-$here/../shared/tools/gen-sessions.py}
peer_dir=$here/bench/ccusage
ccusage=$peer_dir/node_modules/.bin/ccusage

if [ ! -x "$wendry" ]; then
  echo "no binary at $wendry (build first, or set WENDRY)" >&2
  exit 1
fi
if [ ! -x "$ccusage" ]; then
  echo "installing ccusage into $peer_dir ..." >&2
  (cd "$peer_dir" && npm ci --no-audit --no-fund > /dev/null)
fi
if [ ! -d "$dir" ]; then
  echo "generating $dir ..." >&2
  python3 "$gen" --size 1G --seed 1 --out "$dir" --quiet
fi
dir=$(cd "$dir" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/wendry-usage-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home" "$work/claude"
ln -s "$dir" "$work/claude/projects"
find "$dir" -name '*.jsonl' -print0 > "$work/files"
bytes=$(xargs -0 cat < "$work/files" | wc -c)  # also brings the files into the page cache
echo "files: $(tr -cd '\0' < "$work/files" | wc -c), bytes: $bytes"
echo "ccusage: $("$ccusage" --version)"

# Run the command given with its output in $work/out; print "<wall seconds> <peak RSS KiB>
# <1-minute load average at the start>".
measure() {
  load=$(cut -d' ' -f1 /proc/loadavg)
  /usr/bin/time -v "$@" > "$work/out" 2> "$work/time" || {
    cat "$work/time" >&2
    exit 1
  }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f\n", s }')
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
  echo "$wall $rss $load"
}

# The median of column `$1`.
median_of() { awk -v c="$1" '{ print $c }' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

wendry_runs=""
peer_runs=""
i=0
while [ "$i" -lt "$runs" ]; do
  line=$(HOME="$work/home" TZ=UTC measure "$wendry" usage --json "$dir")
  cp "$work/out" "$work/wendry.json"
  echo "  wendry usage:  $line (s, KiB, load)"
  wendry_runs="$wendry_runs$line
"
  line=$(CLAUDE_CONFIG_DIR="$work/claude" TZ=UTC measure "$ccusage" daily --offline --json)
  cp "$work/out" "$work/ccusage.json"
  echo "  ccusage daily: $line (s, KiB, load)"
  peer_runs="$peer_runs$line
"
  i=$((i + 1))
done

w_wall=$(printf '%s' "$wendry_runs" | median_of 1)
w_rss=$(printf '%s' "$wendry_runs" | median_of 2)
w_load=$(printf '%s' "$wendry_runs" | median_of 3)
p_wall=$(printf '%s' "$peer_runs" | median_of 1)
p_rss=$(printf '%s' "$peer_runs" | median_of 2)
p_load=$(printf '%s' "$peer_runs" | median_of 3)
echo "wendry usage --json:            median ${w_wall} s, peak RSS $((w_rss / 1024)) MiB (load ${w_load}) of $runs"
echo "ccusage daily --offline --json: median ${p_wall} s, peak RSS $((p_rss / 1024)) MiB (load ${p_load}) of $runs"
awk -v w="$w_wall" -v p="$p_wall" -v wr="$w_rss" -v pr="$p_rss" 'BEGIN {
  printf "time: %.3f of ccusage (goal: at most 0.25); memory: %.3f (goal: at most 0.20, and under 64 MiB: %s)\n",
    w / p, wr / pr, (wr < 65536 ? "yes" : "no")
}'

# The four token totals of each, side by side.
python3 - "$work/wendry.json" "$work/ccusage.json" << 'EOF'
import json, sys
ours = json.load(open(sys.argv[1]))["totals"]
theirs = json.load(open(sys.argv[2]))["totals"]
pairs = [("input", "input_tokens", "inputTokens"), ("output", "output_tokens", "outputTokens"),
         ("cache creation", "cache_creation_tokens", "cacheCreationTokens"),
         ("cache read", "cache_read_tokens", "cacheReadTokens")]
same = True
for name, a, b in pairs:
    same = same and ours[a] == theirs[b]
    print(f"  {name:15} wendry {ours[a]:>15,}  ccusage {theirs[b]:>15,}  difference {ours[a] - theirs[b]:,}")
print(f"  cost (USD)      wendry {ours['cost_usd']:>15,.2f}  ccusage {theirs['totalCost']:>15,.2f}")
print("token totals: " + ("the same" if same else "DIFFERENT"))
EOF
