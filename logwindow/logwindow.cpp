// The scrolling log window of every program: the last 90 lines in memory,
// the scroll position, which lines the program copies to the system log,
// and the paint step that fixes the rows a front end shows.
#include "logwindow/logwindow.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"

win_info wininfo;

namespace {

LogCopyRule copyRule = LogCopyRule::Every;
int clientRows = 0;
LogLineHook lineHook = nullptr;
SystemLogCopy systemLogCopy = nullptr;

bool CopiesToSystemLog(const char* text) {
  switch (copyRule) {
    case LogCopyRule::Every:
      return true;
    case LogCopyRule::NotBracketOrError:
      return text[0] != '[' || text[1] == 'E';
    case LogCopyRule::NotBracket:
      return text[0] != '[';
    case LogCopyRule::Errors:
      return text[0] == '[' && (text[1] == 'E' || text[1] == 'x');
    case LogCopyRule::None:
      return false;
  }
  return false;
}

// Stores a copy of `text` as the newest line; when the store is full the
// oldest line makes room.
void StoreLine(const char* text) {
  char* block = strdup(text);
  if (!block) return;  // not shown; the system log has its copy already
  if (wininfo.nMemPtr < LOG_LINES) {
    wininfo.hGMem[wininfo.nMemPtr++] = block;
    return;
  }
  std::free(wininfo.hGMem[0]);
  std::memmove(&wininfo.hGMem[0], &wininfo.hGMem[1], (LOG_LINES - 1) * sizeof wininfo.hGMem[0]);
  wininfo.hGMem[LOG_LINES - 1] = block;
}

}  // namespace

void SetLogCopyRule(LogCopyRule rule) {
  copyRule = rule;
}

void SetSystemLogCopy(SystemLogCopy copy) {
  systemLogCopy = copy;
}

void SetLogLineHook(LogLineHook hook) {
  lineHook = hook;
}

void SetLogClientRows(int rows) {
  clientRows = rows < 0 ? 0 : rows;
}

void DoAddWindowLine(HWND hWnd, const char* text) {
  if (text && systemLogCopy && CopiesToSystemLog(text)) systemLogCopy(hWnd, VisibleControls(text).c_str(), 1);
  if (text && *text) {
    StoreLine(text);
    FrontEndLogLine(hWnd, text);
    if (lineHook) lineHook(hWnd, text);
  }
  // A paint still owed (a window the front end has just laid out) fixes
  // nScreenRows first, so the view does not run away from lines that fit.
  UpdateWindow(hWnd);
  if (wininfo.nVpos + wininfo.nScreenRows < wininfo.nMemPtr)
    PostMessage(hWnd, WM_VSCROLL, SB_LINEDOWN, 0);
  else
    InvalidateRect(hWnd);
  UpdateWindow(hWnd);
}

void DoWindowPrintf(HWND hWnd, const char* fmt, ...) {
  Text<256> line;
  va_list ap;
  va_start(ap, fmt);
  const bool ok = line.vprintf(fmt, ap);
  va_end(ap);
  if (ok) DoAddWindowLine(hWnd, line);
}

void DoWindowPaint(HWND hWnd) {
  BeginPaint(hWnd);
  // One text line is one character row of the front end; the pane is the
  // window's client area where the front end has laid it out.
  RECT client{};
  GetClientRect(hWnd, &client);
  const int rows = client.bottom > 0 ? client.bottom : clientRows;
  wininfo.nLineHeight = 1;
  wininfo.nScreenRows = (short)(rows / wininfo.nLineHeight);
  ShowScrollBar(hWnd, wininfo.nScreenRows < wininfo.nMemPtr);
  for (int i = wininfo.nVpos; i < wininfo.nMemPtr; ++i) {
    if ((i - wininfo.nVpos) * wininfo.nLineHeight >= rows && rows > 0) break;  // below the bottom edge
    TextOut(hWnd, 1, (i - wininfo.nVpos) * wininfo.nLineHeight, wininfo.hGMem[i]);
  }
  EndPaint(hWnd);
}

LRESULT HandleScroll(HWND hWnd, int code, int pos) {
  short& v = wininfo.nVpos;
  const short lines = wininfo.nMemPtr;
  switch (code) {
    case SB_LINEUP:
      if (v > 0) --v;
      break;
    case SB_LINEDOWN:
      if (v < lines - 1) ++v;
      break;
    case SB_PAGEUP:
      v = v <= 10 ? 0 : (short)(v - 10);
      break;
    case SB_PAGEDOWN:
      v = v < lines - 10 ? (short)(v + 10) : lines;
      break;
    case SB_THUMBPOSITION:
      v = (unsigned)pos > (unsigned)lines ? lines : (short)pos;
      break;
    default:
      return 0;
  }
  SetScrollPos(hWnd, v);
  InvalidateRect(hWnd);
  return 0;
}

void ReleaseWindowMem() {
  for (int i = 0; i < wininfo.nMemPtr; ++i) {
    std::free(wininfo.hGMem[i]);
    wininfo.hGMem[i] = nullptr;
  }
  wininfo.nMemPtr = 0;
}
