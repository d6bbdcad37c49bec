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
  journal journal-ahead journal-settler today fsync nosync > "$dir/out"
[ "$(grep -c ' 7 writers: acknowledged ' "$dir/out")" = 6 ] || { cat "$dir/out"; exit 1; }
fail=0
for run in "$dir"/*.*/; do
  others=$(find "$run" -type f ! -name 'QHDR*.SMT' ! -name 'DBDY*.SMT')
  [ -z "$others" ] || { echo "$run: left $others"; fail=1; }
  for n in $(seq 0 49); do
    x=$(printf '%04X' "$n")
    hdr=$run/QHDR$x.SMT body=$run/DBDY$x.SMT
    if [ "$(head -c 1000 "$hdr" 2> /dev/null | head -1 | tr -d '\r')" != "Q${run%/}/DBDY$x.SMT" ] ||
      [ "$(stat -c %s "$body" 2> /dev/null)" != 1000 ]; then
      echo "$run: entry $x missing or wrong"
      fail=1
    fi
  done
done
exit $fail
