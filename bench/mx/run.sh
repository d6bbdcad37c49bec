#!/usr/bin/env bash
# End to end to another domain's mail host found by MX: N messages of SIZE
# bytes over CONC connections from smtp-source to a relay, which finds the
# MX of remote.test through a DNS server of the benchmark's own and
# delivers there (a private Postfix on 127.0.0.3 delivering to mbox). The
# relay is ws_oxn + ws_oxd (127.0.0.1) or a private Postfix relaying the
# same load (127.0.0.2), alternately (A B A B ...) in one run inside a
# private network namespace. Time counts until the destination has taken
# every message into its queue (its queue manager has logged it), where
# the relay's work ends; the destination keeps them there. With AT=mbox
# it delivers them into one mbox and time counts until all are there:
# that file takes one message at a time, so its rate, the same for both
# relays, is then what the row measures.
#
#   bench/mx/run.sh                    N=1000 SIZE=4096 CONC=5 ROUNDS=3
#   WS_BIN=dir N=... SIZE=... CONC=... ROUNDS=... AT=queue|mbox bench/mx/run.sh
# Each run of the suite also says the CPU time per message of the listener
# and of the agents (the listener's children, each queue run's own counted
# in), read after the clock once the agents have ended.
#   KEEP=1 keeps the benchmark's directory (each run's suite logs and spool,
#   both Postfix instances) and says where it is;
#   WRAP="strace -f -tt -o FILE" runs ws_oxn, and the agents it starts,
#   under a tracer (for a look at where the time goes; not for figures).
#
# Needs root (namespace, Postfix), the postfix package (smtp-source) and
# python3-dnslib.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
peer=$root/bench/peers/postfix_peer.sh
WS_BIN=${WS_BIN:-$root/build/bin}
N=${N:-1000}
SIZE=${SIZE:-4096}
CONC=${CONC:-5}
ROUNDS=${ROUNDS:-3}
AT=${AT:-queue}

if [ "${MX_BENCH_NS:-}" != 1 ]; then
  for p in ws_oxn ws_oxd; do
    [ -x "$WS_BIN/$p" ] || { echo "no $p in $WS_BIN (build first or set WS_BIN)" >&2; exit 1; }
  done
  command -v smtp-source > /dev/null || { echo "smtp-source missing (package postfix)" >&2; exit 1; }
  /usr/bin/python3 -c 'import dnslib' 2> /dev/null || { echo "python3-dnslib missing" >&2; exit 1; }
  exec unshare -nmu env MX_BENCH_NS=1 WS_BIN="$WS_BIN" bash "$0" "$@"
fi

# shellcheck source=../lib.sh
. "$root/bench/lib.sh"

