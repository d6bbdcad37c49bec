// Local delivery into a user's mailbox file, and the address history
// "aliases.txt" of every address the agent delivered to.
#pragma once

#include "platform/text.h"

namespace agent {

// 1 when the message is appended, synced and the mailbox lock released.
int LocalDeliver(const char* body, const char* sender, const char* user);
// Appends `addr` to "aliases.txt" in the current directory unless a line
// already equals it (without regard to case). Always 1.
int AddId(const char* addr);
// The user id whose mailbox receives mail for `name`: a user of the user
// file (as the file spells it), or the user that an alias of `name` names.
// False for anything else, so no other text ever becomes a file name.
bool ResolveLocalUser(const char* name, Text<22>* user);

}  // namespace agent
