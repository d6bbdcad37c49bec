#!/usr/bin/env bash
# Row "POP3 retrieve and delete all, 20,000 x 2 KB": many small messages, so
# that the cost per message shows (see bench/popserver/run_bench.py).
here=$(cd "$(dirname "$0")" && pwd)
MESSAGES=20000 MSGSIZE=2048 exec python3 "$here/popserver/run_bench.py" "${BUILD:-$here/../build}" "${ROUNDS:-3}"
