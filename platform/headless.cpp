// The headless front end, chosen when standard input is not a terminal:
// log lines go to standard output, message boxes are logged and answered
// with their default button (or by a test's driver); nothing waits for a
// person.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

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

}  // namespace

// ---- front ends ----------------------------------------------------------

bool IsHeadless() {
  if (forcedHeadless >= 0) return forcedHeadless != 0;
  return !isatty(STDIN_FILENO);
}

void SetHeadless(bool headless) {
  forcedHeadless = headless ? 1 : 0;
}

// Until the terminal front end exists, a program on a terminal prints its
// lines as the headless one does.
void FrontEndLogLine(HWND, const char* text) {
  std::string line(text ? text : "");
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

void SetMessageBoxDriver(MessageBoxDriver driver) {
  messageBoxDriver = std::move(driver);
}

int MessageBox(HWND hWnd, const char* text, const char* caption, UINT flags) {
  const std::string line = "[messagebox] " + std::string(caption ? caption : "") + ": " + OneLine(text);
  FrontEndLogLine(hWnd, line.c_str());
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
