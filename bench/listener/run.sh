#!/usr/bin/env bash
# Messages accepted per second into the spool: ws_oxn against Postfix's
# smtpd, the same load from Postfix's smtp-source for both, measured
# alternately (A B A B ...) in one run inside a private network namespace.
# ws_oxn runs with a stub ws_oxd beside it that exits at once, so only the
# acceptance is measured; Postfix's figure is its acceptance too (smtp-source
# ends when the last message has its 250).
#
#   bench/listener/run.sh            N=2000 messages of SIZE=4096 bytes over
#                                    CONC=5 connections, ROUNDS=3 of each
#   WS_OXN=path N=... SIZE=... CONC=... ROUNDS=... SAME_CONN=1 BENCH_DIR=/var/tmp JOURNAL=0 bench/listener/run.sh
#
# WORK=dir runs in that directory and leaves it there (for a caller that
# runs other work between rounds and removes everything at its end).
# SAME_CONN=1 sends every message of a client over one connection
# (smtp-source -d) instead of one connection per message. ONLY=oxn or
# ONLY=postfix runs one side alone (no ratio). FLOW0=1 runs a second
# Postfix in every round, with in_flow_delay = 0s (its default of 1s stalls
# its own accepts when many clients send at once), and prints the ratios
# against both.
# Prints one line per run and the medians with their ratio. Needs root
# (for the namespace and Postfix) and the postfix package.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
peer=$root/bench/peers/postfix_peer.sh
WS_OXN=${WS_OXN:-$root/build/bin/ws_oxn}
N=${N:-2000}
SIZE=${SIZE:-4096}
CONC=${CONC:-5}
ROUNDS=${ROUNDS:-3}
SAME_CONN=${SAME_CONN:-0}
ONLY=${ONLY:-}
SLOTS=${SLOTS:-}  # the listener's SLOTS setting (connections served at once); empty: its default
JOURNAL=${JOURNAL:-}  # the listener's JOURNAL setting (0: every entry synced in files); empty: its default

if [ "${OXN_BENCH_NS:-}" != 1 ]; then
  [ -x "$WS_OXN" ] || { echo "no ws_oxn at $WS_OXN (build first or set WS_OXN)" >&2; exit 1; }
  command -v smtp-source > /dev/null || { echo "smtp-source missing (package postfix)" >&2; exit 1; }
  exec "$root/tests/support/netns.sh" --real-root --addr 127.0.0.2 --hostname mailhost.test \
    --host "127.0.0.1 mailhost.test localhost" --host "127.0.0.2 peer.test" --no-resolver \
    -- env OXN_BENCH_NS=1 WS_OXN="$WS_OXN" N="$N" SIZE="$SIZE" CONC="$CONC" ROUNDS="$ROUNDS" \
    SAME_CONN="$SAME_CONN" ONLY="$ONLY" SLOTS="$SLOTS" JOURNAL="$JOURNAL" WRAP="${WRAP:-}" STRACE="${STRACE:-1}" BENCH_DIR="${BENCH_DIR:-}" \
    FLOW0="${FLOW0:-}" TRACE_DIR="${TRACE_DIR:-}" WORK="${WORK:-}" bash "$0" "$@"
fi
# shellcheck source=../lib.sh
. "$root/bench/lib.sh"

# Runs keep their files until the end: deleting thousands of files between
# runs would make the next run's file creation slower (the file system
# passes over recently freed inodes), whichever side comes next.
if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "${BENCH_DIR:-/tmp}/oxn_bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
chmod 755 "$work"  # Postfix's own user must reach its directories

# TRACE_DIR=dir keeps the strace run's trace files there.
trace=${TRACE_DIR:-$work/trace}

source_opts=(-s "$CONC" -l "$SIZE" -m "$N" -f bench@client.test)
[ "$SAME_CONN" = 1 ] && source_opts+=(-d)

