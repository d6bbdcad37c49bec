// The headless front end, chosen when standard input is not a terminal:
// log lines go to standard output, message boxes are logged and answered
// with their default button (or by a test's driver); nothing waits for a
// person.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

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

void WriteLine(const char* text) {
  // Standard output may be a terminal or a journal: no control character
  // of a logged client text reaches it raw.
  std::string line = VisibleControls(text ? text : "");
  line += '\n';
  std::fflush(stdout);  // keep the order of anything printed through stdio
  // One write per line: programs sharing standard output never mix lines.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= (std::size_t)n;
  }
}

}  // namespace

void SetMessageBoxDriver(MessageBoxDriver driver) {
  messageBoxDriver = std::move(driver);
}

namespace {

int HeadlessMessageBox(const char* text, const char* caption, UINT flags) {
  const std::string line = "[messagebox] " + std::string(caption ? caption : "") + ": " + OneLine(text);
  WriteLine(line.c_str());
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

void FrontEndLogLine(HWND hWnd, const char* text) {
  frontend::Current().LogLine(hWnd, text);
}

int MessageBox(HWND hWnd, const char* text, const char* caption, UINT flags) {
  return frontend::Current().MessageBox(hWnd, text, caption, flags);
}
