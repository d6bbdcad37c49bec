#!/usr/bin/env bash
# Row "durability limit": the best acceptance rate the listener's
# durability protocols allow in the spool's file system, without SMTP
# (build/bin/durability_limit, from bench/listener/durability_limit.cpp:
# W writer threads, each waiting for its entry's acknowledgement before the
# next), measured alternately with ws_oxn's own accept runs (the accept
# rows' load, bench/listener/run.sh with ONLY=oxn), 5 and 20 at once. Prints
# each protocol's limit per round and their medians with the ratios between
# them, and ws_oxn's accept rate as a share of the limit of PROTOCOL (the
# protocol ws_oxn uses; by default journal-best, the best of the journal's
# variants in each round; journal-sustained is the best of each variant's
# lesser rate, acknowledged or in place), of each pair in pair order and
# their median.
#
#   bench/durability_limit.sh        N=2000 messages of SIZE=4096 bytes, ROUNDS=3
#   PROTOCOL=today CONCS="5" BENCH_DIR=/var/tmp bench/durability_limit.sh
#
# Both run in BENCH_DIR (default /tmp, where the accept rows put their
# spools); nothing is removed before the end. The 20-connection runs of
# ws_oxn serve all 20 at once (SLOTS=20, as bench/smtp_accept_20_slots.sh).
# Needs root (ws_oxn runs in a private network namespace).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
LIMIT=${LIMIT:-$root/build/bin/durability_limit}
N=${N:-2000}
SIZE=${SIZE:-4096}
ROUNDS=${ROUNDS:-3}
CONCS=${CONCS:-5 20}
PROTOCOL=${PROTOCOL:-journal-best}
journals=(journal journal-ahead journal-settler journal-settler-ahead)
protocols=("${journals[@]}" today fsync nosync)
[ -x "$LIMIT" ] || { echo "no durability_limit at $LIMIT (build first or set LIMIT)" >&2; exit 1; }

work=$(mktemp -d "${BENCH_DIR:-/tmp}/oxn_limit.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "load: $N messages of $SIZE bytes, ${CONCS// / and } writers or connections, $ROUNDS rounds; limit threads: 8 file syncers (today, fsync); 1 journal writer, 2 entry writers and 1 syncer, or 1 settler (journal-settler*); syncfs at most every 10 ms"
load_line before
for c in $CONCS; do
  for r in $(seq "$ROUNDS"); do
    "$LIMIT" --writers "$c" --messages "$N" --size "$SIZE" "$work" "${protocols[@]}" > "$work/limit$c.$r"
    line="limit round $r, $c writers, acknowledged / in place msg/s:"
    for p in "${protocols[@]}"; do
      read -r ack place < <(awk -v p="$p" '$1 == p {print $5, $11}' "$work/limit$c.$r")
      echo "$ack" >> "$work/$p.$c"
      echo "$place" >> "$work/$p.$c.place"
      line+=" $p $ack / $place,"
    done
    echo "${line%,}"
    # The journal's best in this round: the most acknowledged of its variants.
    for p in "${journals[@]}"; do tail -n 1 "$work/$p.$c"; done | sort -g | tail -1 >> "$work/journal-best.$c"
    # What it sustains: the most, over its variants, of the lesser of the
    # two rates (acknowledgements can run ahead of the entries only for a
    # while: the records wait in memory until their entries are in place).
    for p in "${journals[@]}"; do paste "$work/$p.$c" "$work/$p.$c.place" | tail -n 1 |
      awk '{print ($1 < $2) ? $1 : $2}'; done | sort -g | tail -1 >> "$work/journal-sustained.$c"
    out=$(WORK="$work/oxn$c.$r" ONLY=oxn ROUNDS=1 STRACE=0 CONC="$c" N="$N" SIZE="$SIZE" \
      SLOTS="$([ "$c" -gt 5 ] && echo "$c")" bash "$here/listener/run.sh" 2>&1)
    secs=$(awk '/^ws_oxn  run 1:/ {print $4}' <<< "$out")
    [ -n "$secs" ] || { echo "$out" >&2; exit 1; }
    calc "$N / $secs" >> "$work/oxn.$c"
    printf 'ws_oxn  round %d, %d connections: %.0f msg/s (%s)\n' "$r" "$c" "$(calc "$N / $secs")" \
      "$(sed -n 's/^ws_oxn cpu \(.*\)/cpu \1/p' <<< "$out")"
  done
done
load_line after
for c in $CONCS; do
  line="median limits at $c writers, acknowledged / in place msg/s:"
  for p in "${protocols[@]}"; do line+=" $p $(median < "$work/$p.$c") / $(median < "$work/$p.$c.place"),"; done
  echo "${line%,}; journal-best $(median < "$work/journal-best.$c") acknowledged, journal-sustained $(median < "$work/journal-sustained.$c")"
  for p in journal-best journal-sustained "${journals[@]}" fsync nosync; do
    pair_ratios "limit ratio $p/today at $c writers" "$work/$p.$c" "$work/today.$c"
  done
  printf 'median: ws_oxn %.0f msg/s over %d connections\n' "$(median < "$work/oxn.$c")" "$c"
  pair_ratios "ws_oxn accept rate as a share of the protocol's limit ($PROTOCOL, $c connections)" "$work/oxn.$c" "$work/$PROTOCOL.$c"
  for p in journal-best journal-sustained "${protocols[@]}"; do
    [ "$p" = "$PROTOCOL" ] && continue
    pair_ratios "  as a share of $p's limit" "$work/oxn.$c" "$work/$p.$c"
  done
done
