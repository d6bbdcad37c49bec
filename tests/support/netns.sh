#!/usr/bin/env bash
# Runs a command in private network, mount and host-name namespaces (and a
# user namespace in which the caller is root), so that tests and benchmarks
# can listen and connect on loopback addresses without touching the
# machine's network. The one way the suite's tests and benchmarks enter a
# namespace of their own.
#
#   netns.sh [options] [--] COMMAND [ARGS...]
#
#   --addr A          also give lo the address A (127.0.0.x; repeatable)
#   --unreachable A   nothing answers at A at all (a dead host)
#   --hostname NAME   the host name inside
#   --host "A NAMES"  a line of the hosts file inside (repeatable; without
#                     any, /etc/hosts stays as it is)
#   --service "LINE"  a line of the services file inside (repeatable)
#   --no-resolver     an empty resolv.conf inside: no name server is asked
#   --private-tmp     a fresh /tmp inside (a tmpfs): whatever the command
#                     leaves there goes with the namespaces, also when it is
#                     killed; a checkout under /tmp stays visible in it
#   --real-root       no user namespace (benchmarks run as root whose peers
#                     need real root)
#   --or-outside      where namespaces cannot be made, run the command
#                     outside instead of skipping (for test programs that
#                     list their cases there and skip each one themselves)
#
# Inside, WS_IN_NETNS=1 is set. The files given are bind-mounted over their
# /etc names and their sources removed at once, so nothing is left in /tmp
# whatever becomes of the command. Exits with the command's status, or 77
# (skipped) when the namespaces cannot be made here.
set -euo pipefail

args=("$@")
addrs=() unreachable=() hosts=() services=()
hostname="" resolver=1 flags=-rnmu outside=0 privtmp=0
while [ $# -gt 0 ]; do
  case "$1" in
    --addr) addrs+=("$2"); shift 2 ;;
    --unreachable) unreachable+=("$2"); shift 2 ;;
    --hostname) hostname=$2; shift 2 ;;
    --host) hosts+=("$2"); shift 2 ;;
    --service) services+=("$2"); shift 2 ;;
    --no-resolver) resolver=0; shift ;;
    --private-tmp) privtmp=1; shift ;;
    --real-root) flags=-nmu; shift ;;
    --or-outside) outside=1; shift ;;
    --) shift; break ;;
    -*) echo "netns.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "netns.sh: no command" >&2; exit 2; }

if [ "${WS_NETNS_SETUP:-}" != 1 ]; then
  if ! unshare $flags true 2> /dev/null; then
    [ "$outside" = 1 ] && exec "$@"
    echo "private namespaces are not available here: skipped"
    exit 77
  fi
  WS_NETNS_SETUP=1 exec unshare $flags bash "$0" "${args[@]}"
fi
unset WS_NETNS_SETUP

ip link set lo up
for a in ${addrs[@]+"${addrs[@]}"}; do ip addr add "$a/8" dev lo; done
if [ ${#unreachable[@]} -gt 0 ] && ip rule del pref 0 2> /dev/null; then
  ip rule add from all lookup local pref 200
  for a in "${unreachable[@]}"; do ip rule add to "$a/32" unreachable pref 100; done
fi
[ -n "$hostname" ] && hostname "$hostname"

# Each file is bind-mounted over its /etc name; the mount keeps the file, so
# its source goes at once.
place() {
  local target=$1 src
  src=$(mktemp)
  cat > "$src"
  chmod 644 "$src" # read by every user inside, as the real files are
  mount --bind "$src" "$target"
  rm -f "$src"
}
[ ${#hosts[@]} -gt 0 ] && printf '%s\n' "${hosts[@]}" | place /etc/hosts
[ ${#services[@]} -gt 0 ] && printf '%s\n' "${services[@]}" | place /etc/services
[ "$resolver" = 0 ] && place /etc/resolv.conf < /dev/null
# A fresh /tmp, made on /mnt first so that the checkout, the working
# directory and the command's own directory stay visible when they lie
# under /tmp (a checkout cloned there), then moved over /tmp.
if [ "$privtmp" = 1 ]; then
  keep=()
  for p in "$(dirname "$0")/../.." "$PWD" "$(dirname "$1")"; do
    p=$(realpath -m "$p")
    case "$p" in /tmp/?*) p=${p#/tmp/}; keep+=("${p%%/*}") ;; esac
  done
  mount -t tmpfs -o mode=1777 tmpfs /mnt
  for k in ${keep[@]+"${keep[@]}"}; do
    [ -d "/mnt/$k" ] && continue
    mkdir -p "/mnt/$k"
    mount --bind "/tmp/$k" "/mnt/$k"
  done
  mount --move /mnt /tmp
fi

export WS_IN_NETNS=1
exec "$@"
