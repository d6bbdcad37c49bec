#!/usr/bin/env bash
# Builds the suite and runs the mail server: the SMTP listener ws_oxn on
# port 25 and the POP3 server ws_oxr on port 110, both headless, their log
# lines on this terminal. Ctrl-C stops both (open POP3 sessions are written
# back first). Ports below 1024 need root or CAP_NET_BIND_SERVICE.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bash "$top/scripts/install-deps.sh" build
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$top/build" -j"$(nproc 2>/dev/null || echo 2)" --target ws_oxn ws_oxd ws_oxr ws_passwd
bin="$top/build/bin"
"$bin/ws_oxn" < /dev/null &
oxn=$!
"$bin/ws_oxr" < /dev/null &
oxr=$!
trap 'kill -TERM $oxn $oxr 2>/dev/null || true' INT TERM
wait $oxn $oxr || true
