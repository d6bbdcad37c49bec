// The outcome of the last failed delivery of one recipient: whether the
// failure is permanent (the recipient leaves the queue and the sender is
// told) or temporary (it stays queued), with the text the sender is shown.
#pragma once

#include "platform/text.h"

namespace agent {

struct DeliveryFailure {
  bool permanent = false;
  Text<8> status;        // the enhanced status code, "5.0.0", "4.4.1", ...
  Text<80> remoteHost;   // the host that gave the reply, empty when none did
  Text<512> diagnostic;  // the reply lines or what went wrong, one line
  Text<24> command;      // the command the reply answered ("RCPT TO"), if any
};

// Set by every delivery that fails (local, remote, routing errors); a
// delivery that is not told otherwise fails temporarily.
extern DeliveryFailure lastFailure;

// Records a failure; `permanent` is what the sender's bounce depends on.
void NoteFailure(bool permanent, const char* status, const char* remoteHost, const char* diagnostic,
                 const char* command = nullptr);
// Forgets the last failure (before each delivery): a temporary failure
// without a text.
void ClearFailure();

}  // namespace agent
