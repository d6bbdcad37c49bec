// Fuzzes the POP3 session's line handler: the input is split into command
// lines and interpreted on one connection over a small fixture mailbox,
// from the authorization state or (first byte odd) after a good logon.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/startup.h"
#include "platform/profile.h"
#include "popserver/pop3_session.h"

using namespace pop3;

namespace {
std::string mailbox;
std::string topDir;

void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(topDir, ec);
}

int DropSend(SOCKET, const char*, int len, int) {
  return len;
}

void SetUpOnce() {
  // In memory where possible: every input moves and syncs the mailbox.
  char shm[] = "/dev/shm/popfuzz.XXXXXX";
  char tmp[] = "/tmp/popfuzz.XXXXXX";
  char* tmpl = ::mkdtemp(shm);
  if (tmpl == nullptr) tmpl = ::mkdtemp(tmp);
  if (tmpl == nullptr) std::abort();
  const std::string dir = tmpl;
  topDir = dir;
  std::atexit(RemoveDir);
  namespace fs = std::filesystem;
  for (const char* d : {"/cfg", "/mail/CFG", "/mail/SPOOL", "/mail/LOCKS"}) fs::create_directories(dir + d);
  SetSettingsDir(dir + "/cfg");
  std::ofstream(dir + "/mail/CFG/USERS.SYS") << "joe\r\n";
  std::ofstream(dir + "/mail/CFG/ALIASES.SYS") << "postmaster\r\n";
  std::ofstream(dir + "/mail/SPOOL/SYSLOG");
  const std::string ini = ProfilePath("WS_ORVEX.INI");
  WritePrivateProfileString("_GLOBAL", "MAILDIR", (dir + "/mail").c_str(), ini.c_str());
  WritePrivateProfileString("joe", "PASSWORD", "secret", ini.c_str());
  InitializeMail(0, "OXR");
  nLockPollMicros = 0;
  SetServerDefinition(&popServer);
  skeletonIo.send = DropSend;
  mailbox = dir + "/mail/joe";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (SetUpOnce(), true);
  (void)ready;
  std::ofstream(mailbox, std::ios::binary | std::ios::trunc)
      << "From a\r\nSubject: one\r\n\r\n.\r\nbody\r\nFrom b\r\nSubject: two\r\n\r\n"
      << std::string(200, 'x') << "\r\n";
  connect_info rec{};
  rec.s = 5;
  if (size > 0 && (data[0] & 1)) {
    PopCommand(0, &rec, "USER joe");
    PopCommand(0, &rec, "PASS secret");
  }
  // Lines as the listener hands them over: no LF, no CR before it, at most
  // 510 bytes.
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t pos = size > 0 ? 1 : 0;
  while (pos < input.size()) {
    std::size_t end = input.find('\n', pos);
    std::size_t next = end + 1;
    if (end == std::string::npos || end - pos > 510) next = end = std::min(input.size(), pos + 510);
    std::string line = input.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = next;
    if (PopCommand(0, &rec, line.c_str())) break;
  }
  PopEnd(0, &rec);
  return 0;
}
