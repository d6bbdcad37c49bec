// The reader's line layer: its channel of the client line layer (client/),
// the POP3 reply status of each line read, and the connection's opening on
// a host setting. The raw socket calls of the POP3 client are the Conn
// functions; on a TLS connection they go through the session (tls/).
#include "reader/line_io.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/line_layer.h"
#include "common/startup.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "tls/tls.h"

namespace reader {

// Opens, uses and closes a POP3 connection through one shared `channel`, which carries the busy
// callbacks, the time-out and the input kept between reads. ConnOpen splits the setting, resolves
// the host and tries its addresses; SendPacket and ReadLine then exchange lines on the socket it
// returns. ReadLine leaves its results in the globals below, so each call overwrites the line
// before and callers must use or copy it first. Opening and closing both reset the channel's
// input, so one connection's leftovers can't be read as the next one's replies.
int bCmdInProgress = 0;
char szSendPkt[4096];
char szMsgBuf[4096];
char szRawLine[1024];
int nRawLength = 0;
bool bLineEnded = false;
int iCode = 0;
int nReplyStatus = REPLY_NEGATIVE;
unsigned nReadTimeout = 30000;

BusyHook pfnBusyChanged = nullptr;

// The count nests: raise, raise, lower, lower calls the hook once with true at 0 to 1 and once
// with false at 1 to 0. Every raise therefore needs its own lower, on early returns too.
void RaiseBusy() {
  if (bCmdInProgress++ == 0 && pfnBusyChanged) pfnBusyChanged(true);
}

void LowerBusy() {
  if (--bCmdInProgress == 0 && pfnBusyChanged) pfnBusyChanged(false);
}

namespace {
client::Channel channel{
    RaiseBusy, LowerBusy, [] { return bCmdInProgress > 0; }, &nReadTimeout, nullptr, "[E] ", {}, nullptr};
}  // namespace

bool SplitHostPort(const std::string& text, std::string* host, unsigned* port) {
  *port = 0;
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    *host = text.substr(1, close - 1);
    // For "[::1]:995" the host is "::1" and `rest` is ":995". `rest` keeps its colon, so that
    // "host:" fails below for want of digits, while plain "host" passes with port 0.
    rest = text.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
  } else {
    const std::size_t colon = text.find(':');
    // Two colons or more: an IPv6 address without brackets and port.
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
      *host = text.substr(0, colon);
      rest = text.substr(colon);
    } else {
      *host = text;
    }
  }
  if (host->empty()) return false;
  if (rest.empty()) return true;
  const std::string digits = rest.substr(1);
  // Checking the characters first matters because strtoul would accept signs and leading blanks.
  // Five digits can't overflow; "70000" gets through here and fails the range check below.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *port = (unsigned)std::strtoul(digits.c_str(), nullptr, 10);
  return *port >= 1 && *port <= 65535;
}

SOCKET ConnOpen(const char* hostSetting, const char* service, std::string* why) {
  client::ResetInput(channel);
  std::string text;
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return INVALID_SOCKET;
  };
  std::string host;
  unsigned port = 0;
  if (!SplitHostPort(hostSetting ? hostSetting : "", &host, &port))
    return fail(std::string("\"") + (hostSetting ? hostSetting : "") + "\" is not a host or host:port");
  if (port == 0) {
    const int known = winsock::getservbyname(service, "tcp");
    // Without an entry in the services database, "pop3s" falls back to 995 and any other service
    // name to 110.
    port = known > 0 ? (unsigned)known : std::strcmp(service, "pop3s") == 0 ? 995u : 110u;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string portText = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
  if (rc != 0)
    return fail("cannot find host " + host + ": " +
                (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  std::string reason = "no address";
  SOCKET s = INVALID_SOCKET;
  for (const addrinfo* a = res; a && s == INVALID_SOCKET; a = a->ai_next) {
    // The address is copied into a fixed sockaddr_storage, so a longer one must be skipped before
    // the memcpy.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage addr{};
    std::memcpy(&addr, a->ai_addr, a->ai_addrlen);
    s = winsock::socket(a->ai_family, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
      reason = ReturnWSError(WSAGetLastError(), nullptr);
      continue;
    }
    const int one = 1;
    // Commands are short single lines, which Nagle's algorithm could hold back while earlier data
    // is unacknowledged. The result is ignored, since the connection works without the option.
    winsock::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);
    if (winsock::connect(s, &addr, (int)a->ai_addrlen) == SOCKET_ERROR) {
      // The error is fetched before closesocket, which could replace it. Only the last address's
      // reason survives to the final message.
      reason = ReturnWSError(WSAGetLastError(), nullptr);
      winsock::closesocket(s);
      s = INVALID_SOCKET;
      continue;
    }
    DoWindowPrintf(hWndMain, "Connected to %s port %u", winsock::AddressToString(addr).c_str(), port);
  }
  ::freeaddrinfo(res);
  if (s == INVALID_SOCKET) return fail("cannot connect to " + host + " port " + portText + ": " + reason);
  return s;
}

bool ConnStartTls(SOCKET s, const char* host, std::string* why) {
  return client::StartTls(channel, s, host, true, why);
}

SOCKET ConnClose(SOCKET s) {
  client::ResetInput(channel);
  return MyClose(hWndMain, s);
}

int ConnSend(SOCKET s, const char* buf, int n) {
  return sendstr(s, buf, n);
}

int ConnRecv(SOCKET s, char* buf, int n) {
  return tls::recv(s, buf, n, 0);
}

int SendPacket(SOCKET s, const char* line) {
  const int r = client::SendLine(channel, s, line, szSendPkt);
  // A result of 0 becomes -1 as well, so callers have a single failure value to test.
  return r <= 0 ? -1 : r;
}

int ReadLine(SOCKET s) {
  if (s == INVALID_SOCKET) return 0;
  RaiseBusy();
  iCode = 0;
  const client::RawLine line = client::ReadRawLine(channel, s, szMsgBuf);
  if (line.aborted) {
    iCode = 421;
    // The 1 returned on this path is a marker and not a length; the count of bytes that did arrive
    // is in nRawLength.
    nRawLength = line.length;
    std::memcpy(szRawLine, szMsgBuf, (std::size_t)line.length);
    bLineEnded = false;
    LowerBusy();
    return 1;
  }
  bLineEnded = line.ended;
  iCode = client::ReplyCode(szMsgBuf);
  int len = (int)std::strlen(szMsgBuf);
  if (len > 0 && szMsgBuf[len - 1] == '\n') --len;
  if (len > 0 && szMsgBuf[len - 1] == '\r') --len;
  // The raw copy is taken before TrimLine changes the buffer: "+OK \r\n" has 6 bytes, gives
  // nRawLength 4, and keeps its blank. szRawLine gets no terminating zero, so it must be read by
  // nRawLength.
  nRawLength = len;
  std::memcpy(szRawLine, szMsgBuf, (std::size_t)len);
  len = client::TrimLine(szMsgBuf, len);
  // Only the first character decides, so a data line inside a multi-line reply that begins with
  // "+" or "-" gets that status too. The end test needs the whole line to be ".", so ".." counts
  // as REPLY_OTHER.
  if (szMsgBuf[0] == '+') {
    nReplyStatus = REPLY_POSITIVE;
  } else if (szMsgBuf[0] == '-') {
    nReplyStatus = REPLY_NEGATIVE;
  } else if (std::strcmp(szMsgBuf, ".") == 0) {
    nReplyStatus = REPLY_END;
  } else {
    nReplyStatus = REPLY_OTHER;
  }
  LowerBusy();
  return len;
}

}  // namespace reader
