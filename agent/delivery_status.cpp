// The last failed delivery's outcome, shared by the routing, the local and
// the remote delivery and the queue processing that decides on bounces.
#include "agent/delivery_status.h"

namespace agent {

DeliveryFailure lastFailure;

void NoteFailure(bool permanent, const char* status, const char* remoteHost, const char* diagnostic,
                 const char* command) {
  lastFailure.permanent = permanent;
  lastFailure.status = status ? status : (permanent ? "5.0.0" : "4.0.0");
  lastFailure.remoteHost = remoteHost ? remoteHost : "";
  lastFailure.diagnostic = diagnostic ? diagnostic : "";
  lastFailure.command = command ? command : "";
}

void ClearFailure() {
  lastFailure = DeliveryFailure{};
  lastFailure.status = "4.0.0";
}

}  // namespace agent
