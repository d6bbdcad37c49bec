#!/usr/bin/env bash
# Row "SMTP accept, 2,000 x 4 KB, 5 connections": ws_oxn against Postfix's
# smtpd, alternately in one run (see bench/listener/run.sh).
here=$(cd "$(dirname "$0")" && pwd)
N=${N:-2000} SIZE=${SIZE:-4096} CONC=5 exec bash "$here/listener/run.sh" "$@"
