/*
 * Gives each test its own installation and the helpers that inspect it. SetUp swaps in drivers for
 * message boxes and dialogs, points the settings directory and both drives into a scratch
 * directory and changes into it. Message boxes then collect in one shared list that the accessors
 * read, while RunDialog plays the user through the dialog driver. These are process-wide settings,
 * so TearDown has to release what a test left behind before the next SetUp.
 */
#include "suite_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/startup.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace {
// At namespace scope because the driver lambda captures nothing. SetUp empties it for each test.
std::vector<std::string> shownBoxes;
}

const std::vector<std::string>& MessageBoxes() {
  return shownBoxes;
}
std::string LastMessageBox() {
  return shownBoxes.empty() ? std::string() : shownBoxes.back();
}
void ClearMessageBoxes() {
  shownBoxes.clear();
}

void SuiteTest::SetUp() {
  SetHeadless(true);
  ClearMessageBoxes();
  SetMessageBoxDriver([](const char* text, const char* caption, UINT) {
    shownBoxes.push_back(std::string(caption) + ": " + text);
    return 0;
  });
  SetDialogDriver(nullptr);
  // Comes before the first use of root(), which reads through this pointer.
  dir_ = std::make_unique<ScratchDir>();
  // The drive directories are not made here; a test or the code under test creates them.
  for (const char* d : {"/settings", "/cwd"}) MakeDirs(root() + d);
  SetSettingsDir(settings());
  SetDriveRoot('C', root() + "/drive_c");
  SetDriveRoot('D', root() + "/drive_d");
  oldCwd_ = GetCurrentDir();
  ASSERT_EQ(chdir(cwd().c_str()), 0);
  nLockPollMicros = 0;
  SetLogCopyRule(LogCopyRule::Every);
  szSysIdent = "OXD";
  LocateMailTree();
}

void SuiteTest::TearDown() {
  SetMessageBoxDriver(nullptr);
  SetDialogDriver(nullptr);
  DispatchPendingEvents();  // drop what the tests posted
  ReleaseLocks(0);
  ReleaseWindowMem();
  wininfo.nVpos = 0;
  wininfo.nScreenRows = 0;
  // Leaves the scratch directory before it is given up, so the process does not stand in a deleted
  // directory.
  if (!oldCwd_.empty()) (void)chdir(oldCwd_.c_str());
  dir_.reset();
}

std::string SuiteTest::Native(const char* suitePath) {
  return NativePath(suitePath);
}

std::vector<std::string> StoredLines() {
  std::vector<std::string> lines;
  for (int i = 0; i < wininfo.nMemPtr; ++i) lines.emplace_back(wininfo.hGMem[i]);
  return lines;
}

int RunDialog(const char* name, DialogProc proc, std::function<void(HWND)> act) {
  SetDialogDriver([act](HWND hDlg, const char*) { act(hDlg); });
  const int r = DialogBox(name, 0, proc);
  SetDialogDriver(nullptr);
  return r;
}

std::string DlgField(HWND hDlg, int id) {
  char buf[256];
  GetDlgItemText(hDlg, id, buf, sizeof buf);
  return buf;
}

std::string IniValue(const char* section, const char* key) {
  char buf[256];
  // The default makes a missing key distinguishable from one stored with an empty value.
  IniGetText(section, key, "<absent>", buf, sizeof buf);
  return buf;
}

void SetFileTime(const std::string& path, long t) {
  const timespec times[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}
