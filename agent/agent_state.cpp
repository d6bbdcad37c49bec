// Definitions of the delivery agent's process-wide values.
#include "agent/agent_state.h"

namespace agent {

Text<20> szAppName = "WS_OXD";
Text<80> szLocalHost = "unknown";
Text<10> szTZ = "EST";
int bAutoStart = 0;
int bAproc = 0;
int bRegist = 0;
Text<512> szRecipients;
Text<512> szCC;
Text<128> szSubject;
Text<144> szHdrName;
Text<144> szBdyName;
Text<10> szQueueRun;
Text<12> szTimeStamp;
SOCKET smtp_client_skt = INVALID_SOCKET;
int nJobDepth = 0;
int bCloseRequested = 0;

}  // namespace agent
