#!/usr/bin/env bash
# Row "end to end into the mbox, 5 connections": from smtp-source to every
# message in the mailbox, ws_oxn + ws_oxd against Postfix (smtpd, queue
# manager, virtual delivery), alternately in one run (see bench/agent/run.sh).
here=$(cd "$(dirname "$0")" && pwd)
N=${N:-2000} SIZE=${SIZE:-4096} CONC=5 QN=0 exec bash "$here/agent/run.sh" "$@"
