#!/usr/bin/env bash
# One agent per local entry, two builds alternately (see entry_agents.py),
# inside a private network namespace.
#
#   bench/agent/entry_agents.sh OXD_A OXD_B [N [ROUNDS]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
exec "$root/tests/support/netns.sh" -- /usr/bin/python3 "$here/entry_agents.py" "$@"
