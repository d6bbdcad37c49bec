#!/usr/bin/env bash
# Runs a command in a private user, network, mount and host-name namespace:
# loopback up with the extra addresses 127.0.0.2-127.0.0.8, the host name
# mailhost.test, and a hosts file of the test hosts bind-mounted over
# /etc/hosts. A services file names port 2525 as the SMTP port that clients
# look up, so the test hosts' servers listen there and never stand in the
# way of the listener, which binds port 25 on every address.
# Exits 77 (skipped) when the namespaces cannot be made.
set -euo pipefail
if ! unshare -rnmu true 2> /dev/null; then
  echo "private namespaces not available: skipped"
  exit 77
fi
export WS_NETNS_INNER=1
exec unshare -rnmu bash -c '
  set -euo pipefail
  ip link set lo up
  for i in 2 3 4 5 6 7 8; do ip addr add 127.0.0.$i/8 dev lo; done
  # 127.0.0.9 stands for a dead host: nothing there answers at all.
  if ip rule del pref 0 2> /dev/null; then
    ip rule add from all lookup local pref 200
    ip rule add to 127.0.0.9/32 unreachable pref 100
  fi
  hostname mailhost.test
  etc=$(mktemp -d)
  cat > "$etc/hosts" <<HOSTS
127.0.0.1 mailhost.test mailhost localhost
127.0.0.2 far.test
127.0.0.3 refuse.test
127.0.0.4 gw.test
127.0.0.5 slow.test
127.0.0.6 tls.test
127.0.0.7 old.test
127.0.0.8 badtls.test
127.0.0.9 dead.test
HOSTS
  : > "$etc/resolv.conf"
  printf "smtp 2525/tcp mail SMTP\npop3 110/tcp pop-3\n" > "$etc/services"
  mount --bind "$etc/hosts" /etc/hosts
  mount --bind "$etc/resolv.conf" /etc/resolv.conf
  mount --bind "$etc/services" /etc/services
  exec "$@"
' netns "$@"
