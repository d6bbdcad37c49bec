// A private installation per test: settings directory, drive roots C and D
// and a current directory inside one scratch directory; the headless front
// end with message boxes recorded; lock waits without pauses; the shared
// state of the log window and lock table put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/winapi.h"
#include "tests/support/files.h"

class SuiteTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Native path of a suite path ("C:\\MAIL\\CFG\\USERS.SYS").
  static std::string Native(const char* suitePath);
  const std::string& root() const { return dir_->path(); }
  std::string settings() const { return root() + "/settings"; }
  std::string cwd() const { return root() + "/cwd"; }

 private:
  std::unique_ptr<ScratchDir> dir_;
  std::string oldCwd_;
};

// The lines stored in the log window, oldest first.
std::vector<std::string> StoredLines();
// The message boxes shown since the test began (or the last clear), each
// as "caption: text"; they are answered with their default button.
const std::vector<std::string>& MessageBoxes();
std::string LastMessageBox();
void ClearMessageBoxes();
// Runs dialog `name` with a user who does what `act` says; its result.
int RunDialog(const char* name, DialogProc proc, std::function<void(HWND)> act);
// The text of a dialog control.
std::string DlgField(HWND hDlg, int id);
// A value of the configuration file, "<absent>" when there is none.
std::string IniValue(const char* section, const char* key);
// Sets a file's modification time to `t`.
void SetFileTime(const std::string& path, long t);
