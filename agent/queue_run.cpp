// The queue run and the processing of one spool entry. The entry's header
// is read whole; each delivered recipient is recorded at once by a flushed
// line appended to the header, so a run that is killed part-way loses
// nothing: the next processing skips what the records show as delivered.
// At the end the header is replaced (through the temporary tHDR file and a
// rename) by the lines that stay: Q, S, lines of unknown type and the R
// lines that failed; an entry with nothing left goes with its body.
#include "agent/queue_run.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "agent/agent_state.h"
#include "agent/bounce.h"
#include "agent/delivery_status.h"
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
  MxResult LookupMx(const char* domain, std::vector<MxHost>* hosts) override {
    return ::LookupMx(domain, hosts);
  }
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

// The address of a host given as a dotted address or as an address
// literal "[a.b.c.d]"; empty for a name.
std::string AddressLiteral(const char* host) {
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a{};
  if (inet_pton(AF_INET, h.c_str(), &a) == 1) return h;
  return "";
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

    // Direct delivery goes to the domain's mail hosts; a domain without
    // any takes its mail at its own address, and an address given as such
    // (dotted, or as a "[a.b.c.d]" literal) is the host itself.
    const std::string literal = AddressLiteral(host);
    std::vector<std::string> mailHosts;
    std::vector<in_addr> dest;
    bool resolved = false;
    bool noDomain = false;
    if (direct) {
      if (!literal.empty()) {
        host = literal.c_str();
      } else {
        std::vector<MxHost> mx;
        const MxResult m = ctx.LookupMx(host, &mx);
        if (m == MxResult::NullMx) {
          DoWindowPrintf(hWndMain, "%s accepts no mail (null MX)", host.c_str());
          Route e = MakeError(host, longaddr, 5);
          e.permanent = true;
          return e;
        }
        if (m == MxResult::TryAgain)
          DoWindowPrintf(hWndMain, "MX lookup for %s: %s", host.c_str(), MxResultText(m));
        noDomain = m == MxResult::NoDomain;
        for (const MxHost& h : mx) {
          mailHosts.push_back(h.name);
          // The most preferred host that resolves tells whether the mail
          // is for this host after all.
          if (!resolved) resolved = ctx.Resolve(h.name.c_str(), &dest);
        }
        if (m == MxResult::Found && !resolved) {
          DoWindowPrintf(hWndMain, "no address for the mail hosts of %s", host.c_str());
          mailHosts.clear();
          noDomain = false;
        } else if (m == MxResult::TryAgain) {
          mailHosts.clear();  // asked again at the next run
        }
      }
      // No mail host: the host's own address (the host table counts too).
      if (mailHosts.empty() && !resolved) {
        resolved = ctx.Resolve(host, &dest);
        if (!resolved) {
          DoWindowPrintf(hWndMain, "retrying host lookup for %s", host.c_str());
          resolved = ctx.Resolve(host, &dest);
        }
      }
    }
    bool viaGateway = false;
    if (!direct || !resolved) {
      if (gate.empty()) {
        // A domain the name server says does not exist never takes mail.
        Route e = MakeError(host, longaddr, 0);
        e.permanent = noDomain;
        return e;
      }
      std::vector<in_addr> gateAddrs;
      if (!ctx.Resolve(gate, &gateAddrs)) {
        DoWindowPrintf(hWndMain, "failed to resolve the gateway %s", gate.c_str());
        return MakeError(gate, longaddr, 0);
      }
      DoWindowPrintf(hWndMain, "sending mail for %s by way of %s", longaddr.c_str(), gate.c_str());
      host = gate;
      mailHosts.clear();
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
    r.mailHosts = mailHosts.empty() ? std::vector<std::string>{host.c_str()} : mailHosts;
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
  ClearFailure();
  const Route r = RouteRecipient(recip, SystemRouteContext());
  char diag[300];
  switch (r.kind) {
    case Route::Local:
      if (LocalDeliver(body, sender, r.user)) return 1;
      std::snprintf(diag, sizeof diag, "delivery to the local mailbox of %s failed", r.user.c_str());
      NoteFailure(false, "4.2.0", "", diag);
      return 0;
    case Route::Remote:
      return RemoteDeliverTo(body, sender, r.host, r.mailHosts, r.longaddr);
    case Route::Error:
      break;
  }
  if (r.err == 5) {
    std::snprintf(diag, sizeof diag, "the domain %s accepts no mail (null MX)", r.host.c_str());
    NoteFailure(true, "5.1.10", "", diag);
  } else if (r.err == 0) {
    std::snprintf(diag, sizeof diag, "%s: %s", r.host.c_str(),
                  r.permanent ? "no such domain" : "the host cannot be found (tried again later)");
    NoteFailure(r.permanent, r.permanent ? "5.1.2" : "4.4.3", "", diag);
  } else {
    std::snprintf(diag, sizeof diag, "the address %s cannot be routed", r.longaddr.c_str());
    NoteFailure(false, "4.1.0", "", diag);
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

// Hours a recipient may stay queued before the sender is told it failed.
constexpr long kDefaultLifetimeHours = 120;

// An envelope value up to the end of its path: from the "<" through the
// first ">" (the whole text when it has none).
std::string EnvelopePath(const char* value) {
  std::string v = value;
  const std::size_t lt = v.find('<');
  if (lt == std::string::npos) return v;
  const std::size_t gt = v.find('>', lt);
  return gt == std::string::npos ? v : v.substr(0, gt + 1);
}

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
  // Recipients given up (a permanent failure, or any failure once the
  // entry is older than the queue lifetime) and where their lines are.
  std::vector<BouncedRecipient> bounced;
  std::vector<std::pair<unsigned, std::size_t>> bouncedAt;
  unsigned kept = 0;  // failed recipients that stay queued
  std::time_t arrival = 0;
  bool expired = false;
  const long lifetime = IniGetInt("_SMTP", "LIFETIME", kDefaultLifetimeHours);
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
        // The body is written once, when the message arrives.
        arrival = FileTime(bdyname);
        expired = arrival > 0 && lifetime >= 0 && std::time(nullptr) - arrival >= lifetime * 3600;
        keep.push_back(line);
        break;
      case 'S':
        // Text a client put after the path (ESMTP parameters) is no part
        // of the address.
        sender = EnvelopePath(line.c_str() + 1).c_str();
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
        bool tried = false;
        ClearFailure();
        if (!bCloseRequested) {
          Text<145> value = line.c_str() + 1;  // routing changes it in place
          ok = pfnDeliverRecipient(bdyname, sender, value.data());
          tried = true;
        }
        if (!ok && tried && (lastFailure.permanent || expired)) {
          // Given up: the sender is told, and the line goes once the
          // report is queued.
          ++failedsents;
          BouncedRecipient b;
          b.address = PathAddress(line.c_str() + 1);
          b.failure = lastFailure;
          b.expired = !lastFailure.permanent;
          bounced.push_back(b);
          bouncedAt.push_back({idx, keep.size()});
          keep.push_back(line);
        } else if (ok) {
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
        if (!ok) ++kept;
        break;
      }
      default:
        DoWindowPrintf(hWndMain, "can't handle %s", line.c_str());
        keep.push_back(line);
        break;
    }
  }
  std::string reportHdr;
  if (!bounced.empty()) {
    if (expired) DoWindowPrintf(hWndMain, "%s is older than %ld hours: giving up", filename, lifetime);
    if (QueueBounce(bdyname, sender, bounced, arrival, &reportHdr)) {
      // The report is in the queue: the recipients are settled like
      // delivered ones, so a run that stops now does not report twice.
      std::set<std::size_t> drop;
      for (const auto& [idx, pos] : bouncedAt) {
        drop.insert(pos);
        if (!records) {
          records = dfopen(filename, "a");
          if (records && !endsWithLineEnd) dfputs("\n", records);
        }
        if (records) {
          dfprintf(records, "%s%u\n", kRecord, idx);
          dfflush(records);
        }
      }
      std::vector<std::string> rest;
      for (std::size_t i = 0; i < keep.size(); ++i)
        if (!drop.count(i)) rest.push_back(keep[i]);
      keep.swap(rest);
      kept -= (unsigned)bouncedAt.size();
      changed = true;
    }
  }
  if (records) dfclose(records);

  if (kept == 0) {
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
  // The report leaves at once, like any new message.
  if (!reportHdr.empty()) {
    DoWindowPrintf(hWndMain, "process queue request %s", reportHdr.c_str());
    ProcessEntry(reportHdr.c_str());
  }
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
