#!/usr/bin/env bash
# The benchmark program of the durability protocols leaves what the
# protocols promise: every entry whole under its queue name (header naming
# its body, body of the size asked), no working header, no journal segment.
# Small segments make the journal rotate and retire several of them.
#   durability_limit_check.sh PATH_TO_durability_limit
set -euo pipefail
prog=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$prog" --writers 7 --messages 50 --size 1000 --segment 20000 --syncfs-gap-us 1000 "$dir" \
  journal journal-ahead journal-settler journal-settler-ahead today fsync nosync > "$dir/out"
[ "$(grep -c ' 7 writers: acknowledged ' "$dir/out")" = 7 ] || { cat "$dir/out"; exit 1; }
fail=0
for run in "$dir"/*.*/; do
  others=$(find "$run" -type f ! -name 'QHDR*.SMT' ! -name 'DBDY*.SMT')
  [ -z "$others" ] || { echo "$run: left $others"; fail=1; }
  for n in $(seq 0 49); do
    x=$(printf '%04X' "$n")
    first=
    [ -f "$run/QHDR$x.SMT" ] && IFS= read -r first < "$run/QHDR$x.SMT"
    [ "${first%$'\r'}" = "Q${run%/}/DBDY$x.SMT" ] || { echo "$run: header $x missing or wrong"; fail=1; }
  done
  bodies=$(stat -c %s "$run"/DBDY*.SMT | grep -cx 1000)
  [ "$bodies" = 50 ] || { echo "$run: $bodies whole bodies"; fail=1; }
done
exit $fail
