#!/usr/bin/env bash
# End to end: N messages of SIZE bytes over CONC connections, from
# smtp-source to ws_oxn until every message is in the local mailbox (each
# message delivered by the ws_oxd that the listener starts), against a
# private Postfix (smtpd, queue manager, virtual delivery to mbox) with the
# same load, alternately (A B A B ...) in one run inside a private network
# namespace. Then a queue run of QN local entries by one "ws_oxd -qr -x".
#
#   bench/agent/run.sh                 N=2000 SIZE=4096 CONC=5 ROUNDS=3 QN=10000
#   WS_BIN=dir N=... SIZE=... CONC=... ROUNDS=... QN=... bench/agent/run.sh
#
# Prints one line per run, the medians and the ratios. Needs root (for the
# namespace and Postfix) and the postfix package (smtp-source).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
peer=$root/bench/peers/postfix_peer.sh
WS_BIN=${WS_BIN:-$root/build/bin}
N=${N:-2000}
SIZE=${SIZE:-4096}
CONC=${CONC:-5}
ROUNDS=${ROUNDS:-3}
QN=${QN:-10000}

if [ "${OXD_BENCH_NS:-}" != 1 ]; then
  for p in ws_oxn ws_oxd; do
    [ -x "$WS_BIN/$p" ] || { echo "no $p in $WS_BIN (build first or set WS_BIN)" >&2; exit 1; }
  done
  command -v smtp-source > /dev/null || { echo "smtp-source missing (package postfix)" >&2; exit 1; }
  exec "$root/tests/support/netns.sh" --real-root --addr 127.0.0.2 --hostname mailhost.test \
    --host "127.0.0.1 mailhost.test localhost" --host "127.0.0.2 peer.test" --no-resolver \
    -- env OXD_BENCH_NS=1 WS_BIN="$WS_BIN" N="$N" SIZE="$SIZE" CONC="$CONC" ROUNDS="$ROUNDS" QN="$QN" bash "$0" "$@"
fi

# shellcheck source=../lib.sh
. "$root/bench/lib.sh"

