#!/usr/bin/env bash
# One agent per remote entry, one or more builds alternately (see
# remote_agents.py), inside a private network namespace with the
# benchmark's DNS server (bench/mx/dns_zone.py): remote.test takes its mail
# at mx.remote.test, 127.0.0.3, where the script's sink listens.
#
#   bench/agent/remote_agents.sh OXD_A [OXD_B ...] [N [ROUNDS]]
#   CONC=5 (agents at once), RUN=1 (one queue run for all), WRAP="strace -c -o FILE"
#
# Needs python3-dnslib.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ "${REMOTE_BENCH_NS:-}" != 1 ]; then
  /usr/bin/python3 -c 'import dnslib' 2> /dev/null || { echo "python3-dnslib missing" >&2; exit 1; }
  exec "$root/tests/support/netns.sh" --addr 127.0.0.3 --addr 127.0.0.53 --hostname mailhost.test \
    --host "127.0.0.1 mailhost.test localhost" -- env REMOTE_BENCH_NS=1 bash "$0" "$@"
fi
conf=$(mktemp)
printf 'nameserver 127.0.0.53\n' > "$conf"
mount --bind "$conf" /etc/resolv.conf
rm -f "$conf"
out=$(mktemp)
/usr/bin/python3 "$root/bench/mx/dns_zone.py" 127.0.0.53 remote.test=MX:10:mx.remote.test \
  mx.remote.test=A:127.0.0.3 remote.test=A:127.0.0.4 > "$out" 2>&1 &
dns=$!
trap 'kill $dns 2> /dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q ready "$out" && break; sleep 0.05; done
/usr/bin/python3 "$here/remote_agents.py" "$@"
