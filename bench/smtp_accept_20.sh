#!/usr/bin/env bash
# Row "SMTP accept, 2,000 x 4 KB, 20 connections": 20 clients at once
# against 5 slots (SLOTS=5); the others wait in the listen backlog. Against
# Postfix as it comes and with in_flow_delay = 0s (see bench/listener/run.sh).
here=$(cd "$(dirname "$0")" && pwd)
N=${N:-2000} SIZE=${SIZE:-4096} CONC=20 SLOTS=${SLOTS:-5} FLOW0=1 exec bash "$here/listener/run.sh" "$@"
