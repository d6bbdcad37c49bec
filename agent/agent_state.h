// Process-wide values of the delivery agent: its name, the local host, the
// job flags set by the command line, and the message being composed.
#pragma once

#include "platform/text.h"
#include "platform/winsock.h"

namespace agent {

extern Text<20> szAppName;
extern Text<80> szLocalHost;
extern Text<10> szTZ;

// Started to do one job; the end of the job closes the program.
extern int bAutoStart;
// Started for a queue run; the end of the run closes the program.
extern int bAproc;

// The message values of the composer and the command line.
extern int bRegist;
extern Text<512> szRecipients;
extern Text<512> szCC;
extern Text<128> szSubject;
extern Text<144> szHdrName;
extern Text<144> szBdyName;
extern Text<10> szQueueRun;
extern Text<12> szTimeStamp;

// The one SMTP client connection of the program, INVALID_SOCKET when none.
extern SOCKET smtp_client_skt;

// Depth of running jobs (queue processing) and a close request that arrived
// while one ran: the job stops trying recipients and closes when it ends.
extern int nJobDepth;
extern int bCloseRequested;

}  // namespace agent
