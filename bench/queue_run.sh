#!/usr/bin/env bash
# Row "queue run, 10,000 local entries": one ws_oxd -qr -x against Postfix
# delivering the same number of held messages (see bench/agent/queue_run.sh).
here=$(cd "$(dirname "$0")" && pwd)
QN=${QN:-10000} SIZE=${SIZE:-4096} exec bash "$here/agent/queue_run.sh" "$@"
