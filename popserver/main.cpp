// ws_oxr: the POP3 server. Serves the users' mailboxes to POP3 clients on
// port 110. Its main window shows the log; its menu offers Exit, Status,
// the user and alias dialogs and About. Headless (standard input not a
// terminal) SIGUSR1 is Status and SIGTERM or SIGINT closes the window;
// every open session's mailbox is written back before the program ends.
#include "common/command_line.h"
#include "common/startup.h"
#include "common/std_dialogs.h"
#include "common/users.h"
#include "logwindow/logwindow.h"
#include "platform/winapi.h"
#include "popserver/pop3_session.h"
#include "server/skeleton.h"

namespace pop3 {
namespace {

// The menu: "&File" "E&xit" 1000; "&Status" 7003 (the skeleton's);
// "&Manage" "&Aliases..." 2002 and "&Users..." 2003; "&About" 2000.
constexpr unsigned CMD_EXIT = 1000;
constexpr unsigned CMD_ABOUT = 2000;
constexpr unsigned CMD_ALIASES = 2002;
constexpr unsigned CMD_USERS = 2003;

Text<20> szAppName;

const MenuItem kPopMenu[] = {
    {"&File", "E&xit", CMD_EXIT},
    {nullptr, "&Status", CMD_STATUS},
    {"&Manage", "&Aliases...", CMD_ALIASES},
    {"&Manage", "&Users...", CMD_USERS},
    {nullptr, "&About", CMD_ABOUT},
};

LRESULT WNDPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CREATE:
      hWndMain = hWnd;
      SetLogCopyRule(LogCopyRule::NotBracketOrError);
      InitializeMail(hWnd, "OXR");
      SetScrollRange(hWnd, 0, 10);
      SetMenu(hWnd, kPopMenu, (int)(sizeof kPopMenu / sizeof kPopMenu[0]));
      return 0;
    case WM_PAINT:
      DoWindowPaint(hWnd);
      return 0;
    case WM_VSCROLL:
      return HandleScroll(hWnd, (int)LOWORD(wParam), (int)HIWORD(wParam));
    case WM_COMMAND:
      if (LOWORD(wParam) == CMD_EXIT) {
        PostMessage(hWnd, WM_CLOSE, 0, 0);
      } else {
        RunSharedDialog(hWnd, LOWORD(wParam), {CMD_ABOUT, CMD_USERS, CMD_ALIASES});
      }
      return 0;
    case WM_CLOSE:
      DestroyWindow(hWnd);
      if (hWnd == hWndMain) PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProc(hWnd, msg, wParam, lParam);
  }
}

// The platform keeps no window classes; what the class stood for is the
// dialog templates the menu needs.
int nCwRegisterClasses() {
  RegisterStdDialogs();
  RegisterManageDialogs();
  return 0;
}

}  // namespace
}  // namespace pop3

int main(int argc, char** argv) {
  using namespace pop3;
  const ProgramUsage usage = {
      "ws_oxr",
      POP_VERSION,
      "usage: ws_oxr [--help | --version]\n"
      "Serves the users' mailboxes by POP3 (ports 110 and 995, [_POP3] of\n"
      "WS_ORVEX.INI). Without a terminal on standard input it logs to standard\n"
      "output; SIGHUP reads the settings again, SIGUSR1 logs the status,\n"
      "SIGTERM stops it. ws_check checks the settings.\n",
  };
  const CommandLineVerdict verdict = CheckNoArguments(usage, argc, argv);
  if (verdict != CommandLineVerdict::Go) return ExitStatusOf(verdict);
  if (!Startup()) return 1;
  szAppName = "WS_OXR";
  szVersion = POP_VERSION;
  if (nCwRegisterClasses() == -1) {
    MessageBox(0, "Error registering window class", nullptr, MB_OK | MB_ICONEXCLAMATION);
    Finishup();
    return -1;
  }
  AttachPopRecords();
  const HWND hWnd = CreateWindowModel(szAppName, "WS_ORVEX POP3 Listener", WNDPROC);
  if (!hWnd) {
    MessageBox(0, "Window creation failed!", nullptr, MB_OK | MB_ICONEXCLAMATION);
    Finishup();
    return 132;
  }
  if (!ServerSettingsUsable(hWnd, "_POP3", "WS_OXR")) {
    Finishup();
    return 1;
  }
  ReadPopLimits();
  // TLS: STLS on the POP3 port, and a port of its own whose connections
  // begin with TLS (995; _POP3 TLSPORT, 0 for none).
  nTlsPort = (unsigned short)IniGetInt("_POP3", "TLSPORT", 995);
  StartServing(hWnd, &popServer, "_POP3", "WS_OXR", POP_VERSION);
  const int code = RunMessageLoop();
  Finishup();
  // Copies whose write-back failed keep their mail; their locks go with
  // the program, so that the next session serves them.
  ReleaseLocks(0);
  LogServerStopped("WS_OXR", POP_VERSION, code);
  return code;
}
