/*
 * Builds a throwaway mail installation around a test and undoes it afterwards. The constructor
 * moves the process into a scratch directory, writes the configuration there and creates the main
 * window before InitializeMail runs on it; the destructor releases the locks, destroys the window
 * and returns to the old directory. Posted messages reach TestProc when Pump dispatches them, and
 * it records them in static members, so a test acts, pumps and then looks. The statics, the
 * current directory and the program's globals belong to the whole process, so two environments
 * alive at once would disturb each other.
 */
#include "tests/agent/agent_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "agent/agent_state.h"
#include "common/logon_dialog.h"
#include "common/startup.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "platform/profile.h"

using namespace agent;

std::vector<std::pair<unsigned, std::string>> AgentEnv::commands;
int AgentEnv::closes = 0;
std::function<void()> AgentEnv::onUser;

namespace {

LRESULT TestProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_COMMAND) {
    // A command without text comes with lParam 0 and is recorded with an empty string, since a
    // std::string cannot be made from a null pointer.
    AgentEnv::commands.emplace_back(LOWORD(wParam), lParam ? (const char*)lParam : "");
    return 0;
  }
  if (msg == WM_TIMER && wParam == WATCHDOG_TIMER) {
    HandleWatchdogTimer(hWnd);
    return 0;
  }
  if (msg == WM_USER + 1 && AgentEnv::onUser) {
    AgentEnv::onUser();
    return 0;
  }
  if (msg == WM_CLOSE) {
    ++AgentEnv::closes;
    return 0;
  }
  return DefWindowProc(hWnd, msg, wParam, lParam);
}

}  // namespace

AgentEnv::AgentEnv() {
  dir_ = scratch_.path();
  oldCwd_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_);
  SetHeadless(true);
  SetSettingsDir(dir_ + "/settings");
  WriteFile(dir_ + "/WS_ORVEX.INI", "[_GLOBAL]\r\nMAILDIR=" + mail() + "\r\n");
  nLockPollMicros = 1;
  // The statics outlive the previous environment, so its records are dropped before the new window
  // can receive anything.
  commands.clear();
  closes = 0;
  onUser = nullptr;
  hWndMain = CreateWindowModel("AGENTTEST", "agent test", TestProc);
  InitializeMail(hWndMain, "OXD");
  szLocalHost = "mailhost.test";
  szUserID.clear();
  szFullName.clear();
  szMailAddress.clear();
  bAutoStart = bAproc = 0;
  nJobDepth = bCloseRequested = 0;
  ClearLog();
}

AgentEnv::~AgentEnv() {
  ReleaseLocks(0);
  ClearLog();
  DestroyWindow(hWndMain);
  hWndMain = 0;
  // The members are destroyed after this body, so the process has left the scratch directory
  // before scratch_ goes.
  std::filesystem::current_path(oldCwd_);
}

void AgentEnv::SetUsers(const std::vector<std::string>& ids) const {
  std::string text;
  for (const auto& id : ids) text += id + "\r\n";
  WriteFile(mail() + "/CFG/USERS.SYS", text);
}

std::vector<std::string> AgentEnv::Log() const {
  std::vector<std::string> lines;
  for (int i = 0; i < wininfo.nMemPtr; ++i) lines.emplace_back(wininfo.hGMem[i] ? wininfo.hGMem[i] : "");
  return lines;
}

bool AgentEnv::Logged(const std::string& line) const {
  const auto lines = Log();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool AgentEnv::LoggedPrefix(const std::string& prefix) const {
  for (const auto& l : Log())
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

std::string AgentEnv::suiteMail() const {
  return szMailDir.c_str();
}
std::string AgentEnv::suiteSpool() const {
  return szSysSpoolDir.c_str();
}

void AgentEnv::ClearLog() const {
  ReleaseWindowMem();
}

void AgentEnv::Pump() const {
  DispatchPendingEvents();
}
