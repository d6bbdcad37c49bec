// Fixture of the listener's unit tests.
#include "tests/listener/fixture.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/startup.h"
#include "formats/spool.h"
#include "listener/smtp_session.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "server/skeleton.h"

using namespace listener;

FakeNet fakeNet;

namespace {

int FakeRecv(SOCKET s, char* buf, int len, int) {
  // Indexing creates an empty queue for a socket not seen before, so it reads as having no data
  // yet. An empty queue gives would-block, not 0, because 0 from recv means the peer has closed.
  std::string& in = fakeNet.input[s];
  const int n = std::min({len, (int)in.size(), fakeNet.maxRecv});
  if (in.empty()) {
    WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  std::memcpy(buf, in.data(), (size_t)n);
  in.erase(0, (size_t)n);
  return n;
}

int FakeSend(SOCKET s, const char* buf, int len, int) {
  // A count of 2 makes two sends fail and the third go through. A 17-byte reply then leaves in
  // pieces of 7, 7 and 3.
  int& wb = fakeNet.wouldBlock[s];
  if (wb > 0) {
    wb--;
    WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  // Partial sends: at most 7 bytes at a time, so the send loop is used.
  const int n = std::min(len, 7);
  fakeNet.output[s].append(buf, (size_t)n);
  return n;
}

int FakeClose(SOCKET s) {
  fakeNet.closed.push_back(s);
  return 0;
}

MxResult FakeLookupMx(const char* domain, std::vector<MxHost>* hosts) {
  hosts->clear();
  // Failures are looked up first, so a domain in both tables reports its failure and hosts stays
  // empty.
  if (const auto down = fakeNet.mxFails.find(domain); down != fakeNet.mxFails.end()) return down->second;
  const auto it = fakeNet.mx.find(domain);
  if (it == fakeNet.mx.end()) return MxResult::NoDomain;
  for (const std::string& h : it->second) hosts->push_back(MxHost{10, h});
  return MxResult::Found;
}

bool FakeLookup(const char* name, std::vector<in_addr>* addrs) {
  addrs->clear();
  auto it = fakeNet.hosts.find(name);
  if (it == fakeNet.hosts.end()) {
    WSASetLastError(WSAHOST_NOT_FOUND);
    return false;
  }
  for (const std::string& a : it->second) {
    in_addr v{};
    v.s_addr = winsock::inet_addr(a.c_str());
    addrs->push_back(v);
  }
  return true;
}

unsigned FakeStart(const char* cmd, int) {
  fakeNet.started.push_back(cmd);
  return 33;
}

LRESULT PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  return DefWindowProc(h, m, w, l);
}

}  // namespace

void MailDirTest::SetUp() {
  scratch = std::make_unique<ScratchDir>("oxn_test_");
  root = scratch->path();
  char cwd[4096];
  oldCwd = getcwd(cwd, sizeof cwd) ? cwd : "/";
  ASSERT_EQ(chdir(root.c_str()), 0);
  SetSettingsDir(root + "/settings");
  WriteFile(root + "/WS_ORVEX.INI", "[_GLOBAL]\r\nMAILDIR=" + root + "/MAIL\r\n");
  InitializeMail(0, "OXN");
  IniWriteText("_aliases", "author", "someone@else.test");
  WriteFile(root + "/MAIL/CFG/USERS.SYS", "root\r\njoe\r\n");
  spool = root + "/MAIL/SPOOL";
  ForgetLastSpoolNumber();

  // Replaced whole, so no queued input, recorded start or lowered maxRecv carries over from an
  // earlier test.
  fakeNet = FakeNet{};
  fakeNet.hosts = {{"mailhost.test", {"127.0.0.1", "127.0.0.6"}},
                   {"other.test", {"127.0.0.9"}},
                   {"else.test", {"127.0.0.10"}},
                   {"multi.test", {"127.0.0.6", "127.0.0.9"}},
                   {"late.test", {"127.0.0.9", "127.0.0.1"}}};
  // mx.other.test is not in hosts, so FakeLookup fails for it unless a test adds it.
  fakeNet.mx = {{"mxonly.test", {"mx.other.test"}}};
  fakeNet.mxFails = {{"servfail.test", MxResult::TryAgain}, {"noserver.test", MxResult::NoServer}};
  skeletonIo = {FakeRecv, FakeSend, FakeClose};
  pfnLookupHost = FakeLookup;
  pfnLookupMx = FakeLookupMx;
  pfnStartProgram = FakeStart;

  hWnd = CreateWindowModel("TEST", "test", PlainProc);
  hWndMain = hWnd;
  hWndServer = hWnd;
  lpfnOldProc = SetWindowProc(hWnd, SERVERPROC);
  szLocalHost = "mailhost.test";
  SetLogCopyRule(LogCopyRule::NotBracket);
  ClearLog();
}

void MailDirTest::TearDown() {
  AbandonOpenEntries();
  for (connect_info& c : CONNECTS) c = connect_info{};
  nConnects = 0;
  listen_skt = INVALID_SOCKET;
  bCmdInProgress = 0;
  // hWnd is still 0 if the chdir assertion ended SetUp early; gtest runs TearDown even then.
  if (hWnd) DestroyWindow(hWnd);
  ClearLog();
  // Leave the scratch directory before scratch is released, since it is the current directory
  // until here.
  if (chdir(oldCwd.c_str()) != 0) ADD_FAILURE() << "chdir back";
  scratch.reset();
}

std::vector<std::string> MailDirTest::Log() {
  std::vector<std::string> lines;
  // A null slot becomes an empty string, so indexes into the result match those of the window's
  // lines.
  for (int i = 0; i < wininfo.nMemPtr; i++) lines.push_back(wininfo.hGMem[i] ? wininfo.hGMem[i] : "");
  return lines;
}

void MailDirTest::ClearLog() {
  ReleaseWindowMem();
}

bool MailDirTest::LogHas(const std::string& line) {
  const auto lines = Log();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> MailDirTest::SpoolFiles() const {
  std::vector<std::string> names;
  for (const std::string& n : ListDir(spool))
    if (n != "SYSLOG") names.push_back(n);
  return names;
}
