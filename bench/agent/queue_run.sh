#!/usr/bin/env bash
# A queue run of QN local entries: one "ws_oxd -qr -x" over a spool of QN
# entries of SIZE bytes for one local user, against a private Postfix that
# holds the same QN messages in its queue (accepted with delivery deferred)
# and is then told to deliver them all (postqueue -f) into its mbox,
# alternately (A B A B ...) in one run inside a private network namespace.
#
#   bench/agent/queue_run.sh           QN=10000 SIZE=4096 ROUNDS=3
#
# Prints one line per run, the entries per second, the ratio of each pair
# and their median, and the peak memory of each side. Needs root (for the
# namespace and Postfix) and the postfix package.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
peer=$root/bench/peers/postfix_peer.sh
WS_BIN=${WS_BIN:-$root/build/bin}
QN=${QN:-10000}
SIZE=${SIZE:-4096}
ROUNDS=${ROUNDS:-3}

if [ "${OXQ_BENCH_NS:-}" != 1 ]; then
  [ -x "$WS_BIN/ws_oxd" ] || { echo "no ws_oxd in $WS_BIN (build first or set WS_BIN)" >&2; exit 1; }
  command -v smtp-source > /dev/null || { echo "smtp-source missing (package postfix)" >&2; exit 1; }
  exec "$root/tests/support/netns.sh" --real-root --addr 127.0.0.2 --hostname mailhost.test \
    --host "127.0.0.1 mailhost.test localhost" --host "127.0.0.2 peer.test" --no-resolver \
    -- env OXQ_BENCH_NS=1 WS_BIN="$WS_BIN" QN="$QN" SIZE="$SIZE" ROUNDS="$ROUNDS" BENCH_DIR="${BENCH_DIR:-}" bash "$0" "$@"
fi

work=$(mktemp -d "${BENCH_DIR:-/tmp}/oxq_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # Postfix's own user must reach its directories

# shellcheck source=../lib.sh
. "$root/bench/lib.sh"

# One queue run: "seconds delivered peak_kB".
run_suite() {
  local d=$work/suite$1
  mkdir -p "$d/bin" "$d/run" "$d/MAIL/CFG" "$d/MAIL/SPOOL" "$d/MAIL/LOCKS" "$d/home"
  cp "$WS_BIN/ws_oxd" "$d/bin/"
  printf 'root\r\n' > "$d/MAIL/CFG/USERS.SYS"
  printf 'postmaster\r\n' > "$d/MAIL/CFG/ALIASES.SYS"
  : > "$d/MAIL/SPOOL/SYSLOG"
  printf '[_GLOBAL]\r\nMAILDIR=%s\r\n[_MAIL]\r\nUSERID=root\r\n[root]\r\nMAILADDR=root\r\n[_aliases]\r\npostmaster=root\r\n' \
    "$d/MAIL" > "$d/run/WS_ORVEX.INI"
  make_spool_entries "$d/MAIL" "$QN" "$SIZE"
  sync
  local t0 t1
  t0=$(now)
  (cd "$d/run" && HOME=$d/home XDG_CONFIG_HOME=$d/home/.config XDG_DATA_HOME=$d/home/.local/share \
    /usr/bin/time -f %M -o "$d/peak" "$d/bin/ws_oxd" "-qr -x" < /dev/null > "$d/out.txt" 2>&1)
  t1=$(now)
  local left
  left=$(find "$d/MAIL/SPOOL" -iname 'qhdr*' | wc -l)
  [ "$left" -eq 0 ] || echo "warning: $left entries left in the spool" >&2
  echo "$(calc "$t1 - $t0") $(count_from "$d/MAIL/root") $(cat "$d/peak")"
}

# Postfix: QN messages accepted and held, then all delivered at once:
# "seconds delivered total_peak_kB largest_peak_kB".
run_pfx() {
  local d=$work/pfx$1
  "$peer" start "$d" 127.0.0.2 bench.test hold
  smtp-source -s 10 -l "$SIZE" -m "$QN" -f bench@client.test -t root@bench.test 127.0.0.2:25
  postconf -c "$d/etc" -e defer_transports= > /dev/null
  script -qec "postfix -c $d/etc reload" /dev/null > /dev/null 2>&1 || true
  sleep 1
  sync
  local t0 t1
  t0=$(now)
  postqueue -c "$d/etc" -f
  "$peer" wait-delivered "$d" "$QN" 600 || true
  t1=$(now)
  local mem
  mem=$("$peer" mem "$d")
  local got
  got=$(count_from "$d"/mail/*)
  "$peer" stop "$d"
  echo "$(calc "$t1 - $t0") $got $mem"
}

echo "queue run: $QN local entries of $SIZE bytes, $ROUNDS rounds"
load_line before
: > "$work/a"; : > "$work/b"; : > "$work/am"; : > "$work/bm"
for r in $(seq "$ROUNDS"); do
  read -r t got peak < <(run_suite "$r")
  printf 'ws_oxd -qr -x run %d: %.3f s, %.0f entries/s, %s delivered, peak %s kB\n' "$r" "$t" "$(calc "$QN / $t")" "$got" "$peak"
  echo "$t" >> "$work/a"; echo "$peak" >> "$work/am"
  read -r t got ptot pmax < <(run_pfx "$r")
  printf 'postfix flush  run %d: %.3f s, %.0f entries/s, %s delivered, %s kB PSS of all processes (largest peak %s kB)\n' \
    "$r" "$t" "$(calc "$QN / $t")" "$got" "$ptot" "$pmax"
  echo "$t" >> "$work/b"; echo "$ptot" >> "$work/bm"
  # Between pairs, never between the two sides of one.
  rm -rf "$work/suite$r" "$work/pfx$r"
done
load_line after
pair_ratios "postfix/ours time ratio" "$work/b" "$work/a"
a=$(median < "$work/a"); b=$(median < "$work/b")
printf 'median: ws_oxd %.0f entries/s, postfix %.0f entries/s\n' "$(calc "$QN / $a")" "$(calc "$QN / $b")"
printf 'median peak memory: ws_oxd %s kB; postfix %s kB PSS of all processes\n' "$(median < "$work/am")" "$(median < "$work/bm")"