work=$(mktemp -d /tmp/mx_bench.XXXXXX)
dnspid=""
cleanup() {
  [ -n "$dnspid" ] && kill "$dnspid" 2> /dev/null
  "$peer" stop "$work/dest" > /dev/null 2>&1 || true
  "$peer" stop "$work/relay" > /dev/null 2>&1 || true
  if [ -n "${KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
chmod 755 "$work"  # Postfix's own user must reach its directories below
ip link set lo up
for i in 2 3 53; do ip addr add 127.0.0.$i/8 dev lo; done
hostname mailhost.test
printf '127.0.0.1 mailhost.test localhost\n' > "$work/hosts"
printf 'nameserver 127.0.0.53\n' > "$work/resolv.conf"
mount --bind "$work/hosts" /etc/hosts
mount --bind "$work/resolv.conf" /etc/resolv.conf

# remote.test takes its mail at mx.remote.test; its own address record
# names a host that takes no mail, as for many domains.
/usr/bin/python3 "$here/dns_zone.py" 127.0.0.53 remote.test=MX:10:mx.remote.test \
  mx.remote.test=A:127.0.0.3 remote.test=A:127.0.0.4 > "$work/dns.out" 2>&1 &
dnspid=$!
for _ in $(seq 100); do grep -q ready "$work/dns.out" 2> /dev/null && break; sleep 0.05; done


# The destination: a fresh Postfix for remote.test on 127.0.0.3.
start_dest() {
  rm -rf "$work/dest"
  if [ "$AT" = mbox ]; then
    "$peer" start "$work/dest" 127.0.0.3 remote.test
  else
    "$peer" start "$work/dest" 127.0.0.3 remote.test hold
  fi
}
delivered() {
  if [ "$AT" = mbox ]; then
    cat "$work"/dest/mail/* 2> /dev/null | grep -c '^From ' || true
  else
    # Once a message is in the queue its queue manager logs its sender
    # (a held message is looked at again only minutes later).
    grep -c 'postfix/qmgr\[[0-9]*\]: [0-9A-F]*: from=<' "$work/dest/maillog" 2> /dev/null || true
  fi
}
wait_dest() {
  local end=$((SECONDS + 300))
  while [ "$(delivered)" -lt "$N" ] && [ $SECONDS -lt $end ]; do sleep 0.02; done
}

# The relay Postfix: mail for any domain from loopback, found by MX.
start_relay() {
  local d=$work/relay
  if [ ! -f "$d/etc/main.cf" ]; then
    "$peer" start "$d" 127.0.0.2 relay-local.test
    "$peer" stop "$d"
    postconf -c "$d/etc" -e "smtp_dns_support_level = enabled" "myhostname = relay.test" \
      "virtual_mailbox_domains =" "smtp_host_lookup = dns"
  fi
  "$peer" start "$d" 127.0.0.2
}


# One run through ws_oxn + ws_oxd: "seconds accept_seconds delivered left".
run_suite() {
  local d=$work/suite$1
  install_suite "$d" ws_oxn ws_oxd
  printf '[_SMTP]\r\nBINDADDR=127.0.0.1\r\n' >> "$d/run/WS_ORVEX.INI"
  start_dest
  (cd "$d/run" && exec env HOME="$d/home" XDG_CONFIG_HOME="$d/home/.config" XDG_DATA_HOME="$d/home/.local/share" \
    ${WRAP:-} "$d/bin/ws_oxn" < /dev/null > "$d/out.txt" 2>&1) &
  local pid=$!
  wait_port 127.0.0.1
  local t0 t1 t2
  t0=$(now)
  smtp-source -s "$CONC" -l "$SIZE" -m "$N" -f bench@client.test -t root@remote.test 127.0.0.1:25
  t1=$(now)
  wait_dest
  t2=$(now)
  local got left
  got=$(delivered)
  # The CPU time of the listener and of the agents it waited for (each
  # queue run waits for its own), once the agents have ended (after the
  # clock). Without WRAP only (the tracer would be counted).
  local cpu="- -" agents
  if [ -z "${WRAP:-}" ]; then
    for _ in $(seq 500); do
      pgrep -P "$pid" > /dev/null || break
      sleep 0.01
    done
    cpu=$(sed 's/.*) //' "/proc/$pid/stat" | awk -v hz="$(getconf CLK_TCK)" -v n="$N" \
      '{printf "%.3f %.3f", ($12 + $13) * 1000 / hz / n, ($14 + $15) * 1000 / hz / n}')
  fi
  kill -TERM "$pid"
  wait "$pid" || true
  agents=$(grep -o '^OXD-[0-9] ([0-9]*)' "$d/MAIL/SPOOL/SYSLOG" | sort -u | wc -l)
  left=$(find "$d/MAIL/SPOOL" -iname 'qhdr*' | wc -l)
  "$peer" stop "$work/dest"
  echo "$(echo "$t2 - $t0" | bc -l) $(echo "$t1 - $t0" | bc -l) $got $left $cpu $agents"
}

# One run through the relay Postfix: "seconds accept_seconds delivered".
run_pfx() {
  start_dest
  start_relay
  local t0 t1 t2
  t0=$(now)
  smtp-source -s "$CONC" -l "$SIZE" -m "$N" -f bench@client.test -t root@remote.test 127.0.0.2:25
  t1=$(now)
  wait_dest
  t2=$(now)
  local got
  got=$(delivered)
  "$peer" stop "$work/relay"
  "$peer" stop "$work/dest"
  echo "$(echo "$t2 - $t0" | bc -l) $(echo "$t1 - $t0" | bc -l) $got"
}

# Between pairs, never between the two sides of one: what a run left.
tidy() {
  [ -n "${KEEP:-}" ] || rm -rf "$work/suite$1"
  rm -rf "$work/relay/queue"/{active,deferred,incoming}/* 2> /dev/null || true
}


echo "by MX to remote.test: $N messages of $SIZE bytes over $CONC connections, $ROUNDS rounds"
load_line before
: > "$work/st"; : > "$work/pt"; : > "$work/acpu"
for r in $(seq "$ROUNDS"); do
  read -r t a got left lcpu acpu agents < <(run_suite "$r")
  printf 'ws_oxn+ws_oxd run %d: all at the MX host (%s) after %.3f s (accepted after %.3f s), %s delivered, %s left queued; CPU per message: listener %s ms, agents %s ms (%s agents)\n' \
    "$r" "$AT" "$t" "$a" "$got" "$left" "$lcpu" "$acpu" "$agents"
  echo "$t" >> "$work/st"
  echo "$acpu" >> "$work/acpu"
  read -r t a got < <(run_pfx "$r")
  printf 'postfix relay  run %d: all at the MX host (%s) after %.3f s (accepted after %.3f s), %s delivered\n' \
    "$r" "$AT" "$t" "$a" "$got"
  echo "$t" >> "$work/pt"
  tidy "$r"
done
load_line after
st=$(median < "$work/st"); pt=$(median < "$work/pt")
pair_ratios "postfix/ours time ratio" "$work/pt" "$work/st"
printf 'median time to all delivered: ws_oxn+ws_oxd %.3f s, postfix %.3f s; postfix/ours time ratio %.2f (above 1: ours is faster)\n' \
  "$st" "$pt" "$(echo "$pt / $st" | bc -l)"
if [ -z "${WRAP:-}" ]; then
  printf 'median CPU of the agents per message: %s ms\n' "$(median < "$work/acpu")"
fi
