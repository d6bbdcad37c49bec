// A program on the terminal front end that starts children sharing its
// terminal: its menu runs the command line in WS_PROBE_CHILD, a timer logs a tick every 200 ms so that a test
// sees the loop running while a child holds the screen, and each child's
// end is logged with its status.
#include <sys/wait.h>

#include <cstdlib>

#include "logwindow/logwindow.h"
#include "platform/starter.h"
#include "platform/winapi.h"

namespace {

constexpr unsigned CMD_RUN = 1;
constexpr unsigned CMD_EXIT = 2;

const MenuItem kMenu[] = {
    {"&Run", "&Child", CMD_RUN},
    {"&Run", "E&xit", CMD_EXIT},
};

int ticks = 0;

void Ended(int status) {
  if (WIFEXITED(status))
    DoWindowPrintf(wininfo.hWnd, "child ended: exit %d, ticks %s", WEXITSTATUS(status),
                   ticks >= 2 ? "went on" : "stood");
  else if (WIFSIGNALED(status))
    DoWindowPrintf(wininfo.hWnd, "child ended: signal %d", WTERMSIG(status));
}

void Start() {
  const char* cmd = std::getenv("WS_PROBE_CHILD");
  ticks = 0;
  const unsigned r = WinExecOnTerminal(cmd ? cmd : "", SW_SHOWNORMAL, Ended);
  DoWindowPrintf(wininfo.hWnd, "started: %u, handed over: %s", r, TerminalHandedOver() ? "yes" : "no");
}

LRESULT Proc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CREATE:
      wininfo.hWnd = hWnd;
      SetMenu(hWnd, kMenu, (int)(sizeof kMenu / sizeof kMenu[0]));
      SetTimer(hWnd, 1, 200);
      return 0;
    case WM_PAINT:
      DoWindowPaint(hWnd);
      return 0;
    case WM_TIMER:
      ++ticks;
      return 0;
    case WM_COMMAND:
      if (LOWORD(wParam) == CMD_RUN) Start();
      if (LOWORD(wParam) == CMD_EXIT) PostMessage(hWnd, WM_CLOSE, 0, 0);
      return 0;
    case WM_DESTROY:  // closed by the default handling
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProc(hWnd, msg, wParam, lParam);
  }
}

}  // namespace

int main() {
  const HWND hWnd = CreateWindowModel("PROBE", "Terminal probe", Proc);
  SetMainWindow(hWnd);
  ShowWindow(hWnd, SW_SHOWNORMAL);
  return RunMessageLoop();
}
