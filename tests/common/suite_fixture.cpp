#include "suite_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/ws_locks.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "platform/profile.h"

void SuiteTest::SetUp() {
  char tmpl[] = "/tmp/ws_common_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  root_ = tmpl;
  for (const char* d : {"/settings", "/cwd"}) std::filesystem::create_directories(root_ + d);
  SetSettingsDir(settings());
  SetDriveRoot('C', root_ + "/drive_c");
  SetDriveRoot('D', root_ + "/drive_d");
  oldCwd_ = GetCurrentDir();
  ASSERT_EQ(chdir(cwd().c_str()), 0);
  nLockPollMicros = 0;
  SetLogCopyRule(LogCopyRule::Every);
  szSysIdent = "OXD";
  LocateMailTree();
}

void SuiteTest::TearDown() {
  ReleaseLocks(0);
  ReleaseWindowMem();
  wininfo.nVpos = 0;
  wininfo.nScreenRows = 0;
  if (!oldCwd_.empty()) (void)chdir(oldCwd_.c_str());
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string SuiteTest::Native(const char* suitePath) { return NativePath(suitePath); }

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteBytes(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::vector<std::string> StoredLines() {
  std::vector<std::string> lines;
  for (int i = 0; i < wininfo.nMemPtr; ++i) lines.emplace_back(wininfo.hGMem[i]);
  return lines;
}

void SetFileTime(const std::string& path, long t) {
  const timespec times[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}
