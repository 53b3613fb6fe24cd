#!/usr/bin/env bash
# Prints the figures the benchmarks recorded (bench_util.h's Record: one
# tab-separated row each) as one table: benchmark, what it measures,
# figure, bound or peer, ratio, goal, verdict; then how many goals were met
# and missed. A second file, where given, names the benchmarks that failed
# (one a line): they are listed after the table, which ends in failure.
set -euo pipefail
file=${1:?usage: bench-table.sh results.tsv [failed.txt]}
failed=${2:-}
ending() {
  [ -n "$failed" ] && [ -s "$failed" ] || return 0
  echo "$(wc -l <"$failed") benchmark(s) failed, their figures missing above: $(tr '\n' ' ' <"$failed")"
  return 1
}
[ -s "$file" ] || { echo "no figures were recorded"; ending; exit; }
awk -F'\t' '
  { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) }
    rows = NR; if ($7 == "met") met++; else if ($7 == "missed") missed++; else open_++ }
  END {
    split("benchmark|what|figure|bound or peer|ratio|goal|verdict", head, "|")
    for (i = 1; i <= 7; i++) if (length(head[i]) > w[i]) w[i] = length(head[i])
    line = ""; for (i = 1; i <= 7; i++) line = line sprintf("%-*s  ", w[i], head[i]); print line
    line = ""; for (i = 1; i <= 7; i++) { d = sprintf("%*s", w[i], ""); gsub(/ /, "-", d); line = line d "  " } print line
    for (r = 1; r <= rows; r++) {
      line = ""; for (i = 1; i <= 7; i++) line = line sprintf("%-*s  ", w[i], cell[r, i]); print line
    }
    printf "\n%d goal(s) met, %d missed, %d without a bare bound\n", met, missed, open_
  }' "$file"
ending
