#!/usr/bin/env bash
# Row "POP3 retrieve and delete all, 20,000 x 2 KB, whole mailbox in one
# session": as pop3_many.sh, with ws_oxr's [_POP3] MAXLIST=0 (no bound on
# the messages one session lists).
here=$(cd "$(dirname "$0")" && pwd)
MAXLIST=0 MESSAGES=20000 MSGSIZE=2048 exec python3 "$here/popserver/run_bench.py" "${BUILD:-$here/../build}" "${ROUNDS:-3}"
