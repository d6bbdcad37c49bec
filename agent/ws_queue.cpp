// The queue run and the processing of one spool entry. The old envelope is
// renamed to tHDR and read back while the new QHDR receives the lines that
// stay: Q, S, lines of unknown type and the R lines that failed. Beside them
// a progress record (pHDR) gets one flushed line per R line handled, so a
// run that is killed part-way can be resumed: the next processing of the
// entry starts again from the tHDR file and skips the R lines the record
// shows as delivered.
#include "agent/ws_queue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "agent/ws_glob.h"
#include "agent/ws_local.h"
#include "agent/ws_smtp.h"
#include "common/ws_locks.h"
#include "formats/spool.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "platform/winsock.h"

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
    case Route::Local: return LocalDeliver(body, sender, r.user);
    case Route::Remote: return RemoteDeliver(body, sender, r.host, r.longaddr);
    case Route::Error: break;
  }
  return ErrorDeliver(body, sender, r.host, r.longaddr, r.err);
}

// ---- processing one entry -------------------------------------------------

void SideFileName(const char* hdrPath, char letter, char* buf, int n) {
  std::snprintf(buf, n, "%s", hdrPath);
  char* name = std::strrchr(buf, '\\');
  char* slash = std::strrchr(buf, '/');
  if (slash && (!name || slash > name)) name = slash;
  name = name ? name + 1 : buf;
  if (*name) *name = letter;
}

namespace {

// The progress record: one line "<n> D" or "<n> F" for the n-th R line of
// the old envelope, delivered or not. Lines that are not whole are ignored.
std::set<unsigned> ReadDelivered(const char* pfname) {
  std::set<unsigned> done;
  DFILE* f = dfopen(pfname, "r");
  if (!f) return done;
  char line[64];
  while (dfgets(line, (int)sizeof line, f)) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(line, &end, 10);
    if (end != line && std::strcmp(end, " D\n") == 0) done.insert((unsigned)n);
  }
  dfclose(f);
  return done;
}

void StripLineEnd(char* s) {
  std::size_t n = std::strlen(s);
  while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) s[--n] = '\0';
}

int ProcessEntry(const char* filename) {
  const int lock = SetLocks(hWndMain, filename);
  if (!lock) {
    DoWindowPrintf(hWndMain, "failed to lock %s", filename);
    return 0;
  }
  char tfname[200];
  char pfname[200];
  SideFileName(filename, 't', tfname, (int)sizeof tfname);
  SideFileName(filename, 'p', pfname, (int)sizeof pfname);

  // A tHDR file beside the entry is the envelope of a run that did not
  // finish; it holds every recipient, and the progress record tells which
  // of them that run delivered.
  const bool resuming = FileExists(tfname);
  std::set<unsigned> delivered;
  if (resuming) {
    delivered = ReadDelivered(pfname);
    DoWindowPrintf(hWndMain, "resuming interrupted queue request %s", filename);
  } else {
    FileDelete(pfname);
    FileRename(filename, tfname);
  }
  DFILE* in = dfopen(tfname, "r");
  DFILE* out = in ? dfopen(filename, "w") : nullptr;
  if (!in || !out) {
    if (in) dfclose(in);
    if (!resuming) FileRename(tfname, filename);
    ReleaseLocks(lock);
    DoWindowPrintf(hWndMain, "failed to open %s/%s", tfname, filename);
    return 0;
  }
  DFILE* progress = dfopen(pfname, "a");

  Text<145> inbuf;
  Text<145> bdyname;
  Text<145> sender;
  Text<145> recip;
  unsigned recips = 0, oksents = 0, failedsents = 0;
  unsigned rIndex = 0;
  bool writeOk = true;
  auto keep = [&](const char* line) {
    if (dfputs(line, out) < 0 || dfputs("\n", out) < 0 || dfflush(out) != 0) writeOk = false;
  };
  while (dfgets(inbuf.data(), 145, in)) {
    StripLineEnd(inbuf.data());
    switch (inbuf[0]) {
      case '\0': break;  // empty lines are dropped
      case 'Q':
        bdyname = inbuf.c_str() + 1;
        keep(inbuf);
        break;
      case 'S':
        sender = inbuf.c_str() + 1;
        keep(inbuf);
        break;
      case 'R': {
        ++recips;
        const unsigned idx = rIndex++;
        recip = inbuf;
        if (delivered.count(idx)) {
          ++oksents;
          break;
        }
        int ok = 0;
        if (!bCloseRequested) {
          Text<145> value = inbuf.c_str() + 1;
          ok = pfnDeliverRecipient(bdyname, sender, value.data());
        }
        if (ok) {
          ++oksents;
        } else {
          ++failedsents;
          keep(recip);
        }
        if (progress) {
          dfprintf(progress, "%u %c\n", idx, ok ? 'D' : 'F');
          dfflush(progress);
        }
        break;
      }
      default:
        DoWindowPrintf(hWndMain, "can't handle %s", inbuf.c_str());
        keep(inbuf);
        break;
    }
  }
  dfclose(in);

  if (failedsents == 0 && writeOk) {
    // Every recipient is delivered: the entry goes.
    dfclose(out);
    FileDelete(filename);
    if (!bdyname.empty()) FileDelete(bdyname);
    FileDelete(tfname);
  } else {
    // The new header must be on disk before the old envelope goes; if it
    // cannot be written, the tHDR and progress files stay for the next run.
    if (dfsync(out) != 0) writeOk = false;
    if (dfclose(out) != 0) writeOk = false;
    if (writeOk) {
      FileDelete(tfname);
    } else {
      DoWindowPrintf(hWndMain, "failed to write %s", filename);
    }
  }
  if (progress) dfclose(progress);
  if (writeOk) FileDelete(pfname);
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
  // Entries whose processing was cut short before their new header file
  // was created exist only as a tHDR file; take them up under their own
  // header name.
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
