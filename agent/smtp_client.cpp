// RemoteDeliver walks the SMTP sequence - greeting, EHLO (or HELO), MAIL,
// RCPT, DATA, the body, "." - each step with the reply class it needs, and
// ends every connected exchange with QUIT. A domain's mail hosts are tried
// in order, each host's addresses in turn, while no server greets; once a
// server has greeted, its answer decides: a 5xx is a permanent refusal, a
// 4xx, a timeout or a lost connection a temporary one. The body file is
// opened before the connection, so a missing body never turns into an
// empty message.
#include "agent/smtp_client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "agent/address_memo.h"
#include "agent/agent_state.h"
#include "agent/delivery_status.h"
#include "agent/dkim.h"
#include "agent/line_io.h"
#include "agent/local_delivery.h"
#include "agent/seven_bit.h"
#include "common/startup.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "tls/tls.h"

namespace agent {

namespace {
char szCommand[256];
std::vector<std::string> replyLines;  // the lines of the reply read last
std::string replyText;

// One step of the exchange: the command to send (none for the greeting, the
// body for the end of data) and the first digit its reply must have.
enum class Step { Greeting, Hello, Mail, Rcpt, Data, Body };
struct StepRule {
  Step step;
  char want;
  const char* name;  // the command a refusal answered, for the sender's report
};
constexpr StepRule kSteps[] = {
    {Step::Greeting, '2', "the greeting"}, {Step::Hello, '2', "EHLO"}, {Step::Mail, '2', "MAIL FROM"},
    {Step::Rcpt, '2', "RCPT TO"},          {Step::Data, '3', "DATA"},  {Step::Body, '2', "end of data"},
};

struct Exchange {
  bool delivered = false;
  const StepRule* failedAt = nullptr;
  char reply = 0;
  bool tlsBroken = false;   // the TLS handshake failed: the connection is of no further use
  bool tlsMissing = false;  // TLS was required and the server does not offer it
};

// How an exchange uses STARTTLS: when offered (opportunistic), never (a
// server whose handshake failed before), always (the gateway with _SMTP
// GATETLS = 1), or always with the server's certificate checked against
// the system's trust store and the host's name (GATETLS = 2).
enum class TlsUse { Offered, Never, Required, Verified };

bool TlsMandatory(TlsUse use) {
  return use == TlsUse::Required || use == TlsUse::Verified;
}

bool Offers(const SmtpServerInfo& info, const char* keyword) {
  for (const std::string& e : info.extensions) {
    const std::size_t n = std::strlen(keyword);
    if (e.size() >= n && strncasecmp(e.c_str(), keyword, n) == 0 && (e.size() == n || e[n] == ' '))
      return true;
  }
  return false;
}

// The bytes that go out for one message: the body file as it is, or made
// once per delivery in an unnamed file (memfd): converted to 7 bit for a
// server without 8BITMIME, and signed (DKIM) when a key is set. Signing
// that fails never holds the mail: it goes unsigned, with a log line.
class Outgoing {
 public:
  explicit Outgoing(DFILE* original) : original_(original), dkim_(ReadDkimSettings()) {}
  ~Outgoing() {
    for (DFILE* f : made_)
      if (f) dfclose(f);
  }
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;
  // The file to send, at its start.
  DFILE* For(bool sevenBit) {
    if (!tried_[sevenBit]) {
      tried_[sevenBit] = true;
      made_[sevenBit] = Make(sevenBit);
    }
    DFILE* f = made_[sevenBit] ? made_[sevenBit] : original_;
    dfseek(f, 0, SEEK_SET);
    return f;
  }