work=$(mktemp -d /tmp/oxd_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # Postfix's own user must reach its directories below

# One run of ws_oxn + ws_oxd: "seconds accept_seconds oxn_peak_kB agent_peak_kB delivered".
# The agents live a few milliseconds each; the peak of one is measured on an
# entry of the same size after the run.
run_suite() {
  local d=$work/suite$1
  install_suite "$d" ws_oxn ws_oxd
  (cd "$d/run" && exec env $(suite_env "$d") "$d/bin/ws_oxn" < /dev/null > "$d/out.txt" 2>&1) &
  local pid=$!
  wait_port 127.0.0.1
  local t0 t1 t2
  t0=$(now)
  smtp-source -s "$CONC" -l "$SIZE" -m "$N" -f bench@client.test -t root@mailhost.test 127.0.0.1:25
  t1=$(now)
  local end=$((SECONDS + 300))
  while [ "$(count_from "$d/MAIL/root")" -lt "$N" ] && [ $SECONDS -lt $end ]; do sleep 0.01; done
  t2=$(now)
  local delivered oxnpeak
  delivered=$(count_from "$d/MAIL/root")
  oxnpeak=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid"
  wait "$pid" || true
  local left
  left=$(find "$d/MAIL/SPOOL" -iname 'qhdr*' | wc -l)
  [ "$left" -eq 0 ] || echo "warning: $left entries left in the spool" >&2
  make_spool_entries "$d/MAIL" 1 "$SIZE"
  (cd "$d/run" && exec env $(suite_env "$d") /usr/bin/time -f %M -o "$d/agentpeak" "$d/bin/ws_oxd" \
    "$d/MAIL/SPOOL/QHDR0000.SMT" < /dev/null > /dev/null 2>&1)
  echo "$(echo "$t2 - $t0" | bc -l) $(echo "$t1 - $t0" | bc -l) $oxnpeak $(cat "$d/agentpeak") $delivered"
}

# One run of Postfix: "seconds accept_seconds total_kB largest_kB delivered".
run_pfx() {
  local d=$work/pfx$1
  "$peer" start "$d" 127.0.0.2 bench.test
  local t0 t1 t2
  t0=$(now)
  smtp-source -s "$CONC" -l "$SIZE" -m "$N" -f bench@client.test -t root@bench.test 127.0.0.2:25
  t1=$(now)
  "$peer" wait-delivered "$d" "$N" 300 || true
  t2=$(now)
  local mem
  mem=$("$peer" mem "$d")
  local delivered
  delivered=$(cat "$d"/mail/* 2> /dev/null | grep -c '^From ' || true)
  "$peer" stop "$d"
  echo "$(echo "$t2 - $t0" | bc -l) $(echo "$t1 - $t0" | bc -l) $mem $delivered"
}

# A queue run over QN entries for root: "seconds delivered peak_kB".
run_queue() {
  local d=$work/queue
  install_suite "$d" ws_oxn ws_oxd
  make_spool_entries "$d/MAIL" "$QN" "$SIZE"
  sync
  local t0 t1
  t0=$(now)
  (cd "$d/run" && exec env $(suite_env "$d") /usr/bin/time -f %M -o "$d/peak" "$d/bin/ws_oxd" "-qr -x" \
    < /dev/null > "$d/out.txt" 2>&1)
  t1=$(now)
  echo "$(echo "$t1 - $t0" | bc -l) $(count_from "$d/MAIL/root") $(cat "$d/peak")"
  rm -rf "$d"
}

echo "end to end: $N messages of $SIZE bytes over $CONC connections (one per message), $ROUNDS rounds"
load_line before
for f in st sa so sg pt pa pm px; do : > "$work/$f"; done
for r in $(seq "$ROUNDS"); do
  read -r t a opeak apeak got < <(run_suite "$r")
  printf 'ws_oxn+ws_oxd run %d: all delivered after %.3f s (accepted after %.3f s), %s delivered; peak ws_oxn %s kB, one ws_oxd %s kB\n' \
    "$r" "$t" "$a" "$got" "$opeak" "$apeak"
  echo "$t" >> "$work/st"; echo "$a" >> "$work/sa"; echo "$opeak" >> "$work/so"; echo "$apeak" >> "$work/sg"
  read -r t a ptot pmax got < <(run_pfx "$r")
  printf 'postfix        run %d: all delivered after %.3f s (accepted after %.3f s), %s delivered; %s kB PSS of all processes, %s kB largest peak\n' \
    "$r" "$t" "$a" "$got" "$ptot" "$pmax"
  echo "$t" >> "$work/pt"; echo "$a" >> "$work/pa"; echo "$ptot" >> "$work/pm"; echo "$pmax" >> "$work/px"
  # Between pairs, never between the two sides of one.
  rm -rf "$work/suite$r" "$work/pfx$r"
done
load_line after
pair_ratios "postfix/ours time ratio" "$work/pt" "$work/st"
st=$(median < "$work/st"); pt=$(median < "$work/pt")
printf 'median time to all delivered: ws_oxn+ws_oxd %.3f s, postfix %.3f s; postfix/ours time ratio %.2f (above 1: ours is faster)\n' \
  "$st" "$pt" "$(echo "$pt / $st" | bc -l)"
printf 'median acceptance time: ours %.3f s, postfix %.3f s\n' "$(median < "$work/sa")" "$(median < "$work/pa")"
so=$(median < "$work/so"); sg=$(median < "$work/sg"); pm=$(median < "$work/pm"); px=$(median < "$work/px")
printf 'median memory: ws_oxn peak %s kB + ws_oxd peak %s kB = %s kB; postfix %s kB PSS of all processes (largest peak %s kB); postfix/ours %.1f\n' \
  "$so" "$sg" "$((so + sg))" "$pm" "$px" "$(echo "$pm / ($so + $sg)" | bc -l)"

[ "$QN" -gt 0 ] || exit 0
echo "queue run: $QN local entries of $SIZE bytes, one ws_oxd -qr -x"
read -r qt qgot qpeak < <(run_queue)
printf 'queue run: %.3f s, %s delivered, %.0f entries/s, agent peak %s kB\n' "$qt" "$qgot" "$(echo "$QN / $qt" | bc -l)" "$qpeak"
