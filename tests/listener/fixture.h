// A private mail directory per test and fake sockets for the listener's
// handlers: input queued per socket, replies collected per socket, host
// lookups from a small table, program starts recorded.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/mx_lookup.h"
#include "platform/winsock.h"
#include "tests/support/files.h"

struct FakeNet {
  std::map<SOCKET, std::string> input;   // bytes a recv hands out
  std::map<SOCKET, std::string> output;  // bytes sent
  std::map<SOCKET, int> wouldBlock;      // sends that fail with would-block first
  std::vector<SOCKET> closed;
  std::map<std::string, std::vector<std::string>> hosts;  // name -> dotted addresses
  std::map<std::string, std::vector<std::string>> mx;     // domain -> its mail hosts
  std::map<std::string, MxResult> mxFails;                // domain -> a lookup that got no answer
  std::vector<std::string> started;                       // program command lines
  int maxRecv = 1 << 20;                                  // bytes one recv hands out at most
};
extern FakeNet fakeNet;

// Installs the fakes, makes a window whose procedure is the skeleton's.
class MailDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<ScratchDir> scratch;
  std::string root;   // the test's directory (also the current directory)
  std::string spool;  // native path of the spool directory
  std::string oldCwd;
  HWND hWnd = 0;

  // The lines of the log window, oldest first, and a reset.
  static std::vector<std::string> Log();
  static void ClearLog();
  static bool LogHas(const std::string& line);
  // Files of the spool directory, the system log left out.
  std::vector<std::string> SpoolFiles() const;
};
