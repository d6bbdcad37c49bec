// The way in for a caller that may not write the spool: the message is
// handed to the SMTP listener of the installation, as any local mail
// program would, and the listener queues it (its 250 comes only once the
// entry is on stable storage).
#pragma once

#include <string>
#include <vector>

namespace sendmail {

// Sends `lines` (the message, without line ends) for `recipients` from
// `sender` ("" for the null sender) to the listener at `addr` (IPv4, dotted)
// and `port`, waiting at most `timeoutSeconds` for each reply. A sysexits
// status: 0 when the listener took the message; the reason in `why` else.
int SubmitToListener(const std::string& addr, int port, const std::string& sender,
                     const std::vector<std::string>& recipients, const std::vector<std::string>& lines,
                     int timeoutSeconds, std::string* why);

}  // namespace sendmail
