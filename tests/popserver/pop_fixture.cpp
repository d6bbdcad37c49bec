/*
 * Builds a small mail system in a scratch directory before each test and removes it afterwards.
 * The user lists and settings are written first, then InitializeMail runs on them, and last the
 * engine's send hook is pointed at a buffer. That buffer collects the bytes of whichever session
 * sends until TakeWire empties it, while the log helpers read the window's lines and the system
 * log file.
 */
#include "tests/popserver/pop_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/startup.h"
#include "common/users.h"
#include "formats/mailbox.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "popserver/pop3_session.h"
#include "server/skeleton.h"

using namespace pop3;

namespace poptest {
namespace {
std::string wire;
bool failSends = false;

// The socket is ignored, so sessions share one buffer. In failure mode nothing is stored, and the
// caller sees -1 with the error of a reset connection.
int CaptureSend(SOCKET, const char* buf, int len, int) {
  if (failSends) {
    WSASetLastError(WSAECONNRESET);
    return -1;
  }
  wire.append(buf, static_cast<std::size_t>(len));
  return len;
}
}  // namespace

std::string Msg(const std::string& from, const std::vector<std::string>& lines) {
  std::string m = "From " + from + " Tue Mar 01 10:00:00 1994\r\n";
  for (const auto& l : lines) m += l + "\r\n";
  return m;
}

std::string TakeWire() {
  std::string w;
  w.swap(wire);
  return w;
}

void FailSends(bool fail) {
  failSends = fail;
}

void PopTest::SetUp() {
  scratch_ = std::make_unique<ScratchDir>("poptest.");
  dir_ = scratch_->path();
  mail_ = dir_ + "/mail";
  namespace fs = std::filesystem;
  for (const char* d : {"/cfg", "/c", "/mail", "/mail/CFG", "/mail/SPOOL", "/mail/LOCKS"})
    fs::create_directories(dir_ + d);
  SetSettingsDir(dir_ + "/cfg");
  SetDriveRoot('C', dir_ + "/c");
  WriteFile(mail_ + "/CFG/USERS.SYS", "root\r\njoe\r\nann\r\nlongpw\r\nnopw\r\nlongname\r\n");
  WriteFile(mail_ + "/CFG/ALIASES.SYS", "author\r\npostmaster\r\n");
  WriteFile(mail_ + "/SPOOL/SYSLOG", "");
  const std::string ini = ProfilePath("WS_ORVEX.INI");
  WritePrivateProfileString("_GLOBAL", "MAILDIR", mail_.c_str(), ini.c_str());
  WritePrivateProfileString("joe", "PASSWORD", "secret", ini.c_str());
  // Stored hashed, unlike the clear text of the others, so both forms of a password are covered.
  WritePrivateProfileString("ann", "PASSWORD", HashPassword("lovely").c_str(), ini.c_str());
  WritePrivateProfileString("longpw", "PASSWORD", "ninechars", ini.c_str());
  WritePrivateProfileString("longname", "PASSWORD", "pw", ini.c_str());
  WritePrivateProfileString("nopw", "FULLNAME", "No Password", ini.c_str());
  SetLogCopyRule(LogCopyRule::NotBracketOrError);
  ASSERT_EQ(InitializeMail(hWnd_, "OXR"), 1);
  nLockPollMicros = 0;
  SetServerDefinition(&popServer);
  skeletonIo.send = CaptureSend;
  failSends = false;
  TakeWire();
  // Comes last to drop the lines logged during set-up, so that Log starts empty for the test.
  ReleaseWindowMem();
}

void PopTest::TearDown() {
  // Locks go first, while the directory with their lock files still exists; scratch_ is reset
  // last.
  ReleaseLocks(0);
  ReleaseWindowMem();
  skeletonIo.send = winsock::send;
  scratch_.reset();
}

std::string PopTest::MailboxFile(const char* user) const {
  return mail_ + "/" + user;
}
std::string PopTest::CopyFile(const char* user) const {
  return mail_ + "/" + user + ".POP";
}
std::string PopTest::LockFile(const char* name) const {
  return mail_ + "/LOCKS/" + name;
}

// Fills the record by hand instead of running USER, so mailbox tests need no command interpreter.
// Nothing is opened or locked yet; that is left to ParseMailbox.
connect_info PopTest::Session(const char* user) const {
  connect_info rec{};
  rec.s = 7;
  rec.szUserId = user;
  MailboxPathOf(user, rec.szMailBox.data(), static_cast<int>(rec.szMailBox.capacity()));
  PopBoxPathOf(user, rec.szPopBox.data(), static_cast<int>(rec.szPopBox.capacity()));
  rec.nState = POP_USER_ACCEPTED;
  return rec;
}

std::vector<std::string> PopTest::Log() const {
  std::vector<std::string> lines;
  for (int i = 0; i < wininfo.nMemPtr; i++) lines.emplace_back(wininfo.hGMem[i]);
  return lines;
}

bool PopTest::Logged(const std::string& line) const {
  for (const auto& l : Log())
    if (l == line) return true;
  return false;
}

void PopTest::ClearLog() {
  ReleaseWindowMem();
}

std::string PopTest::SysLog() const {
  return ReadFile(mail_ + "/SPOOL/SYSLOG");
}

}  // namespace poptest