# One run of ws_oxn: prints "seconds peak_kB queued".
run_oxn() {
  local d=$work/oxn$1
  mkdir -p "$d/bin" "$d/run" "$d/MAIL/CFG" "$d/MAIL/SPOOL" "$d/MAIL/LOCKS" "$d/home"
  cp "$WS_OXN" "$d/bin/ws_oxn"
  printf '#!/bin/sh\nexit 0\n' > "$d/bin/ws_oxd"
  chmod +x "$d/bin/ws_oxd"
  printf 'root\r\n' > "$d/MAIL/CFG/USERS.SYS"
  printf 'postmaster\r\n' > "$d/MAIL/CFG/ALIASES.SYS"
  : > "$d/MAIL/SPOOL/SYSLOG"
  printf '[_GLOBAL]\r\nMAILDIR=%s\r\n[_aliases]\r\npostmaster=root\r\n' "$d/MAIL" > "$d/run/WS_ORVEX.INI"
  # smtp-source's connections stand for many clients but all come from one
  # address: the per-address limit is off.
  printf '[_SMTP]\r\nPERHOST=0\r\n' >> "$d/run/WS_ORVEX.INI"
  [ -n "$SLOTS" ] && printf 'SLOTS=%s\r\n' "$SLOTS" >> "$d/run/WS_ORVEX.INI"
  [ -n "$JOURNAL" ] && printf 'JOURNAL=%s\r\n' "$JOURNAL" >> "$d/run/WS_ORVEX.INI"
  # The settings of a running server are old files: the settings and user
  # caches trust only files unchanged for two seconds (not timed).
  sleep 2.1
  local tracer=()
  [ "${2:-}" = strace ] && mkdir -p "$trace" && tracer=(strace -f -ff -o "$trace/t")
  # WRAP="perf record -g -o /tmp/oxn.perf --" runs ws_oxn under a profiler.
  [ -z "${2:-}" ] && [ -n "${WRAP:-}" ] && read -r -a tracer <<< "$WRAP"
  (cd "$d/run" && HOME=$d/home XDG_CONFIG_HOME=$d/home/.config XDG_DATA_HOME=$d/home/.local/share \
    exec "${tracer[@]}" "$d/bin/ws_oxn" < /dev/null > "$d/out.txt" 2>&1) &
  local pid=$!
  wait_port 127.0.0.1
  local t0 t1
  t0=$(now)
  smtp-source "${source_opts[@]}" -t root@mailhost.test 127.0.0.1:25
  t1=$(now)
  local mem cpu
  [ "${2:-}" = strace ] && pid=$(pgrep -P "$pid" -x ws_oxn || echo "$pid")
  [ -n "${WRAP:-}" ] && pid=$(pgrep -P "$pid" -x ws_oxn || echo "$pid")
  mem=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
  cpu=$(awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$pid/stat")
  kill -USR1 "$pid"
  sleep 0.2
  echo "ws_oxn cpu ${cpu}s, $(grep -a 'msgs synced' "$d/out.txt" | tail -1)" >&2
  local queued
  queued=$(find "$d/MAIL/SPOOL" -name 'QHDR*' | wc -l)
  kill -TERM "$pid"
  wait "$!" 2> /dev/null || true
  while kill -0 "$pid" 2> /dev/null; do sleep 0.05; done
  echo "$(calc "$t1 - $t0") $mem $queued"
}

# One run of Postfix: prints "seconds pss_kB largest_peak_kB queued". With
# a second argument "flow0", one with in_flow_delay = 0s.
run_pfx() {
  local d=$work/pfx$1${2:-}
  # Postfix keeps what it accepted, like ws_oxn with its stub agent, so that
  # neither side deletes thousands of files during the benchmark.
  if [ "${2:-}" = flow0 ]; then
    "$peer" start "$d" 127.0.0.2 bench.test hold
    "$peer" stop "$d"
    postconf -c "$d/etc" -e "in_flow_delay = 0s"
  fi
  "$peer" start "$d" 127.0.0.2 bench.test hold
  local t0 t1
  t0=$(now)
  smtp-source "${source_opts[@]}" -t root@bench.test 127.0.0.2:25
  t1=$(now)
  local mem
  mem=$("$peer" mem "$d")
  local queued
  queued=$("$peer" queued "$d")
  "$peer" stop "$d"
  echo "$(calc "$t1 - $t0") $mem $queued"
}


echo "load: $N messages of $SIZE bytes over $CONC connections$([ "$SAME_CONN" = 1 ] && echo ', one connection per client' || echo ', one connection per message'), $ROUNDS rounds"
load_line before
: > "$work/a" && : > "$work/b" && : > "$work/c" && : > "$work/am" && : > "$work/bm" && : > "$work/bmax"
for r in $(seq "$ROUNDS"); do
  if [ "$ONLY" != postfix ]; then
  read -r ts tm tq < <(run_oxn "$r")
  printf 'ws_oxn  run %d: %.3f s, %.0f msg/s, peak %s kB, %s queued\n' "$r" "$ts" "$(calc "$N / $ts")" "$tm" "$tq"
  echo "$ts" >> "$work/a"
  echo "$tm" >> "$work/am"
  fi
  [ "$ONLY" = oxn ] && continue
  read -r ps pm pmax pq < <(run_pfx "$r")
  printf 'postfix run %d: %.3f s, %.0f msg/s, %s kB PSS of all processes (largest peak %s kB), %s queued\n' \
    "$r" "$ps" "$(calc "$N / $ps")" "$pm" "$pmax" "$pq"
  echo "$ps" >> "$work/b"
  echo "$pm" >> "$work/bm"
  echo "$pmax" >> "$work/bmax"
  if [ -n "${FLOW0:-}" ]; then
    read -r ps pm pmax pq < <(run_pfx "$r" flow0)
    printf 'postfix in_flow_delay=0s run %d: %.3f s, %.0f msg/s, %s kB PSS of all processes, %s queued\n' \
      "$r" "$ps" "$(calc "$N / $ps")" "$pm" "$pq"
    echo "$ps" >> "$work/c"
  fi
done
load_line after
if [ "${STRACE:-1}" = 1 ] && command -v strace > /dev/null && [ "$ONLY" != postfix ]; then
  # One more run of ws_oxn under strace (not timed): the system calls per
  # accepted message of ws_oxn's own threads and of the starts of the
  # agents (the stub agent itself is not counted).
  run_oxn strace strace > /dev/null
  sleep 0.5
  read -r total rest < <(suite_syscalls "$trace/t" fsync fdatasync newfstatat statx openat sendto write clone3)
  echo "system calls per accepted message, ws_oxn alone (strace -f): $(calc "$total / $N")$(
    for kv in $rest; do printf ', %s %.2f' "${kv%=*}" "$(calc "${kv#*=} / $N")"; done)"
fi
[ -n "$ONLY" ] && exit 0
a=$(median < "$work/a")
b=$(median < "$work/b")
# Throughput ratio = the peer's time / ours.
pair_ratios "ws_oxn/postfix throughput ratio" "$work/b" "$work/a"
[ -n "${FLOW0:-}" ] && pair_ratios "ws_oxn/postfix (in_flow_delay=0s) throughput ratio" "$work/c" "$work/a"
printf 'median: ws_oxn %.0f msg/s, postfix %.0f msg/s; ws_oxn/postfix throughput ratio %.2f\n' \
  "$(calc "$N / $a")" "$(calc "$N / $b")" "$(calc "$b / $a")"
printf 'median memory: ws_oxn peak %s kB; postfix %s kB PSS of all processes, %s kB largest peak\n' \
  "$(median < "$work/am")" "$(median < "$work/bm")" "$(median < "$work/bmax")"