 private:
  DFILE* Make(bool sevenBit) {
    if (!sevenBit && !dkim_.Enabled()) return nullptr;
    std::string text;
    char block[65536];
    std::size_t n;
    dfseek(original_, 0, SEEK_SET);
    while ((n = dfread(block, 1, sizeof block, original_)) > 0) text.append(block, n);
    if (sevenBit) text = ConvertToSevenBit(text);
    if (dkim_.Enabled()) {
      std::string fields, why;
      if (SignMessage(text, dkim_, std::time(nullptr), &fields, &why)) {
        DoWindowPrintf(hWndMain, "DKIM signed for %s (%u key%s)", dkim_.domain.c_str(),
                       (unsigned)dkim_.keys.size(), dkim_.keys.size() == 1 ? "" : "s");
        text.insert(0, fields);
      } else {
        DoWindowPrintf(hWndMain, "[E] DKIM: sent unsigned: %s", why.c_str());
      }
    }
    const int fd = memfd_create("ws_oxd-message", MFD_CLOEXEC);
    DFILE* f = fd >= 0 ? dfdopen(fd, "w+b") : nullptr;
    if (!f) {
      if (fd >= 0) close(fd);
    } else if (dfwrite(text.data(), 1, text.size(), f) != text.size() || dfflush(f) != 0) {
      dfclose(f);
      f = nullptr;
    }
    if (!f)
      DoWindowPrintf(hWndMain, "[E] no memory file for the message: it goes as it is (%u)", (unsigned)errno);
    return f;
  }
  DFILE* original_;
  DkimSettings dkim_;
  bool tried_[2] = {false, false};
  DFILE* made_[2] = {nullptr, nullptr};
};

// STARTTLS on a greeted connection and EHLO again under TLS. The reply
// character of that EHLO; 0 with ex->tlsBroken when the handshake failed;
// the refusal's character when STARTTLS was refused (the conversation then
// goes on in the clear: `info` is unchanged).
char StartTls(SOCKET s, const char* host, bool verify, SmtpServerInfo* info, Exchange* ex) {
  const char reply = smtpClientSendPacket(s, "STARTTLS") > 0 ? smtpReadDisplayLine(s) : 0;
  if (reply != '2') return reply;
  std::string why;
  // The watchdog cuts a handshake short that the peer lets hang; nothing
  // read before the handshake belongs to the protected session.
  if (!ConnStartTls(s, host, verify, &why)) {
    DoWindowPrintf(hWndMain, "[%u] TLS handshake failed: %s", (unsigned)s, why.c_str());
    ex->tlsBroken = true;
    return 0;
  }
  DoWindowPrintf(hWndMain, "[%u] TLS started: %s", (unsigned)s, tls::Describe(s).c_str());
  return SmtpClientHello(s, info);
}

Exchange RunExchange(SOCKET s, Outgoing& out, const char* host, const std::string& mailFrom,
                     const char* recip, TlsUse use, bool eightBit) {
  Exchange ex;
  SmtpServerInfo info;
  for (const StepRule& rule : kSteps) {
    int sent = 1;
    char reply = 0;
    switch (rule.step) {
      case Step::Greeting:
        reply = smtpReadDisplayLine(s);
        break;
      case Step::Hello: {
        reply = SmtpClientHello(s, &info);
        if (reply != '2' || use == TlsUse::Never) break;
        if (Offers(info, "STARTTLS")) {
          const char tlsReply = StartTls(s, host, use == TlsUse::Verified, &info, &ex);
          // A refused STARTTLS leaves the clear conversation as it was,
          // unless TLS is required.
          if (tlsReply == '2' || ex.tlsBroken || TlsMandatory(use)) reply = tlsReply;
        } else if (TlsMandatory(use)) {
          DoWindowPrintf(hWndMain, "[%u] the gateway offers no STARTTLS, and _SMTP GATETLS requires it",
                         (unsigned)s);
          ex.tlsMissing = true;
          reply = 0;
        }
        break;
      }
      case Step::Mail:
        // An 8-bit message is declared where the server takes it as such
        // (RFC 6152); a server without 8BITMIME gets it as it is.
        sent = smtpClientSendPacket(s, "MAIL From:<%s>%s", mailFrom.c_str(),
                                    eightBit && Offers(info, "8BITMIME") ? " BODY=8BITMIME" : "");
        break;
      case Step::Rcpt:
        sent = smtpClientSendPacket(s, "RCPT To:<%s>", recip);
        break;
      case Step::Data:
        sent = smtpClientSendPacket(s, "DATA");
        break;
      case Step::Body: {
        // RFC 6152 3: a server without 8BITMIME gets 8-bit parts as
        // quoted-printable.
        const bool sevenBit = eightBit && !Offers(info, "8BITMIME");
        if (sevenBit)
          DoWindowPrintf(hWndMain, "[%u] the server has no 8BITMIME: 8-bit parts go as quoted-printable",
                         (unsigned)s);
        DoWindowPrintf(hWndMain, "[%u] OUT> \"%s\"", (unsigned)s, ".");
        sent = SendMassFile(s, out.For(sevenBit), ".");
        break;
      }
    }
    if (rule.step != Step::Greeting && rule.step != Step::Hello)
      reply = sent > 0 ? smtpReadDisplayLine(s) : 0;
    if (reply != rule.want) {
      DoWindowPrintf(hWndMain, "errexit %c", reply);
      ex.failedAt = &rule;
      ex.reply = reply;
      return ex;
    }
  }
  ex.delivered = true;
  return ex;
}

// The enhanced status code of a reply ("550 5.1.1 ..."), or the class
// alone ("5.0.0") when the server gave none.
std::string StatusOf(const std::string& reply, char cls) {
  if (reply.size() >= 9 && reply[4] == cls && reply[5] == '.') {
    const std::size_t end = reply.find(' ', 4);
    std::string code = reply.substr(4, end == std::string::npos ? std::string::npos : end - 4);
    if (code.size() <= 7) return code;
  }
  return std::string(1, cls) + ".0.0";
}

// Records why the exchange with `host` failed.
void NoteRefusal(const Exchange& ex, const char* host) {
  if (ex.reply == '4' || ex.reply == '5') {
    const std::string& text = LastReplyText();
    NoteFailure(ex.reply == '5', StatusOf(text, ex.reply).c_str(), host, text.c_str(), ex.failedAt->name);
  } else if (ex.reply == 0) {
    NoteFailure(false, "4.4.2", host, "lost connection or no reply in time");
  } else {
    char diag[512];
    std::snprintf(diag, sizeof diag, "unexpected reply %s (in reply to %s)", LastReplyText().c_str(),
                  ex.failedAt->name);
    NoteFailure(false, "4.5.0", host, diag);
  }
}

// True when the message file holds a byte outside US-ASCII; the file is
// read from its start and left there.
bool HasEightBit(DFILE* bf) {
  char block[8192];
  bool found = false;
  std::size_t n = 0;
  while (!found && (n = dfread(block, 1, sizeof block, bf)) > 0)
    for (std::size_t i = 0; i < n && !found; ++i) found = (unsigned char)block[i] >= 0x80;
  dfseek(bf, 0, SEEK_SET);
  return found;
}

// _SMTP GATETLS = 1: the gateway gets mail only over TLS; 2: only over
// TLS with a certificate the system trusts that names the gateway.
TlsUse TlsUseFor(const char* host) {
  Text<80> gate;
  IniGetText("_SMTP", "GATE", "", gate);
  if (gate.empty() || strcasecmp(gate, host) != 0) return TlsUse::Offered;
  const unsigned long level = IniGetInt("_SMTP", "GATETLS", 0);
  return level == 2 ? TlsUse::Verified : level == 1 ? TlsUse::Required : TlsUse::Offered;
}

// True when a connection to `a` on the SMTP port would reach this host's
// own listener: the listener's PORT is that port, it listens on every
// address (no BINDADDR, or a wildcard; "::" takes IPv6 too) or on `a`
// itself, and `a` is an address of this machine (an interface's, or
// loopback, which the system keeps for itself).
bool ReachesOwnListener(const sockaddr_storage& a) {
  if (ServicePort("SMTP", "tcp") != (int)IniGetInt("_SMTP", "PORT", 25)) return false;
  char bind[64];
  IniGetText("_SMTP", "BINDADDR", "", bind, (int)sizeof bind);
  const std::string text = winsock::AddressToString(a);
  const bool v6 = a.ss_family == AF_INET6 && text.find('.') == std::string::npos;
  if (v6) {
    // IPv6 reaches the listener only when it listens on IPv6.
    if (std::strcmp(bind, "::") != 0 && text != bind) return false;
    if (text == "::1" || text == "::" || text == bind) return true;
  } else {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return false;
    in_addr bound{};
    if (*bind && std::strcmp(bind, "::") != 0 && inet_pton(AF_INET, bind, &bound) == 1 &&
        bound.s_addr != INADDR_ANY)
      return bound.s_addr == v4.s_addr;
    if ((ntohl(v4.s_addr) >> 24) == 127 || v4.s_addr == INADDR_ANY) return true;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool mine = false;
  for (const ifaddrs* i = list; i && !mine; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != a.ss_family) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, i->ifa_addr, a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    mine = winsock::AddressToString(ss) == text;
  }
  freeifaddrs(list);
  return mine;
}

// The domain of a recipient address ("user@domain" or "<user@domain>").
std::string DomainOf(const char* recip) {
  std::string r = recip;
  const std::size_t at = r.rfind('@');
  r = at == std::string::npos ? r : r.substr(at + 1);
  return r.substr(0, r.find('>'));
}

// The addresses to try for one mail host, IPv6 and IPv4 in the order
// getaddrinfo gives them; a numeric address, or an address literal
// ("[a.b.c.d]", "[IPv6:...]"), is its own.
std::vector<sockaddr_storage> AddressesOf(const char* host) {
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
    if (strncasecmp(name.c_str(), "IPv6:", 5) == 0) name.erase(0, 5);
  }
  std::vector<sockaddr_storage> addrs;
  if (!HostAddresses(name.c_str(), &addrs)) addrs.clear();
  return addrs;
}

}  // namespace

