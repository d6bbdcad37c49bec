#!/usr/bin/env bash
# A private Postfix instance as a peer for benchmarks: its own configuration,
# queue and mail directory under DIR, listening on one loopback address,
# delivering every recipient of DOMAIN to mbox files DIR/mail/<user>.
# Run it inside a network namespace of your own (as root: tests/support/netns.sh --real-root),
# with ADDR already on lo.
#
#   postfix_peer.sh start DIR ADDR [DOMAIN [hold]]
#                                             configure (first time) and start;
#                                             with "hold" mail is accepted and
#                                             kept in the queue, not delivered
#   postfix_peer.sh stop  DIR                 stop and wait for the processes
#   postfix_peer.sh mem   DIR                 memory of all its processes now,
#                                             in kB: the sum of their proportional
#                                             set sizes (shared pages counted once
#                                             in all), and the largest peak
#                                             resident size: "PSS MAX"
#   postfix_peer.sh pids  DIR                 its process ids
#   postfix_peer.sh queued DIR              messages in its queue
#   postfix_peer.sh wait-delivered DIR N [SECONDS]
#                                             waits until N messages are in the
#                                             mbox files (0 on success)
set -euo pipefail

cmd=${1:?usage: postfix_peer.sh start|stop|mem|pids|wait-delivered DIR ...}
dir=${2:?DIR missing}
dir=$(realpath -m "$dir")
etc=$dir/etc

configure() {
  local addr=$1 domain=$2 hold=$3
  mkdir -p "$etc" "$dir/queue" "$dir/data" "$dir/mail"
  chown 65534:65534 "$dir/mail"
  chown postfix "$dir/data"
  cat > "$etc/main.cf" <<CF
compatibility_level = 3.6
queue_directory = $dir/queue
data_directory = $dir/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
meta_directory = /etc/postfix
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = $addr
inet_protocols = ipv4
myhostname = peer.test
mydomain = peer.test
myorigin = peer.test
mydestination =
mynetworks = 127.0.0.0/8
relay_domains =
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
virtual_mailbox_domains = $domain
virtual_mailbox_base = $dir/mail
virtual_mailbox_maps = texthash:$etc/vmailbox
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
virtual_mailbox_limit = 0
message_size_limit = 0
smtp_dns_support_level = disabled
alias_maps =
alias_database =
local_recipient_maps =
biff = no
maillog_file_prefixes = $dir
maillog_file = $dir/maillog
smtpd_banner = \$myhostname ESMTP
CF
  [ "$hold" = hold ] && echo "defer_transports = virtual" >> "$etc/main.cf"
  # Every user name of the domain is a mailbox: the benchmarks use few.
  : > "$etc/vmailbox"
  for u in root joe bench user; do echo "$u@$domain $u" >> "$etc/vmailbox"; done
  cat > "$etc/master.cf" <<'CF'
smtp      inet  n       -       n       -       -       smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
virtual   unix  -       n       n       -       -       virtual
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
CF
}

pids() {
  local master
  [ -f "$dir/queue/pid/master.pid" ] || return 0
  master=$(tr -d ' ' < "$dir/queue/pid/master.pid")
  [ -n "$master" ] && kill -0 "$master" 2>/dev/null || return 0
  echo "$master"
  pgrep -P "$master" || true
}

case $cmd in
  start)
    addr=${3:?ADDR missing}
    domain=${4:-bench.test}
    [ -f "$etc/main.cf" ] || configure "$addr" "$domain" "${5:-}"
    # postfix(1) reports only to a terminal once it logs to a file.
    script -qec "postfix -c $etc check" /dev/null > "$dir/check.log" 2>&1 || true
    script -qec "postfix -c $etc start" /dev/null > "$dir/start.log" 2>&1 || { cat "$dir/start.log" "$dir/maillog" >&2 2>/dev/null; exit 1; }
    # Ready when the SMTP port answers.
    for _ in $(seq 100); do
      if exec 3<>"/dev/tcp/$addr/25" 2>/dev/null; then
        exec 3<&- 3>&-
        exit 0
      fi
      sleep 0.05
    done
    echo "postfix did not start listening on $addr:25" >&2
    cat "$dir/maillog" >&2 2>/dev/null || true
    exit 1
    ;;
  stop)
    mapfile -t ps < <(pids)
    postfix -c "$etc" stop > /dev/null 2>&1 || true
    for _ in $(seq 100); do
      alive=0
      for p in "${ps[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
      [ $alive -eq 0 ] && exit 0
      sleep 0.05
    done
    for p in "${ps[@]}"; do kill -9 "$p" 2>/dev/null || true; done
    ;;
  pids)
    pids
    ;;
  mem)
    total=0 max=0
    for p in $(pids); do
      pss=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
      kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
      total=$((total + ${pss:-0}))
      [ "${kb:-0}" -gt "$max" ] && max=${kb:-0}
    done
    echo "$total $max"
    ;;
  queued)
    find "$dir/queue/incoming" "$dir/queue/active" "$dir/queue/deferred" "$dir/queue/maildrop" -type f 2> /dev/null | wc -l
    ;;
  wait-delivered)
    want=${3:?N missing}
    secs=${4:-60}
    end=$((SECONDS + secs))
    while [ $SECONDS -lt $end ]; do
      have=$(cat "$dir"/mail/* 2>/dev/null | grep -c '^From ' || true)
      [ "${have:-0}" -ge "$want" ] && exit 0
      sleep 0.1
    done
    exit 1
    ;;
  *)
    echo "unknown command $cmd" >&2
    exit 2
    ;;
esac
