// The scrolling log window: the last 90 lines in memory, painting from a
// scroll position, and the per-program copy of lines to the system log.
#pragma once

#include "platform/winapi.h"

constexpr int LOG_LINES = 90;

struct win_info {
  HWND hWnd;
  short nLineHeight;
  short nScreenRows;
  short nMemPtr;
  short nVpos;
  char* hGMem[100];
};
extern win_info wininfo;

// Which lines a program copies to the system log at level 1.
enum class LogCopyRule {
  Every,              // delivery agent
  NotBracketOrError,  // POP3 server: not "[", or "[E"
  NotBracket,         // SMTP listener
  Errors,             // mail reader: "[E" errors and "[x" failed actions
  None,               // no copies
};
void SetLogCopyRule(LogCopyRule rule);
// Where the copies go: start-up installs the system log's writer once the
// log's path is known (LocateMailTree); until then no line is copied.
using SystemLogCopy = void (*)(HWND hWnd, const char* text, int level);
void SetSystemLogCopy(SystemLogCopy copy);

// Copies the line to the system log by the program's rule, stores it (an
// empty text is not stored), hands it to the front end (headless: standard
// output) and to the program's line hook, then scrolls or repaints.
void DoAddWindowLine(HWND hWnd, const char* text);
// Called with every stored line (the reader shows some in its status line).
using LogLineHook = void (*)(HWND hWnd, const char* text);
void SetLogLineHook(LogLineHook hook);
// Formats into a 256-byte buffer (cut at 255) and adds the line.
void DoWindowPrintf(HWND hWnd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Fixes nLineHeight and nScreenRows from the pane the front end shows and
// shows the scroll bar only when more lines are stored than fit. The front
// end draws the stored lines from nVpos on.
void DoWindowPaint(HWND hWnd);
// The height of the log pane in character rows, set by the front end when
// it lays the window out (0 while nothing shows it, as in headless mode).
void SetLogClientRows(int rows);
LRESULT HandleScroll(HWND hWnd, int code, int pos);
void ReleaseWindowMem();
