// The mail reader program: start-up, the main window procedure with its
// commands and timers, the debug window, and shut-down.
#pragma once

#include "platform/winapi.h"

namespace reader {

// Control and command ids of the main window.
enum ReaderCommand : unsigned {
  IDC_READ = 102,
  IDC_ANSWER = 103,
  IDC_FORWARD = 104,
  IDC_DELETE = 105,
  IDC_HOLD = 106,
  IDC_CHECK = 107,
  IDC_VIEW = 108,
  IDC_LIST = 109,
  IDC_SEND = 110,
  IDC_COPY = 111,
  IDC_SAVEPART = 112,  // Save: one part of the message to a file
  IDC_STATUS = 2510,
  IDC_ABOUT = 2640,
  IDC_EXIT = 2650,
  IDC_OPTIONS = 5130,
  CMD_CONNECT = 1100,
  CMD_LAST = 1101,
  CMD_RSET = 1102,
  CMD_NOOP = 1103,
  CMD_STAT = 1104,
  CMD_LIST = 1105,
  CMD_DELE = 1106,
  CMD_READMAIL = 1107,
  CMD_QUIT = 1108,
  CMD_ABOUT = 1500,
  CMD_EXIT = 1600,
  // Keys of the list and the view.
  CMD_UNDELETE = 1201,
  CMD_FIND = 1202,       // search the list
  CMD_FIND_NEXT = 1203,  // the next match in the list
  CMD_FIND_VIEW = 1204,  // search the message view
  CMD_FIND_VIEW_NEXT = 1205,
  CMD_WRAP = 1206,
  CMD_HELP = 1207,
  // F3: the message shown as sent (HTML source, undecoded) and back.
  CMD_SOURCE = 1301,
};
// The start-up message posted once the window shows.
constexpr UINT WM_READER_START = 1033;
// List notification of a double click (HIWORD of a WM_COMMAND from 109).
constexpr unsigned LBN_DBLCLK = 2;

constexpr unsigned TIMER_POP = 30;   // every minute: the POP3 countdown
constexpr unsigned TIMER_SCAN = 40;  // every 30 s: the mailbox rescan

extern HWND hWndDebug;
// Minutes to the next automatic POP3 check.
extern int nPopCountDown;

LRESULT WNDPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT DEBUGWNDPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
int CreateDebugWindow(HWND hWndParent);
// Sets the status line from a log line when it is not a trace line (not
// "[", or "[E").
void StatusFromLogLine(HWND hWnd, const char* text);

// The whole program; returns its exit code.
int OrvexMain(int argc, char** argv);

}  // namespace reader
