// A private installation for the reader's tests: a scratch directory that
// is the current directory, a WS_ORVEX.INI naming a mail directory inside
// it, the tree made by InitializeMail, the user "joe" with his mailbox
// path, the in-memory view, a main window that runs the read time-out, and
// a recorder of the programs the reader starts.
#pragma once

#include <string>
#include <vector>

#include "platform/winapi.h"

class ReaderEnv {
 public:
  ReaderEnv();
  ~ReaderEnv();
  ReaderEnv(const ReaderEnv&) = delete;
  ReaderEnv& operator=(const ReaderEnv&) = delete;

  const std::string& dir() const { return dir_; }
  std::string mail() const { return dir_ + "/MAIL"; }
  std::string mailbox() const { return mail() + "/joe"; }
  std::string spool() const { return mail() + "/SPOOL"; }

  // Every log line since the last ClearLog.
  static std::vector<std::string> log;
  bool Logged(const std::string& line) const;
  bool LoggedPrefix(const std::string& prefix) const;
  void ClearLog() const { log.clear(); }
  // Command lines given to the program starter.
  static std::vector<std::string> started;

 private:
  std::string dir_;
  std::string oldCwd_;
  std::string oldTmp_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
void AppendFile(const std::string& path, const std::string& data);
bool Exists(const std::string& path);

// One stored message: separator, the header lines, an empty line, the body
// lines, each ending in CR LF.
std::string Message(const std::string& sender, const std::vector<std::string>& header,
                    const std::vector<std::string>& body);
