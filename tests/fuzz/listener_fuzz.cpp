// Fuzzes the SMTP session's line handling: arbitrary bytes arrive on one
// connection in pieces (sizes taken from the input), through the
// skeleton's line assembly into the command interpreter, the recipient
// check and the data phase; then the client goes away.
#include <arpa/inet.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/startup.h"
#include "listener/listener_window.h"
#include "listener/smtp_session.h"
#include "logwindow/logwindow.h"
#include "platform/profile.h"

using namespace listener;

namespace {

// Bytes the client has yet to send; FuzzRecv takes them from the front, and empty means nothing
// more is coming.
std::string input;
// Points into the fuzzer's own buffer, so it is good only during the call that set it.
const std::uint8_t* sizes = nullptr;
std::size_t nSizes = 0, sizeAt = 0;
std::string spoolDir;
std::string fuzzRoot;

void RemoveFuzzRoot() {
  std::error_code ec;
  std::filesystem::remove_all(fuzzRoot, ec);
}

// With the input used up it reports WSAEWOULDBLOCK, like an idle connection rather than a closed
// one; the close comes later as an event.
int FuzzRecv(SOCKET, char* buf, int len, int) {
  if (input.empty()) {
    WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  // A size byte of 3 gives 7 bytes, and the sizes repeat in turn. With no sizes the whole buffer
  // is offered. The next line cuts n to the buffer and to what is left.
  int n = nSizes ? 1 + sizes[sizeAt++ % nSizes] * 2 : len;
  n = std::min({n, len, (int)input.size()});
  std::memcpy(buf, input.data(), (size_t)n);
  input.erase(0, (size_t)n);
  return n;
}
int FuzzSend(SOCKET, const char*, int len, int) {
  return len;
}
int FuzzClose(SOCKET) {
  return 0;
}
bool FuzzLookup(const char* name, std::vector<in_addr>* addrs) {
  addrs->clear();
  in_addr a{};
  if (!std::strcmp(name, "mailhost.test"))
    a.s_addr = inet_addr("127.0.0.1");
  else if (!std::strcmp(name, "other.test"))
    a.s_addr = inet_addr("127.0.0.9");
  else
    return false;
  addrs->push_back(a);
  return true;
}
unsigned FuzzStart(const char*, int) {
  return 33;
}
LRESULT PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  return DefWindowProc(h, m, w, l);
}

void SetUpOnce() {
  char tmpl[] = "/tmp/oxn_fuzz_XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  const std::string root = tmpl;
  fuzzRoot = root;
  // Registered once fuzzRoot is set and constructed, so the handler runs before that string is
  // destroyed.
  std::atexit(RemoveFuzzRoot);
  // The settings file below is opened by a relative name, so this must come first.
  if (chdir(root.c_str()) != 0) std::abort();
  SetSettingsDir(root + "/settings");
  FILE* f = std::fopen("WS_ORVEX.INI", "w");
  std::fprintf(f, "[_GLOBAL]\r\nMAILDIR=%s/MAIL\r\n", root.c_str());
  std::fclose(f);
  // Quiet: the log window keeps its lines, nothing goes to the system log.
  SetLogCopyRule(LogCopyRule::None);
  InitializeMail(0, "OXN");
  SetLogCopyRule(LogCopyRule::None);
  spoolDir = root + "/MAIL/SPOOL";
  skeletonIo = {FuzzRecv, FuzzSend, FuzzClose};
  pfnLookupHost = FuzzLookup;
  pfnLookupMx = [](const char*, std::vector<MxHost>* hosts) {
    hosts->clear();
    return MxResult::NoServer;
  };
  pfnStartProgram = FuzzStart;
  hWndMain = hWndServer = CreateWindowModel("FUZZ", "fuzz", PlainProc);
  lpfnOldProc = SetWindowProc(hWndServer, SERVERPROC);
  szLocalHost = "mailhost.test";
  SetServerDefinition(&smtpServer);
  AttachConnectionTable(CONNECTS);
  for (connect_info& c : CONNECTS) c.s = INVALID_SOCKET;
}

void EmptySpool() {
  if (DIR* d = opendir(spoolDir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' && std::strcmp(e->d_name, "SYSLOG"))
        unlink((spoolDir + "/" + e->d_name).c_str());
    closedir(d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The static's initializer runs the setup on the first input only; later inputs share its
  // directory and tables.
  static bool ready = (SetUpOnce(), true);
  (void)ready;
  // The first bytes, up to a zero byte, give the sizes of the pieces.
  std::size_t split = 0;
  while (split < size && split < 16 && data[split] != 0) split++;
  sizes = data;
  nSizes = split;
  sizeAt = 0;
  // Steps over the zero byte too: 3, 5, 0 gives two sizes and skips three bytes. After sixteen
  // sizes the next byte is dropped whatever its value.
  const std::size_t skip = split < size ? split + 1 : split;
  input.assign((const char*)data + skip, size - skip);

  connect_info& c = CONNECTS[0];
  c.sa = SOCKADDR_IN{};
  c.sa.sin_family = AF_INET;
  // An odd input size connects from the address of mailhost.test, an even one from an address
  // FuzzLookup gives to no name.
  c.sa.sin_addr.s_addr = inet_addr(size % 2 ? "127.0.0.1" : "127.0.0.2");
  TakeSlot(0, 700);
  int rounds = 0;
  while (!input.empty() && c.s != INVALID_SOCKET && rounds++ < 100000) AssembleLines(0);
  if (c.s != INVALID_SOCKET) HandleConnectEvent(700, MAKELPARAM(FD_CLOSE, 0));
  // Whichever way the session ended, its slot, the connection count and the command flag must be
  // back at rest; aborting makes the fuzzer report the input.
  if (c.s != INVALID_SOCKET || nConnects != 0 || bCmdInProgress) std::abort();
  ReleaseWindowMem();
  EmptySpool();
  return 0;
}
