// The headless front end, chosen when standard input is not a terminal:
// log lines go to standard output, message boxes are logged and answered
// with their default button (or by a test's driver); nothing waits for a
// person.
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#include "platform/files.h"
#include "platform/frontend.h"
#include "platform/text.h"
#include "platform/winapi.h"

namespace {

MessageBoxDriver messageBoxDriver;
int forcedHeadless = -1;

std::string OneLine(const char* text) {
  std::string out;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '\r' && p[1] == '\n') continue;
    if (*p == '\n' || *p == '\r')
      out += " / ";
    else
      out += *p;
  }
  return out;
}

// ---- front ends ----------------------------------------------------------

}  // namespace

// The terminal is chosen only when a person can both see and type.
// Decided once: the terminal front end itself moves standard output away
// from the terminal.
bool IsHeadless() {
  if (forcedHeadless >= 0) return forcedHeadless != 0;
  static const bool headless = !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO);
  return headless;
}

void SetHeadless(bool headless) {
  forcedHeadless = headless ? 1 : 0;
}

namespace {

// Log lines wait here until the loop has nothing more to do, then go out
// in one write: a burst of lines costs one system call. Only whole lines
// are written, and no more than a pipe takes at once, so programs sharing
// standard output still never mix their lines.
std::string& pending = *new std::string;
std::mutex& pendingLock = *new std::mutex;  // a thread may log as well
constexpr std::size_t kPendingLimit = 4000;
// A handler that runs long (a queue run) logs as it goes: lines wait no
// longer than this.
constexpr auto kPendingWait = std::chrono::milliseconds(100);
std::chrono::steady_clock::time_point pendingSince;
bool flushAtExit = false;

void WritePending() {
  WriteAll(STDOUT_FILENO, pending);
  pending.clear();
}

void WriteLine(const char* text) {
  // Standard output may be a terminal or a journal: no control character
  // of a logged client text reaches it raw.
  std::string line = VisibleControls(text ? text : "");
  line += '\n';
  const std::lock_guard<std::mutex> hold(pendingLock);
  if (!flushAtExit) {
    flushAtExit = true;
    std::atexit(FlushLogLines);
  }
  // Anything printed through stdio meanwhile goes after the lines gathered
  // before it.
  if (__fpending(stdout) > 0) {
    WritePending();
    std::fflush(stdout);
  }
  if (!pending.empty() && pending.size() + line.size() > kPendingLimit) WritePending();
  const auto now = std::chrono::steady_clock::now();
  if (pending.empty()) pendingSince = now;
  pending += line;
  if (pending.size() >= kPendingLimit || now - pendingSince >= kPendingWait) WritePending();
}

}  // namespace

void SetMessageBoxDriver(MessageBoxDriver driver) {
  messageBoxDriver = std::move(driver);
}

namespace {

int HeadlessMessageBox(const char* text, const char* caption, UINT flags) {
  const std::string line = "[messagebox] " + std::string(caption ? caption : "") + ": " + OneLine(text);
  WriteLine(line.c_str());
  FlushLogLines();
  if (messageBoxDriver) {
    const MessageBoxDriver driver = messageBoxDriver;
    const int answer = driver(text ? text : "", caption ? caption : "", flags);
    if (answer != 0) return answer;
  }
  const bool second = (flags & MB_DEFBUTTON2) != 0;
  switch (flags & 0x000F) {
    case MB_OKCANCEL:
      return second ? IDCANCEL : IDOK;
    case MB_YESNO:
    case 0x0003:  // yes, no, cancel
      return second ? IDNO : IDYES;
    default:
      return IDOK;
  }
}

class HeadlessFrontEnd : public frontend::FrontEnd {
 public:
  void LogLine(HWND, const char* text) override { WriteLine(text); }
  int MessageBox(HWND, const char* text, const char* caption, UINT flags) override {
    return HeadlessMessageBox(text, caption, flags);
  }
  // Nobody answers: the dialog is logged and left to be closed.
  void RunModal(HWND, const char* caption) override {
    const std::string line = "[dialog] " + std::string(caption ? caption : "");
    WriteLine(line.c_str());
    FlushLogLines();
  }
};

}  // namespace

frontend::FrontEnd& frontend::Headless() {
  static HeadlessFrontEnd headless;
  return headless;
}

frontend::FrontEnd& frontend::Current() {
  if (IsHeadless()) return Headless();
  FrontEnd* terminal = Terminal();
  return terminal ? *terminal : Headless();
}

void FlushLogLines() {
  const std::lock_guard<std::mutex> hold(pendingLock);
  if (!pending.empty()) WritePending();
}

void FrontEndLogLine(HWND hWnd, const char* text) {
  frontend::Current().LogLine(hWnd, text);
}

int MessageBox(HWND hWnd, const char* text, const char* caption, UINT flags) {
  return frontend::Current().MessageBox(hWnd, text, caption, flags);
}