int smtpClientSendPacket(SOCKET s, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = std::vsnprintf(szCommand, sizeof szCommand, fmt, ap);
  va_end(ap);
  if (r < 0) return -1;
  DoWindowPrintf(hWndMain, "[%u] OUT> \"%s\"", (unsigned)s, szCommand);
  return SendPacket(s, szCommand);
}

char smtpReadDisplayLine(SOCKET s) {
  replyLines.clear();
  if (s == INVALID_SOCKET) return 0;
  ++bCmdInProgress;
  do {
    ReadLine(s);
    DoAddWindowLine(hWndMain, szMsgBuf);
    replyLines.emplace_back(szMsgBuf);
  } while (std::strlen(szMsgBuf) > 3 && szMsgBuf[3] == '-' && !bAborted);
  --bCmdInProgress;
  return szMsgBuf[0];
}

const std::string& LastReplyText() {
  replyText.clear();
  for (const std::string& l : replyLines) {
    if (l.empty()) continue;
    if (!replyText.empty()) replyText += ' ';
    // The code of every line after the first says nothing new.
    replyText += replyText.empty() || l.size() < 4 ? l : l.substr(4);
  }
  return replyText;
}

char SmtpClientHello(SOCKET s, SmtpServerInfo* info) {
  *info = SmtpServerInfo{};
  char reply = smtpClientSendPacket(s, "EHLO %s", szLocalHost.c_str()) > 0 ? smtpReadDisplayLine(s) : 0;
  if (reply == '2') {
    info->esmtp = true;
    for (std::size_t i = 1; i < replyLines.size(); ++i)
      if (replyLines[i].size() > 4) info->extensions.push_back(replyLines[i].substr(4));
    return reply;
  }
  // A server of the older protocol refuses the word: greet it the old way.
  if (reply == '5')
    reply = smtpClientSendPacket(s, "HELO %s", szLocalHost.c_str()) > 0 ? smtpReadDisplayLine(s) : 0;
  return reply;
}

