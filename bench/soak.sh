#!/usr/bin/env bash
# Row "soak": 5 idle, 5 non-reading and 50 normal clients at once for a
# minute (DURATION) against ws_oxn and Postfix, ws_oxr and Dovecot
# (see bench/soak/soak.py); argument smtp, pop3 or both (default).
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/soak/soak.py" "${BUILD:-$here/../build}" "$@"
