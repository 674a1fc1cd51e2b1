#!/usr/bin/env bash
# Time `wendry transcript` (text and --json) on a large session log against `cat` of the same
# file, and report peak memory against the file's size.
#
#   bench/transcript_bench.sh [BINARY [LOG]]
#
# BINARY defaults to build/wendry. LOG defaults to the largest log of a generated 1 GiB tree
# in /tmp/wendry-bench-1g, the tree scan_bench.sh reads too (generated when missing by
# ../shared/tools/gen-sessions.py beside this repository; GEN_SESSIONS names another
# generator). Each command runs RUNS times (default 5) with its output sent to /dev/null;
# the best and the median wall times are reported.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/wendry}
log=${2:-}
runs=${RUNS:-5}

if [[ -z $log ]]; then
  tree=/tmp/wendry-bench-1g
  if [[ ! -d $tree ]]; then
    gen=${GEN_SESSIONS:-$here/../shared/tools/gen-sessions.py}
    python3 "$gen" --size 1G --seed 1 --out "$tree" --quiet
  fi
  log=$(find "$tree" -name '*.jsonl' -type f -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2-)
fi
[[ -x $bin ]] || { echo "no executable at $bin" >&2; exit 1; }
[[ -f $log ]] || { echo "no log at $log" >&2; exit 1; }

# A home of its own, with the plugin marked as installed so that no download is tried.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.claude"
HOME=$home "$bin" version 2> /dev/null | awk '{printf "%s", $2}' > "$home/.claude/wendry-plugin-version"

size=$(stat -c %s "$log")
cat "$log" > /dev/null  # into the page cache

# Print "best median" wall seconds of running "$@" $runs times.
wall() {
  local times=() t
  for ((i = 0; i < runs; i++)); do
    local start end
    start=$(date +%s%N)
    "$@" > /dev/null
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.3f %.3f\n", a[1]/1000, a[int((NR+1)/2)]/1000}'
}

# Print the peak resident set of "$@" in KiB.
peak() {
  /usr/bin/time -f %M "$@" 2>&1 > /dev/null | tail -1
}

echo "log: $log ($size bytes)"
read -r cat_best cat_median < <(wall cat "$log")
printf '%-22s best %6ss  median %6ss\n' "cat" "$cat_best" "$cat_median"
for mode in text json; do
  args=(transcript "$log")
  [[ $mode == json ]] && args=(transcript --json "$log")
  read -r best median < <(HOME=$home wall "$bin" "${args[@]}")
  kib=$(HOME=$home peak "$bin" "${args[@]}")
  awk -v m="$mode" -v b="$best" -v md="$median" -v cb="$cat_best" -v cm="$cat_median" \
      -v k="$kib" -v s="$size" 'BEGIN {
    printf "%-22s best %6.3fs  median %6.3fs  x%.1f of cat (median x%.1f)  peak %d MiB = %.2f x file\n",
      "wendry transcript " m, b, md, b / (cb > 0 ? cb : 0.001), md / (cm > 0 ? cm : 0.001),
      k / 1024, k * 1024 / s }'
done
