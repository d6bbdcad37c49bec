#!/usr/bin/env bash
# Row "POP3 retrieve and delete all, 1,000 x 50 KB": ws_oxr against
# Dovecot, alternately in one run (see bench/popserver/run_bench.py).
here=$(cd "$(dirname "$0")" && pwd)
MESSAGES=1000 MSGSIZE=52428 exec python3 "$here/popserver/run_bench.py" "${BUILD:-$here/../build}" "${ROUNDS:-3}"
