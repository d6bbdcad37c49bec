#!/usr/bin/env bash
# Row "mail reader: index a 100 MB mailbox of 10,000 messages, then rescan
# after one appended": ws_orvex's scan against mutt, with cat as the limit
# (see bench/reader/run_bench.py).
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/reader/run_bench.py" "${BUILD:-$here/../build}" "${ROUNDS:-3}"
