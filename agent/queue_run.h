// Queue processing and routing: the queue run, one entry's processing with
// its header rewrite, and the routing of one recipient to a local mailbox,
// a remote host or the gateway.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <string>
#include <vector>

#include "common/mx_lookup.h"
#include "platform/text.h"
#include "platform/winapi.h"

namespace agent {

// Where one recipient goes.
struct Route {
  enum Kind { Local, Remote, Error };
  Kind kind = Error;
  Text<145> user;      // Local: the user name to deliver to
  Text<145> host;      // Remote: the host to connect to; Error: the host reported
  Text<144> longaddr;  // Remote: the RCPT address; Error: the recipient reported
  int err = 0;         // Error: 0 unknown host, 4 source route without ":", 5 no mail (null MX)
  // Remote: the hosts to try in order (the domain's mail hosts, else the
  // host itself). Error: whether no later run can deliver either.
  std::vector<std::string> mailHosts;
  bool permanent = false;
};

// What routing needs from the world: the settings and name lookups.
struct RouteContext {
  virtual ~RouteContext() = default;
  // [_SMTP] GATE (at most 78 characters) and DIRECT.
  virtual void Settings(Text<80>* gate, int* direct) = 0;
  // True when `host` has an address (IPv4 or IPv6); `addrs` gets its IPv4
  // ones, which the check for this host compares.
  virtual bool Resolve(const char* host, std::vector<in_addr>* addrs) = 0;
  // The addresses of the local host name; false when it cannot be resolved.
  virtual bool LocalAddresses(std::vector<in_addr>* addrs) = 0;
  // The mail hosts of a domain; a world without a name server has none.
  virtual MxResult LookupMx(const char* /*domain*/, std::vector<MxHost>* hosts) {
    hosts->clear();
    return MxResult::NoServer;
  }
};
// The real settings file and name service.
RouteContext& SystemRouteContext();

// Decides the route of a recipient text (an R value), logging the lookup
// lines of the way.
Route RouteRecipient(const char* recip, RouteContext& ctx);
// Mail hosts of equal preference in a random order, so that their load is
// shared (RFC 5321 5.1); the order by preference stays.
void ShuffleEqualPreferences(std::vector<MxHost>* hosts);

// Routes and delivers one recipient: 1 delivered, 0 not.
int SendMailMsg(const char* body, const char* sender, char* recip);
// Logs a routing error; always 0.
int ErrorDeliver(const char* body, const char* sender, const char* host, const char* recip, int err);

// The delivery of one R value; SendMailMsg unless a test puts another in.
using RecipientDeliverer = std::function<int(const char* body, const char* sender, char* recip)>;
extern RecipientDeliverer pfnDeliverRecipient;

// Processes one entry: 1 when it was read through, 0 when it could not be
// locked or opened. Posts the close request when bAutoStart is set.
int ProcessQueueRequest(const char* filename);
// Runs the whole queue; the number of entries processed.
unsigned DoCheckSpoolQueues(HWND hWnd);

}  // namespace agent
