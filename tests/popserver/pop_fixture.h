// Shared set-up of the POP3 server's unit tests: a private mail directory
// with a configuration file and two users, fixture mailboxes written as DOS
// text, the bytes the engine sends, and the log window's lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "popserver/pop3_mailbox.h"
#include "tests/support/files.h"

using namespace pop3;

namespace poptest {

// The bytes of one message: a separator line, then `lines`, each ending in
// CR LF.
std::string Msg(const std::string& from, const std::vector<std::string>& lines);

// Everything the engine and the session sent since the last Take().
std::string TakeWire();
// Makes every send fail from now on (a client that went away), or not.
void FailSends(bool fail);

class PopTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Native paths of the user's mailbox, working copy and their lock files.
  std::string MailboxFile(const char* user = "joe") const;
  std::string CopyFile(const char* user = "joe") const;
  std::string LockFile(const char* name) const;
  // A record as the session has it after USER joe was accepted.
  connect_info Session(const char* user = "joe") const;
  // Log window lines added since the test began (or the last ClearLog).
  std::vector<std::string> Log() const;
  bool Logged(const std::string& line) const;
  void ClearLog();
  // Lines of the system log file.
  std::string SysLog() const;

  std::unique_ptr<ScratchDir> scratch_;
  std::string dir_;   // the test's private directory
  std::string mail_;  // the mail directory in it
  HWND hWnd_ = 0;
};

}  // namespace poptest