std::string MailFromPath(const char* sender, const char* host) {
  std::string a = sender ? sender : "";
  const std::size_t lt = a.find('<');
  if (lt != std::string::npos) {
    a = a.substr(lt + 1);
    a = a.substr(0, a.find('>'));
  } else {
    a = a.substr(0, a.find_first_of(" \t"));
  }
  if (!a.empty() && a.find('@') == std::string::npos && host && *host) a += std::string("@") + host;
  return a;
}

int RemoteDeliverTo(const char* body, const char* sender, const char* shown,
                    const std::vector<std::string>& hosts, const char* recip) {
  DoWindowPrintf(hWndMain, "Remote delivery to %s at %s from %s", recip, shown, sender);
  AddId(recip);
  ClearFailure();
  int result = 0;
  DFILE* bf = dfopen(body, "rb");
  if (!bf) {
    DoWindowPrintf(hWndMain, "failed to open file %s (%u)", body, (unsigned)errno);
    NoteFailure(false, "4.3.0", "", "the message file cannot be read");
  } else {
    const std::string mailFrom = MailFromPath(sender, szLocalHost);
    const bool eightBit = HasEightBit(bf);
    Outgoing out(bf);
    bool decided = false;
    NoteFailure(false, "4.4.1", "", "no mail host could be reached");
    for (const std::string& host : hosts) {
      if (decided || bCloseRequested) break;
      const std::vector<sockaddr_storage> addrs = AddressesOf(host.c_str());
      if (addrs.empty()) {
        DoWindowPrintf(hWndMain, "can't get \"%s\" host entry", host.c_str());
        NoteFailure(false, "4.4.3", host.c_str(), "the mail host's address cannot be found");
        continue;
      }
      const TlsUse first = TlsUseFor(host.c_str());
      for (std::size_t i = 0; i < addrs.size(); i++) {
        if (decided || bCloseRequested) break;
        const std::string addrText = winsock::AddressToString(addrs[i]);
        // Mail for a domain this host did not take as its own, whose way
        // leads back to this host's listener, would go round until the
        // hop limit stops it: it fails now, and the sender is told.
        if (ReachesOwnListener(addrs[i])) {
          char diag[200];
          std::snprintf(diag, sizeof diag, "mail for %s loops back to myself", DomainOf(recip).c_str());
          DoWindowPrintf(hWndMain, "%s (%s [%s])", diag, host.c_str(), addrText.c_str());
          NoteFailure(true, "5.4.6", "", diag);
          decided = true;
          break;
        }
        // A server whose TLS handshake failed gets the message in the clear
        // on a new connection, as it would without STARTTLS (unless TLS is
        // required).
        for (TlsUse use = first;;) {
          smtp_client_skt = connectTCPAddress(addrs[i], "SMTP");
          if (smtp_client_skt == INVALID_SOCKET) {
            char diag[200];
            std::snprintf(diag, sizeof diag, "connection to %s [%s] failed", host.c_str(), addrText.c_str());
            NoteFailure(false, "4.4.1", host.c_str(), diag);
            break;
          }
          ResetLineInput();
          const Exchange ex = RunExchange(smtp_client_skt, out, host.c_str(), mailFrom, recip, use, eightBit);
          if (ex.delivered) {
            result = 1;
            decided = true;
          } else if (ex.tlsMissing || ex.tlsBroken) {
            char diag[200];
            std::snprintf(diag, sizeof diag, "%s [%s]: %s", host.c_str(), addrText.c_str(),
                          ex.tlsMissing ? "TLS is required and not offered" : "the TLS handshake failed");
            NoteFailure(false, "4.7.0", host.c_str(), diag);
            decided = TlsMandatory(use);
          } else {
            NoteRefusal(ex, host.c_str());
            // A server that does not greet leaves the next one to try, and
            // so does one that refuses the sender or recipient for now
            // (RFC 5321 5.1: the next host may take it); otherwise, once one
            // has greeted, its answer stands.
            const bool forNow =
                ex.reply == '4' && (ex.failedAt->step == Step::Mail || ex.failedAt->step == Step::Rcpt);
            decided = ex.failedAt->step != Step::Greeting && !forNow;
          }
          if (!ex.tlsBroken) {
            smtpClientSendPacket(smtp_client_skt, "QUIT");
            smtpReadDisplayLine(smtp_client_skt);
          }
          smtp_client_skt = MyClose(hWndMain, smtp_client_skt);
          if (!ex.tlsBroken || use != TlsUse::Offered || decided || bCloseRequested) break;
          use = TlsUse::Never;
        }
      }
    }
    dfclose(bf);
  }
  DoWindowPrintf(hWndMain, "Remote %s to %s at %s from %s", result ? "successful" : "failed", recip, shown,
                 sender);
  if (result) ClearFailure();
  return result;
}

int RemoteDeliver(const char* body, const char* sender, const char* host, const char* recip) {
  return RemoteDeliverTo(body, sender, host, {host}, recip);
}

}  // namespace agent
