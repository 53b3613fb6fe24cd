#!/usr/bin/env bash
# Runs every benchmark program of a release tree in turn, each adding its
# figures to one results file, and writes one line per program to a times
# file: seconds it ran, its name, the load average as it ended, seconds it
# waited before it could start. A program that fails is named in the failed
# file and the rest still run.
#
# With BENCH_LOCK set to a lock file, each program runs under `flock` on it,
# so that on a machine where others measure too the benchmarks take turns
# (one program a take, never the whole run); a program's own time starts
# once it holds the lock, and the wait before is counted apart.
set -uo pipefail
dir=${1:?usage: bench-run.sh bench-folder results.tsv failed.txt times.txt}
results=${2:?} failed=${3:?} times=${4:?}
lock=${BENCH_LOCK:-}
now() { date +%s.%N; }
stamp=$(mktemp "${TMPDIR:-/tmp}/bench-started.XXXXXX")
trap 'rm -f "$stamp"' EXIT
for b in "$dir"/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "== $b"
  asked=$(now)
  if [ -n "$lock" ]; then
    # The start is stamped from inside the lock.
    flock "$lock" bash -c 'date +%s.%N >"$1"; shift; exec env "$@"' - "$stamp" BENCH_RESULTS="$results" "$b"
  else
    now >"$stamp"
    BENCH_RESULTS="$results" "$b"
  fi
  rc=$?
  ended=$(now)
  [ $rc -eq 0 ] || echo "${b##*/}" >>"$failed"
  started=$(cat "$stamp" 2>/dev/null || echo "$asked")
  awk -v a="$asked" -v s="$started" -v e="$ended" -v n="${b##*/}" -v l="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN { printf "%d %s %s %d\n", e - s + 0.5, n, l, s - a + 0.5 }' >>"$times"
done
exit 0
