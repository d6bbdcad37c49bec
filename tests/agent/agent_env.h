// A private mail installation for the agent's tests: a scratch directory
// that is the current directory, a WS_ORVEX.INI there naming a mail
// directory inside it, the tree made by InitializeMail, and a main window
// whose log lines and posted commands the test can read.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/winapi.h"
#include "tests/support/files.h"

class AgentEnv {
 public:
  AgentEnv();
  ~AgentEnv();
  AgentEnv(const AgentEnv&) = delete;
  AgentEnv& operator=(const AgentEnv&) = delete;

  const std::string& dir() const { return dir_; }
  std::string mail() const { return dir_ + "/MAIL"; }
  std::string spool() const { return dir_ + "/MAIL/SPOOL"; }
  // The same places in the suite's own path form, as the programs log them.
  std::string suiteMail() const;
  std::string suiteSpool() const;
  // The user file holds exactly these ids.
  void SetUsers(const std::vector<std::string>& ids) const;

  // Log lines of the main window since the last ClearLog.
  std::vector<std::string> Log() const;
  bool Logged(const std::string& line) const;
  bool LoggedPrefix(const std::string& prefix) const;
  void ClearLog() const;
  // Commands posted to the main window, dispatched by Pump().
  void Pump() const;
  static std::vector<std::pair<unsigned, std::string>> commands;
  static int closes;
  // Run when the main window gets WM_USER + 1 (for re-entrancy tests).
  static std::function<void()> onUser;

 private:
  ScratchDir scratch_{"ws_agent_"};
  std::string dir_;
  std::string oldCwd_;
};
