// TLS on a slot: the TLS settings (CERTFILE, KEYFILE, PLAINLOGIN), the
// handshake of a connection to the port whose connections begin with TLS
// (greeted once it is done), the hand-over of a connection whose protocol
// started TLS (STARTTLS, STLS), and the log lines of a session.
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "common/startup.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "server/skeleton.h"
#include "server/slot_state.h"
#include "tls/tls.h"

namespace server {

bool greetAfterHandshake[MAX_CONNECTS] = {};
bool dropRest[MAX_CONNECTS] = {};
bool tlsLogged[MAX_CONNECTS] = {};

void LogTlsEstablished(int k, const connect_head& c) {
  tlsLogged[k] = true;
  DoWindowPrintf(hWndServer, "[I] TLS with %s: %s", ClientAddressText(c), tls::Describe(c.s).c_str());
}

void PostPendingRead(int k) {
  const SOCKET s = heads[k]->s;
  if (s != INVALID_SOCKET && (tls::Pending(s) || (InputReadAhead(k) && !Busy(k))))
    PostMessage(hWndServer, WM_CONNECT_EVENT, (WPARAM)s, WSAMAKESELECTREPLY(FD_READ, 0));
}

void LogTlsFailure(const connect_head& c) {
  DoWindowPrintf(hWndServer, "[E] TLS with %s failed: %s", ClientAddressText(c), tls::Failure(c.s).c_str());
}

void TakeTlsSlot(int k, SOCKET s) {
  connect_head& c = *heads[k];
  FillSlot(k, s);
  greetAfterHandshake[k] = true;
  if (!tls::StartServer(s)) {
    DoWindowPrintf(hWndServer, "[E] TLS with %s failed: no session", ClientAddressText(c));
    CloseConnection(k);
    return;
  }
  WSAAsyncSelect(s, hWndServer, WM_CONNECT_EVENT, ConnectEvents(s));
}

void DriveHandshake(int k) {
  connect_head& c = *heads[k];
  const int r = tls::Handshake(c.s);
  if (r == 0) return;
  if (r < 0) {
    LogTlsFailure(c);
    CloseConnection(k);
    return;
  }
  greetAfterHandshake[k] = false;
  LogTlsEstablished(k, c);
  const unsigned gen = slotGeneration[k];
  if (def->onAccept) def->onAccept(k);
  if (slotGeneration[k] == gen) PostPendingRead(k);
}

bool StartTlsOnSlot(int k) {
  connect_head& c = *heads[k];
  if (c.s == INVALID_SOCKET) return false;
  // What was queued in the clear (the reply that starts TLS) must be out
  // before the session takes over the socket.
  slot_output& o = output[k];
  for (int i = 0; i < 50 && o.sentUpTo < o.queue.size(); i++) {
    if (!Pump(k)) return false;
    if (o.sentUpTo < o.queue.size()) WaitWritable(c.s, 100);
  }
  if (o.sentUpTo < o.queue.size() || o.source || !tls::StartServer(c.s)) return false;
  dropRest[k] = true;
  WSAAsyncSelect(c.s, hWndServer, WM_CONNECT_EVENT, ConnectEvents(c.s));
  return true;
}

bool ConnectionUsesTls(SOCKET s) {
  return s != INVALID_SOCKET && tls::Active(s);
}

bool PlainLoginAllowed(const connect_head& c) {
  return bPlainLogin || ConnectionUsesTls(c.s) || ClientIsLoopback(c);
}

bool ClientIsLoopback(const connect_head& c) {
  if (c.sa.sin_family == AF_INET6) return std::strcmp(c.szAddr6, "::1") == 0;
  return (ntohl(c.sa.sin_addr.s_addr) >> 24) == 127;
}

void ReadTlsSettings(HWND hWnd) {
  Text<160> cert, key;
  IniGetText("_TLS", "CERTFILE", "", cert);
  IniGetText("_TLS", "KEYFILE", "", key);
  bTlsConfigured = false;
  bTlsOffered = false;
  bPlainLogin = true;
  tls::DropServerCredentials();
  if (cert.empty() && key.empty()) return;
  bTlsConfigured = true;
  bPlainLogin = IniGetInt("_TLS", "PLAINLOGIN", 0) != 0;
  // The key may sit in the certificate's file.
  if (key.empty()) key = cert;
  std::string why;
  if (cert.empty() || !tls::LoadServerCredentials(NativePath(cert).c_str(), NativePath(key).c_str(), &why)) {
    DoWindowPrintf(hWnd, "[E] TLS not offered: %s", cert.empty() ? "no CERTFILE" : why.c_str());
    if (!bPlainLogin) {
      // Said without a bracket, so that the system log has it too.
      const char* rule = "TLS is configured but not usable: plain logins only from this machine";
      DoAddWindowLine(hWnd, rule);
      std::fprintf(stderr, "%s\n", rule);
    }
    return;
  }
  bTlsOffered = true;
  DoWindowPrintf(hWnd, "[I] TLS offered with certificate %s", cert.c_str());
}

}  // namespace server
