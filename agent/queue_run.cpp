// The queue run and the processing of one spool entry. The entry's header
// is read whole; each delivered recipient is recorded at once by a flushed
// line appended to the header, so a run that is killed part-way loses
// nothing: the next processing skips what the records show as delivered.
// At the end the header is replaced (through the temporary tHDR file and a
// rename) by the lines that stay: Q, S, lines of unknown type and the R
// lines that failed; an entry with nothing left goes with its body.
#include "agent/queue_run.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

void SideFileName(const char* hdrPath, char letter, char* buf, int n) {
  std::snprintf(buf, n, "%s", hdrPath);
  char* name = std::strrchr(buf, '\\');
  char* slash = std::strrchr(buf, '/');
  if (slash && (!name || slash > name)) name = slash;
  name = name ? name + 1 : buf;
  if (*name) *name = letter;
}

namespace {

// A delivered recipient is recorded by a line appended to the header file:
// "+delivered <n>" for its n-th R line. The lines before the records stay
// as they were, so the ordinals keep their meaning until the header is
// rewritten, which drops the delivered lines and the records together.
constexpr const char* kRecord = "+delivered ";

bool ParseRecord(const char* line, unsigned* index) {
  const std::size_t n = std::strlen(kRecord);
  if (std::strncmp(line, kRecord, n) != 0) return false;
  const char* digits = line + n;
  char* end = nullptr;
  const unsigned long v = std::strtoul(digits, &end, 10);
  if (end == digits || *end != '\0') return false;
  *index = (unsigned)v;
  return true;
}

void StripLineEnd(char* s) {
  std::size_t n = std::strlen(s);
  while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) s[--n] = '\0';
}

// Writes the lines that stay to the temporary file, syncs it and renames it
// over the header file, so the header is either the old one (with its
// records) or the new one, never a part.
bool ReplaceHeader(const char* filename, const char* tfname, const std::vector<std::string>& lines) {
  DFILE* out = dfopen(tfname, "w");
  if (!out) return false;
  bool ok = true;
  for (const std::string& l : lines) ok = ok && dfputs(l.c_str(), out) >= 0 && dfputs("\n", out) >= 0;
  ok = ok && dfsync(out) == 0;
  ok = dfclose(out) == 0 && ok;
  ok = ok && FileRename(tfname, filename) == 0;
  if (!ok) FileDelete(tfname);
  return ok;
}

// A temporary header that a killed rewrite left beside the header is stale
// (it is only written under the entry's lock); once the entry is gone a
// later queue run would take it up as an entry of its own. It is removed by
// its name in the header's directory, so that the usual case, no such file,
// costs no search of the spool. The header must still exist.
void DeleteStaleTemporary(const char* filename, const char* tfname) {
  const std::string native = NativePath(filename);
  const char* name = tfname;
  for (const char* p = tfname; *p; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  ::unlink((native.substr(0, native.rfind('/') + 1) + name).c_str());
}

int ProcessEntry(const char* filename) {
  const int lock = SetLocks(hWndMain, filename);
  if (!lock) {
    DoWindowPrintf(hWndMain, "failed to lock %s", filename);
    return 0;
  }
  char tfname[200];
  SideFileName(filename, 't', tfname, (int)sizeof tfname);

  DFILE* in = dfopen(filename, "r");
  // Only when the header is really gone: one that exists but could not be
  // opened just now must not be replaced by an older temporary file.
  if (!in && !FileExists(filename) && FileExists(tfname) && FileRename(tfname, filename) == 0) {
    // A temporary header without its entry: it holds the whole envelope.
    in = dfopen(filename, "r");
  }
  if (!in) {
    ReleaseLocks(lock);
    DoWindowPrintf(hWndMain, "failed to open %s/%s", tfname, filename);
    return 0;
  }
  // The envelope and the records of an earlier run that did not finish.
  // The file is read in pieces of at most 144 characters, but a longer line
  // stays one line: its tail comes from a client (text after an address)
  // and must never be taken as an envelope line of its own.
  std::vector<std::string> envelope;
  std::set<unsigned> delivered;
  Text<145> inbuf;
  std::string pending;
  bool endsWithLineEnd = true;  // the records then start on a line of their own
  const auto takeLine = [&] {
    StripLineEnd(pending.data());
    pending.resize(std::strlen(pending.c_str()));
    unsigned idx = 0;
    if (ParseRecord(pending.c_str(), &idx)) {
      delivered.insert(idx);
    } else {
      envelope.push_back(pending);
    }
    pending.clear();
  };
  while (dfgets(inbuf.data(), 145, in)) {
    endsWithLineEnd = std::strchr(inbuf, '\n') != nullptr;
    pending += inbuf.c_str();
    if (endsWithLineEnd) takeLine();
  }
  if (!pending.empty()) takeLine();
  const bool readFailed = dferror(in) != 0;
  dfclose(in);
  if (readFailed) {
    // Part of the envelope could not be read: the entry stays as it is, so
    // that no unread recipient is lost with a removed entry.
    ReleaseLocks(lock);
    DoWindowPrintf(hWndMain, "failed to open %s/%s", tfname, filename);
    return 0;
  }
  if (!delivered.empty()) DoWindowPrintf(hWndMain, "resuming interrupted queue request %s", filename);

  DFILE* records = nullptr;
  Text<145> bdyname;
  Text<145> sender;
  unsigned recips = 0, oksents = 0, failedsents = 0;
  unsigned rIndex = 0;
  bool changed = !delivered.empty();
  std::vector<std::string> keep;
  for (const std::string& line : envelope) {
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
          if (!records) {
            records = dfopen(filename, "a");
            if (records && !endsWithLineEnd) dfputs("\n", records);
          }
          if (records) {
            dfprintf(records, "%s%u\n", kRecord, idx);
            dfflush(records);
          }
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
  if (records) dfclose(records);

  if (failedsents == 0) {
    // Every recipient is delivered: the entry goes, its body first, so that
    // a header left alone still tells what was delivered.
    if (!bdyname.empty()) FileDelete(bdyname);
    DeleteStaleTemporary(filename, tfname);
    FileDelete(filename);
  } else if (changed && !ReplaceHeader(filename, tfname, keep)) {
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
