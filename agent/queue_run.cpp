// The queue run and the processing of one spool entry. The entry's header
// is read whole (formats/spool reads, records and rewrites it); each
// delivered recipient is recorded at once, so a run that is killed part-way
// loses nothing: the next processing skips what the records show as
// delivered. At the end the header is replaced by the lines that stay: Q,
// S, lines of unknown type and the R lines that failed; an entry with
// nothing left goes with its body.
#include "agent/queue_run.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "agent/agent_state.h"
#include "agent/local_delivery.h"
#include "agent/smtp_client.h"
#include "common/startup.h"
#include "formats/spool.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "platform/winsock.h"

namespace agent {

RecipientDeliverer pfnDeliverRecipient = SendMailMsg;

// ---- routing --------------------------------------------------------------

namespace {

class SystemContext : public RouteContext {
 public:
  void Settings(Text<80>* gate, int* direct) override {
    IniGetText("_SMTP", "GATE", "", gate->data(), 79);
    *direct = (int)IniGetInt("_SMTP", "DIRECT", 1);
  }
  bool Resolve(const char* host, std::vector<in_addr>* addrs) override {
    addrs->clear();
    return winsock::gethostbyname(host, addrs) && !addrs->empty();
  }
  bool LocalAddresses(std::vector<in_addr>* addrs) override { return Resolve(szLocalHost, addrs); }
};

// Routing starts again only with one "%" or one source-route prefix fewer;
// the bound is a guard against a text that is not shortened.
constexpr int kMaxRoutingRounds = 64;

Route MakeError(const char* host, const char* recip, int err) {
  Route r;
  r.kind = Route::Error;
  r.host = host;
  r.longaddr = recip;
  r.err = err;
  return r;
}

Route MakeLocal(const char* user) {
  Route r;
  r.kind = Route::Local;
  r.user = user;
  return r;
}

}  // namespace

RouteContext& SystemRouteContext() {
  static SystemContext ctx;
  return ctx;
}

Route RouteRecipient(const char* recipIn, RouteContext& ctx) {
  Text<145> recip = recipIn;
  for (int round = 0; round < kMaxRoutingRounds; ++round) {
    Text<80> gate;
    int direct = 1;
    ctx.Settings(&gate, &direct);

    // The address alone: from its "<" on, without the brackets.
    Text<145> addr;
    const char* lt = std::strchr(recip, '<');
    addr = lt ? lt : recip.c_str();
    if (addr[0] == '<') {
      addr = addr.c_str() + 1;
      if (char* gt = std::strchr(addr.data(), '>')) *gt = '\0';
    }
    if (!std::strchr(addr, '@')) return MakeLocal(addr);

    Text<145> user;  // the user part, or the rest of a source route
    Text<145> host;
    Text<144> longaddr;
    if (addr[0] == '@') {
      const char* colon = std::strchr(addr.c_str() + 1, ':');
      if (!colon) return MakeError(addr, addr, 4);
      host.assign(addr.c_str() + 1, (std::size_t)(colon - addr.c_str() - 1));
      user = colon + 1;
      longaddr = colon + 1;
    } else {
      const char* at = std::strchr(addr, '@');
      user.assign(addr.c_str(), (std::size_t)(at - addr.c_str()));
      host = at + 1;
      longaddr.printf("%s@%s", user.c_str(), host.c_str());
    }

    std::vector<in_addr> dest;
    bool resolved = false;
    if (direct) {
      resolved = ctx.Resolve(host, &dest);
      if (!resolved) {
        DoWindowPrintf(hWndMain, "retrying host lookup for %s", host.c_str());
        resolved = ctx.Resolve(host, &dest);
      }
    }
    bool viaGateway = false;
    if (!direct || !resolved) {
      if (gate.empty()) return MakeError(host, longaddr, 0);
      std::vector<in_addr> gateAddrs;
      if (!ctx.Resolve(gate, &gateAddrs)) {
        DoWindowPrintf(hWndMain, "failed to resolve the gateway %s", gate.c_str());
        return MakeError(gate, longaddr, 0);
      }
      DoWindowPrintf(hWndMain, "sending mail for %s by way of %s", longaddr.c_str(), gate.c_str());
      host = gate;
      viaGateway = true;
    }

    // Mail for this host after all? Only a resolved destination can tell;
    // the gateway route has none and goes to the gateway.
    if (!viaGateway) {
      std::vector<in_addr> local;
      if (!ctx.LocalAddresses(&local)) {
        DoWindowPrintf(hWndMain, "local hostname lookup failed");
      } else {
        bool isLocal = false;
        for (const in_addr& a : local) isLocal = isLocal || a.s_addr == dest[0].s_addr;
        if (isLocal) {
          if (char* pct = std::strrchr(user.data(), '%')) {
            *pct = '@';
            recip = user;
            continue;
          }
          if (std::strchr(user, '@')) {
            recip = user;
            continue;
          }
          return MakeLocal(user);
        }
      }
    }
    Route r;
    r.kind = Route::Remote;
    r.host = host;
    r.longaddr = longaddr;
    return r;
  }
  return MakeError(recip, recip, 0);
}

int ErrorDeliver(const char* /*body*/, const char* sender, const char* host, const char* recip, int err) {
  if (err == 0) {
    DoWindowPrintf(hWndMain, "Unknown host %s R=%s S=%s", host, recip, sender);
  } else {
    DoWindowPrintf(hWndMain, "Unknown error %u H=%s S=%s R=%s", (unsigned)err, host, sender, recip);
  }
  return 0;
}

int SendMailMsg(const char* body, const char* sender, char* recip) {
  const Route r = RouteRecipient(recip, SystemRouteContext());
  switch (r.kind) {
    case Route::Local:
      return LocalDeliver(body, sender, r.user);
    case Route::Remote:
      return RemoteDeliver(body, sender, r.host, r.longaddr);
    case Route::Error:
      break;
  }
  return ErrorDeliver(body, sender, r.host, r.longaddr, r.err);
}

// ---- processing one entry -------------------------------------------------

namespace {

int ProcessEntry(const char* filename) {
  const int lock = SetLocks(hWndMain, filename);
  if (!lock) {
    DoWindowPrintf(hWndMain, "failed to lock %s", filename);
    return 0;
  }
  SpoolHeader header;
  if (!ReadSpoolHeader(filename, &header)) {
    char tfname[200];
    SideFileName(filename, 't', tfname, (int)sizeof tfname);
    ReleaseLocks(lock);
    DoWindowPrintf(hWndMain, "failed to open %s/%s", tfname, filename);
    return 0;
  }
  const std::set<unsigned>& delivered = header.delivered;
  if (!delivered.empty()) DoWindowPrintf(hWndMain, "resuming interrupted queue request %s", filename);

  DeliveredRecords records(filename, header.endsWithLineEnd);
  Text<145> bdyname;
  Text<145> sender;
  unsigned recips = 0, oksents = 0, failedsents = 0;
  unsigned rIndex = 0;
  bool changed = !delivered.empty();
  std::vector<std::string> keep;
  for (const std::string& line : header.lines) {
    switch (line[0]) {
      case '\0':
        changed = true;
        break;  // empty lines are dropped
      case 'Q':
        bdyname = line.c_str() + 1;
        keep.push_back(line);
        break;
      case 'S':
        sender = line.c_str() + 1;
        keep.push_back(line);
        break;
      case 'R': {
        ++recips;
        const unsigned idx = rIndex++;
        if (delivered.count(idx)) {
          ++oksents;
          break;
        }
        int ok = 0;
        if (!bCloseRequested) {
          Text<145> value = line.c_str() + 1;  // routing changes it in place
          ok = pfnDeliverRecipient(bdyname, sender, value.data());
        }
        if (ok) {
          ++oksents;
          changed = true;
          records.Add(idx);
        } else {
          ++failedsents;
          keep.push_back(line);
        }
        break;
      }
      default:
        DoWindowPrintf(hWndMain, "can't handle %s", line.c_str());
        keep.push_back(line);
        break;
    }
  }
  records.Close();

  if (failedsents == 0) {
    // Every recipient is delivered: the entry goes.
    RemoveSpoolEntry(filename, bdyname);
  } else if (changed && !RewriteSpoolHeader(filename, keep)) {
    DoWindowPrintf(hWndMain, "failed to write %s", filename);
  }
  ReleaseLocks(lock);
  DoWindowPrintf(hWndMain, "completed queue request %s (%u/%u/%u)", filename, recips, oksents, failedsents);
  return 1;
}

}  // namespace

int ProcessQueueRequest(const char* filename) {
  DoWindowPrintf(hWndMain, "process queue request %s", filename);
  ++nJobDepth;
  const int r = ProcessEntry(filename);
  --nJobDepth;
  if (bAutoStart) PostMessage(hWndMain, WM_CLOSE, 0, 0);
  return r;
}

unsigned DoCheckSpoolQueues(HWND hWnd) {
  unsigned count = 0;
  ++nJobDepth;
  char pattern[200];
  std::snprintf(pattern, sizeof pattern, "%s\\q*.*", szSysSpoolDir.c_str());
  for (const std::string& name : FindFiles(pattern)) {
    if (bCloseRequested) break;
    char path[200];
    std::snprintf(path, sizeof path, "%s\\%s", szSysSpoolDir.c_str(), name.c_str());
    DoWindowPrintf(hWnd, "%s", path);
    ProcessQueueRequest(path);
    ++count;
    YieldToOthers();
  }
  // A temporary header whose entry is gone is taken up under the entry's
  // own name (ProcessQueueRequest renames it back).
  std::snprintf(pattern, sizeof pattern, "%s\\tHDR*.*", szSysSpoolDir.c_str());
  for (const std::string& name : FindFiles(pattern)) {
    if (bCloseRequested) break;
    char path[200];
    std::snprintf(path, sizeof path, "%s\\Q%s", szSysSpoolDir.c_str(), name.c_str() + 1);
    if (FileExists(path)) continue;
    DoWindowPrintf(hWnd, "%s", path);
    ProcessQueueRequest(path);
    ++count;
    YieldToOthers();
  }
  --nJobDepth;
  return count;
}

}  // namespace agent
