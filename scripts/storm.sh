#!/bin/sh
# Runs many seeds of the receiver lines' fault storm, in slices side by side.
#   scripts/storm.sh [kinds] [seeds per kind] [first seed] [parallel slices] [build dir]
# e.g. scripts/storm.sh "Chain Kelta" 2000 1 8 build-asan
# Each failing seed's schedule and the command that runs it alone go to
# <out>/<kind>-<first>.err; the summary lines ("STORM ...") are printed at the end,
# with the rows of cases a protocol cannot tell apart ("counted") beside the failures.
set -eu
kinds=${1:-"Chain ChainPaced VisonicPolled VisonicSendsItself VisonicNoPoll Kelta"}
seeds=${2:-2000}
first=${3:-1}
jobs=${4:-8}
build=${5:-build-asan}
slice=${STORM_SLICE:-50}
out=${STORM_OUT:-storm-out}
mkdir -p "$out"
# A copy of the test program of its own, so a rebuild meanwhile does not pull it away.
cp "$build/tests/test_card" "$out/test_card"
: "${ASAN_OPTIONS:=detect_leaks=1:abort_on_error=0}"
export ASAN_OPTIONS
# Slices of every kind in turn, so that a run cut short has covered each alike.
s=$first
while [ "$s" -lt $((first + seeds)) ]; do
  n=$slice
  [ $((s + n)) -gt $((first + seeds)) ] && n=$((first + seeds - s))
  for kind in $kinds; do echo "$kind $s $n"; done
  s=$((s + n))
done | xargs -P "$jobs" -L 1 sh -c '
  kind=$0 s=$1 n=$2
  ORVA_STORM_FIRST=$s ORVA_STORM_SEEDS=$n timeout 3600 "'"$out"'/test_card" \
    --gtest_filter="*Storm.$kind" >/dev/null 2>"'"$out"'/$kind-$s.err" || true'
for kind in $kinds; do
  cat "$out/$kind"-*.err 2>/dev/null | awk -v kind="$kind" '
    $1 == "STORM" && $2 == kind":" && $4 == "seeds" && $5 == "from" {
      runs += $3; failed += $7
      for (i = 1; i <= NF; ++i) if ($i == "acknowledgement") { a = $(i + 1) + 0; if (a > slow) { slow = a; seed = $(i + 4) + 0 } }
      for (i = 1; i <= NF; ++i) if ($i == "after" && $(i + 2) == "faults;") { q = $(i - 2) + 0; if (q > quiet) quiet = q }
    }
    $1 == "STORM" && $2 == kind":" && $5 == "broke" { broke[$6] += $3 }
    $1 == "STORM" && $2 == kind":" && $5 == "counted" { counted[$6] += $3 }
    END {
      printf "%s: %d seeds, %d failed; slowest acknowledgement %.2f s (seed %s), %.2f s after the faults\n", kind, runs, failed, slow, seed, quiet
      for (p in broke) printf "  %d broke %s\n", broke[p], p
      for (c in counted) printf "  %d counted %s (no failure)\n", counted[c], c
    }'
done
