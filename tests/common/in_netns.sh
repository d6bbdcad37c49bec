#!/bin/sh
# Runs a test program in private user, network, mount and UTS namespaces:
# loopback up, a host table that names mailhost.test 127.0.0.2, and a
# service table that lacks the mail services. Exits 77 (skipped) where such
# namespaces cannot be made.
if ! unshare -rnmu true 2>/dev/null; then
  echo "private namespaces are not allowed here: skipped"
  exit 77
fi
exec unshare -rnmu sh -c '
  set -e
  ip link set lo up
  dir=$(mktemp -d)
  printf "echo\t\t7/tcp\ndiscard\t\t9/tcp\n" > "$dir/services"
  printf "127.0.0.1\tlocalhost\n127.0.0.2\tmailhost.test\n" > "$dir/hosts"
  mount --bind "$dir/services" /etc/services
  mount --bind "$dir/hosts" /etc/hosts
  hostname mailhost.test
  WS_IN_NETNS=1 "$@"
  rc=$?
  rm -rf "$dir"
  exit $rc' sh "$@"
