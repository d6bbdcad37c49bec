#!/usr/bin/env bash
# Runs every row of the benchmark table once, one script after the other
# (each measures ws_* and its peer alternately in its own run), keeps each
# script's whole output in OUT (default /tmp/ws_bench.<time>) and prints
# the ratio lines of each row at the end.
#
#   bench/all.sh            ROUNDS=3 for every row (the rows' own sizes)
#   OUT=dir ROUNDS=5 bench/all.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${OUT:-/tmp/ws_bench.$(date -u +%Y%m%dT%H%M%S)}
mkdir -p "$out"
rows=(smtp_accept_5 smtp_accept_20 smtp_accept_20_slots durability_limit end_to_end pop3_large pop3_many pop3_many_all queue_run mx/run reader_index)
for row in "${rows[@]}"; do
  log=$out/${row//\//_}.txt
  echo "== $row ($(date -u +%H:%M:%S))"
  ROUNDS=${ROUNDS:-3} bash "$here/$row.sh" > "$log" 2>&1
  echo "   exit $?; output in $log"
done
echo
for row in "${rows[@]}"; do
  echo "== $row"
  grep -iE "ratio|median|per (accepted )?message|system calls|^load" "$out/${row//\//_}.txt" | sed 's/^/   /'
done
