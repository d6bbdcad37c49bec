// The delivery agent program: start-up, the main window and its commands,
// and the command line that starts a job.
#pragma once

#include <string>

#include "common/command_line.h"
#include "platform/winapi.h"

namespace agent {

// Commands of the main window.
enum OxdCommand : unsigned {
  CMD_LOGON = 217,
  CMD_ABOUT = 1500,
  CMD_PROCESS_ALL = 1510,
  CMD_SHOW_QUEUES = 1520,
  CMD_USERS = 1530,
  CMD_ALIASES = 1540,
  CMD_OPTIONS = 1550,
  CMD_EXIT = 1600,
  CMD_PROCESS_ONE = 8001,
  CMD_PROCESS_ONE_ASK = 8002,
  CMD_CREATE_MSG = 8003,
  CMD_COMPOSE_PREFILLED = 8731,
  CMD_SEND_FILE = 8732,
};

// The job a command-line text asks for.
struct CommandLineJob {
  unsigned command = CMD_LOGON;
  bool interactive = true;  // no job: the Logon command, the window stays
  bool autoStart = false;
  bool aproc = false;
};
CommandLineJob ClassifyCommandLine(const std::string& text);

// The command line's words before anything is opened: --help and --version
// are answered; a word that begins with "--", or an option letter that is
// none of the agent's, is refused (with the usage on standard error).
CommandLineVerdict CheckAgentCommandLine(const std::string& text);

// Fills szRecipients, szCC, szSubject, szBdyName and bRegist from the
// options of a command line. 0 when an unknown option ended the parsing
// (the values read so far stay, unreduced), else 1.
int ParseParams(const char* cmdLine);

// Finds the local host name; warns when it cannot be resolved. 1.
int GetLocalInfo();

LRESULT WNDPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The whole program; returns its exit code.
int OxdMain(int argc, char** argv);

}  // namespace agent
