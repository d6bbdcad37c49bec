#!/usr/bin/env bash
# Row "SMTP accept, 2,000 x 4 KB, 20 connections" with the listener set to
# serve 20 connections at once (SLOTS=20 in [_SMTP]; the default of 100
# serves them at once too), as Postfix's smtpd does by default (see
# bench/listener/run.sh); against Postfix as it comes and with
# in_flow_delay = 0s.
here=$(cd "$(dirname "$0")" && pwd)
N=${N:-2000} SIZE=${SIZE:-4096} CONC=20 SLOTS=${SLOTS:-20} FLOW0=1 exec bash "$here/listener/run.sh" "$@"
