// Session-level helpers: connections on fake sockets, sending bytes and
// reading back the replies.
#pragma once

#include <arpa/inet.h>

#include "common/startup.h"
#include "listener/listener_window.h"
#include "listener/smtp_session.h"
#include "tests/listener/fixture.h"

using namespace listener;

class SessionTest : public MailDirTest {
 protected:
  void SetUp() override {
    MailDirTest::SetUp();
    SetServerDefinition(&smtpServer);
    AttachConnectionTable(CONNECTS);
    for (connect_info& c : CONNECTS) c.s = INVALID_SOCKET;
  }

  // A new connection from `peer`; returns its slot (-1 when none is free).
  int Connect(const char* peer = "127.0.0.1", unsigned short port = 4000) {
    const int k = FindConnect(INVALID_SOCKET);
    if (k < 0) return -1;
    connect_info& c = CONNECTS[k];
    c.sa = SOCKADDR_IN{};
    c.sa.sin_family = AF_INET;
    c.sa.sin_port = htons(port);
    c.sa.sin_addr.s_addr = inet_addr(peer);
    TakeSlot(k, nextSocket++);
    return k;
  }

  SOCKET Sock(int k) const { return sockets_[k]; }

  // Queues `bytes` as input of slot k and runs line assembly until the
  // input is used up or the slot is closed; returns the replies sent
  // meanwhile, without their CR LF.
  std::vector<std::string> Say(int k, const std::string& bytes) {
    const SOCKET s = CONNECTS[k].s;
    fakeNet.input[s] += bytes;
    while (!fakeNet.input[s].empty() && CONNECTS[k].s == s) AssembleLines(k);
    return Replies(s);
  }
  // The client goes away.
  void Hangup(int k) {
    const SOCKET s = CONNECTS[k].s;
    HandleConnectEvent(s, MAKELPARAM(FD_CLOSE, 0));
  }
  // Replies to socket s not read before.
  std::vector<std::string> Replies(SOCKET s) {
    std::string& out = fakeNet.output[s];
    std::vector<std::string> lines;
    size_t pos;
    while ((pos = out.find("\r\n")) != std::string::npos) {
      lines.push_back(out.substr(0, pos));
      out.erase(0, pos + 2);
    }
    return lines;
  }
  // Connects and reads the greeting.
  int Open(const char* peer = "127.0.0.1") {
    const int k = Connect(peer);
    EXPECT_GE(k, 0);
    if (k < 0) return k;
    sockets_[k] = CONNECTS[k].s;
    const auto greeting = Replies(CONNECTS[k].s);
    EXPECT_EQ(greeting.size(), 1u);
    return k;
  }

  std::string SpoolPath(const std::string& name) const { return spool + "/" + name; }

  SOCKET nextSocket = 100;
  SOCKET sockets_[MAX_CONNECTS] = {};
};
