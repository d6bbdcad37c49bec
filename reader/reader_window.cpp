// The reader's main window: the creation step (mail directory, settings,
// user id, logon), the start-up message that runs the first check or scan,
// the commands of the buttons and of the debug window, the timers, and the
// close that purges the mailbox. While a command runs (bCmdInProgress),
// every command but Exit is ignored; a close that arrives while a command
// waits on the network cancels the wait and closes once the command ends.
#include "reader/reader_window.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/command_line.h"
#include "common/logon_dialog.h"
#include "common/startup.h"
#include "common/std_dialogs.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "platform/starter.h"
#include "platform/winsock.h"
#include "reader/line_io.h"
#include "reader/list_flags.h"
#include "reader/mailbox_index.h"
#include "reader/message_view.h"
#include "reader/pop3_client.h"
#include "reader/reader_controls.h"
#include "reader/reader_dialogs.h"
#include "reader/reader_state.h"
#include "reader/reply.h"

namespace reader {

// Runs the reader as messages: OrvexMain creates the window, whose creation handler prepares
// settings, controls and logon, and then posts WM_READER_START so that the first network work runs
// inside the message loop. Start-up, main window commands and timer ticks count themselves in
// nCommandDepth, and the outermost one posts a delayed close again as it ends. Two POP3 sessions
// are kept apart: sktPopList belongs to list mode, sktPop to the session opened by Connect. The
// debug window passes shared commands to the main window and runs others, such as STAT, on sktPop
// itself.
HWND hWndDebug = 0;
// The first automatic check comes on the fifth counted minute tick; after that nPopDelay sets the
// interval.
int nPopCountDown = 5;

namespace {

// Commands running (nested dispatch can start one inside another) and a
// close request that waits for them.
int nCommandDepth = 0;
bool bCloseRequested = false;

// The title line tells the most used keys, and while the reader waits on
// the network that only Exit works (the terminal's stand-in for the wait
// cursor).
constexpr const char* kKeysHint = "?:help /:find n:next u:undelete w:wrap";
constexpr const char* kBusyHint = "busy: only Exit works";

void ShowBusy(bool busy) {
  SetWindowStatusText(hWndMain, busy ? kBusyHint : kKeysHint);
}

// The debug window's menu.
const MenuItem kDebugMenu[] = {
    {"&Cmds", "Connect", CMD_CONNECT},  {"&Cmds", "STAT", CMD_STAT},  {"&Cmds", "LAST", CMD_LAST},
    {"&Cmds", "QUIT", CMD_QUIT},        {"&Cmds", "LIST", CMD_LIST},  {"&Cmds", "DELE", CMD_DELE},
    {"&Cmds", "NOOP", CMD_NOOP},        {"&Cmds", "RSET", CMD_RSET},  {"&Cmds", "Readmail", CMD_READMAIL},
    {nullptr, "&Options", IDC_OPTIONS}, {nullptr, "E&xit", CMD_EXIT}, {nullptr, "&About", CMD_ABOUT},
};

// This does not go through PopQuit; in POP3, messages marked by DELE are removed only after QUIT.
// With no session open it does nothing, so DoExit and OnClose can both call it.
void CloseInteractiveSession() {
  if (sktPop != INVALID_SOCKET) {
    sktPop = ConnClose(sktPop);
    bConnected = 0;
  }
}

// Whether the close deletes the marked messages: Exit asks once (Enter
// takes "yes"); headless, and a close by a signal or a lost terminal, with
// nobody to ask, delete them as marked.
bool bPurgeWanted = true;

void AskPurge(HWND hWnd) {
  static bool asked = false;
  const unsigned marked = MarkedForPurge();
  if (asked || marked == 0 || IsHeadless()) return;
  asked = true;
  char text[120];
  std::snprintf(text, sizeof text, "Delete the %u message%s marked D from the mailbox?", marked,
                marked == 1 ? "" : "s");
  bPurgeWanted = MessageBox(hWnd, text, szAppName, MB_YESNO) != IDNO;
}

void DoExit(HWND hWnd) {
  AskPurge(hWnd);
  if (sktPopList != INVALID_SOCKET) {
    sktPopList = PopQuit(sktPopList);
    if (sktPopList != INVALID_SOCKET) sktPopList = ConnClose(sktPopList);
    bConnected = 0;
  }
  CloseInteractiveSession();
  PostMessage(hWnd, WM_CLOSE, 0, 0);
}

void DoConnect(HWND hWnd) {
  if (sktPop != INVALID_SOCKET) {
    View().SetStatus("Already connected");
    return;
  }
  // szPopHost is read after the dialog has ended, so the logon uses the host just entered. Any
  // result but 1 leaves sktPop without a session.
  if (DialogBox("DLG_HOST", hWnd, WS_HOSTMSGPROC) == 1) sktPop = PopLogon(szPopHost);
}

// With deletion on, mail is fetched into the mailbox and the rescan makes it appear in the list.
// In list mode the session opened at start-up is asked again; without one nothing happens.
void DoCheck(HWND hWnd) {
  if (!bPopCheck) return;
  if (bPopDelete) {
    CheckPopMail(szPopHost);
    ScanMailbox(hWnd);
  } else if (sktPopList != INVALID_SOCKET) {
    CheckNewHostMessages(sktPopList);
  }
}

// The searches' last terms, for "next match".
std::string lastListTerm, lastViewTerm;

void Find(bool inView, bool next) {
  std::string& term = inView ? lastViewTerm : lastListTerm;
  if (!next || term.empty()) {
    std::string typed;
    if (!AskInput(inView ? "Search the message for:" : "Search sender and subject for:", false, &typed) ||
        typed.empty())
      return;
    term = typed;
  }
  if (inView) {
    FindInView(term);
    View().FocusView();
  } else {
    FindInList(term);
  }
}

void RunCommand(HWND hWnd, unsigned id, unsigned code) {
  switch (id) {
    case IDC_LIST:
      if (code == LBN_DBLCLK) ReadMessage(hWnd);
      break;
    case IDC_READ:
      ReadMessage(hWnd);
      break;
    case IDC_ANSWER:
      AnswerMessage();
      break;
    case IDC_FORWARD:
      ForwardMessage();
      break;
    case IDC_DELETE:
      DeleteMessage(hWnd);
      break;
    case CMD_UNDELETE:
      UndeleteMessage(hWnd);
      break;
    case CMD_FIND:
    case CMD_FIND_NEXT:
      Find(false, id == CMD_FIND_NEXT);
      break;
    case CMD_FIND_VIEW:
    case CMD_FIND_VIEW_NEXT:
      Find(true, id == CMD_FIND_VIEW_NEXT);
      break;
    case CMD_WRAP:
      ToggleWrap();
      break;
    case CMD_HELP:
      ShowHelp(hWnd);
      break;
    case IDC_HOLD:
      SaveMessage();
      break;
    case IDC_SAVEPART:
      SavePartOfMessage(hWnd);
      break;
    case CMD_SOURCE:
      ToggleSource(hWnd);
      break;
    case IDC_CHECK:
      DoCheck(hWnd);
      break;
    case IDC_SEND:
      SendNewMessage();
      break;
    case IDC_COPY:
      CopySelection(hWnd);
      break;
    case CMD_CONNECT:
      DoConnect(hWnd);
      break;
    case CMD_ABOUT:
    case IDC_ABOUT:
      ShowAboutDialog(hWnd);
      break;
    case IDC_OPTIONS:
      ShowOptionsDialog(hWnd);
      break;
    default:
      break;
  }
}

void OnCommand(HWND hWnd, WPARAM wParam) {
  const unsigned id = LOWORD(wParam);
  // Exit is tested before the busy check, since it must work while a command waits on the network.
  if (id == CMD_EXIT || id == IDC_EXIT) {
    DoExit(hWnd);
    return;
  }
  if (bCmdInProgress) return;
  ++nCommandDepth;
  RunCommand(hWnd, id, HIWORD(wParam));
  --nCommandDepth;
  // Only the outermost command asks for the close again: when a nested one ends, the depth falls
  // from 2 to 1 and nothing is posted, because the outer one still uses the window.
  if (bCloseRequested && nCommandDepth == 0) PostMessage(hWnd, WM_CLOSE, 0, 0);
}

// Chooses the first run from two settings: checking with deletion fetches mail and scans the
// mailbox, checking alone logs on and lists the host's messages, and no checking scans only the
// local mailbox. In the second case sktPopList stays open for later checks. The timers start last,
// so their ticks cannot arrive during this first run.
void OnStart(HWND hWnd) {
  ++nCommandDepth;
  if (bPopCheck && bPopDelete) {
    CheckPopMail(szPopHost);
    ScanMailbox(hWnd);
  } else if (bPopCheck) {
    sktPopList = PopLogon(szPopHost);
    if (sktPopList != INVALID_SOCKET) ListHostMessages(sktPopList);
  } else {
    ScanMailbox(hWnd);
  }
  // List mode gets the periodic check of new host messages too.
  SetTimer(hWnd, TIMER_SCAN, 30000);
  SetTimer(hWnd, TIMER_POP, 60000);
  --nCommandDepth;
  if (bCloseRequested && nCommandDepth == 0) PostMessage(hWnd, WM_CLOSE, 0, 0);
}

void OnTimer(HWND hWnd, unsigned id) {
  // The watchdog goes ahead of the busy test because it has to run while a command is waiting.
  if (id == WATCHDOG_TIMER) {
    HandleWatchdogTimer(hWnd);
    return;
  }
  // A tick that comes while a command waits on the network would wait for
  // the mailbox lock the command holds: it is left to the next tick.
  if (bCmdInProgress || nCommandDepth > 0) return;
  ++nCommandDepth;
  // Only TIMER_POP ticks lower the count, and those dropped above while busy are not counted, so a
  // long command delays the next check.
  if (id == TIMER_POP && --nPopCountDown <= 0) {
    // With nPopDelay at 10 the next check comes ten counted ticks later; 0 or less means one on
    // every tick.
    nPopCountDown = nPopDelay;
    if (bPopCheck && bPopDelete) {
      CheckPopMail(szPopHost);
      ScanMailbox(hWnd);
    } else if (ListMode() && sktPopList != INVALID_SOCKET) {
      CheckNewHostMessages(sktPopList);
    }
  } else if (id == TIMER_SCAN && !ListMode()) {
    ScanMailbox(hWnd);
  }
  --nCommandDepth;
  if (bCloseRequested && nCommandDepth == 0) PostMessage(hWnd, WM_CLOSE, 0, 0);
}

void OnCreate(HWND hWnd) {
  hWndMain = hWnd;
  // The front end shows the window (behind the logon dialog) from now on.
  SetMainWindow(hWnd);
  pfnBusyChanged = ShowBusy;
  ShowBusy(false);
  nInstanceId = (unsigned)getpid();
  InitializeMail(hWnd, "OXU");
  IniGetText("_GLOBAL", "VIEWER", "NOTEPAD", szViewer.data(), 79);
  IniGetText("_MAIL", "USERID", "", szUserID.data(), 20);
  bDebug = IniGetInt("_GLOBAL", "DEBUG", 0) != 0 ? 1 : 0;
  if (bDebug) CreateDebugWindow(hWnd);
  if (szUserID.empty()) {
    std::string id;
    if (AskInput("Enter your userid:", false, &id)) szUserID.assign(id.c_str(), 19);
  }
  CreateReaderControls(hWnd);
  RECT client{};
  GetClientRect(hWnd, &client);
  LayoutReaderControls(hWnd, client.right, client.bottom);
  DoLogon();
  SetMailboxPath();
  // The user is known now: the list's height from the user's section.
  SetListRows((int)IniGetInt(szUserID, "LISTROWS", -1));
  LayoutReaderControls(hWnd, client.right, client.bottom);
}

void OnClose(HWND hWnd) {
  if (nCommandDepth > 0 || bCmdInProgress) {
    bCloseRequested = true;
    if (WSAIsBlocking()) WSACancelBlockingCall();
    return;
  }
  CloseInteractiveSession();
  if (bPurgeWanted) PurgeMailbox(hWnd);
  DestroyWindow(hWnd);
}

void OnDestroy(HWND hWnd) {
  if (hWndDebug && IsWindow(hWndDebug)) DestroyWindow(hWndDebug);
  hWndDebug = 0;
  // Both names contain nInstanceId, so another running reader's files are left alone.
  FileDelete(RetrievalFile().c_str());
  FileDelete(HostMessageFile().c_str());
  (void)hWnd;
  PostQuitMessage(0);
}

void DebugCommand(HWND hWnd, unsigned id) {
  switch (id) {
    case CMD_CONNECT:
    case CMD_ABOUT:
    case CMD_EXIT:
    case IDC_OPTIONS:
      // Going through the main window's command handler applies the busy test and the depth count
      // to these commands too.
      SendMessage(hWndMain, WM_COMMAND, id, 0);
      break;
    case CMD_STAT:
      PopStat(sktPop);
      break;
    case CMD_LAST:
      PopLast(sktPop);
      break;
    case CMD_RSET:
      PopRset(sktPop);
      break;
    case CMD_NOOP:
      PopNoop(sktPop);
      break;
    case CMD_LIST:
      DoWindowPrintf(hWndMain, "not implemented");
      break;
    case CMD_DELE: {
      std::string text;
      szDlgEdit.clear();
      if (!AskInput("Enter message number to delete:", false, &text)) text.clear();
      PopDele(sktPop, (unsigned)std::strtoul(text.c_str(), nullptr, 10));
      break;
    }
    case CMD_READMAIL:
      PopReadAll(sktPop);
      break;
    case CMD_QUIT:
      sktPop = PopQuit(sktPop);
      // If PopQuit returns a live socket, the session stays marked as connected.
      if (sktPop == INVALID_SOCKET) bConnected = 0;
      break;
    default:
      (void)hWnd;
      break;
  }
}

}  // namespace

// Takes each log line through the hook set in OrvexMain. "Connected" and "[Error" reach the status
// line, "[R" does not; an empty line clears the status.
void StatusFromLogLine(HWND /*hWnd*/, const char* text) {
  if (!text) return;
  if (text[0] != '[' || std::strncmp(text, "[E", 2) == 0) View().SetStatus(text);
}

LRESULT WNDPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CREATE:
      OnCreate(hWnd);
      return 0;
    case WM_READER_START:
      OnStart(hWnd);
      return 0;
    case WM_COMMAND:
      OnCommand(hWnd, wParam);
      return 0;
    case WM_TIMER:
      OnTimer(hWnd, (unsigned)wParam);
      return 0;
    case WM_SIZE:
      // A minimized window has no useful client size, so the controls keep their last places.
      if (wParam != SIZE_MINIMIZED) LayoutReaderControls(hWnd, (int)LOWORD(lParam), (int)HIWORD(lParam));
      return 0;
    case WM_PAINT:
      // The log lines are the debug window's to show.
      BeginPaint(hWnd);
      EndPaint(hWnd);
      if (hWndDebug) InvalidateRect(hWndDebug);
      return 0;
    case WM_VSCROLL:
      if (hWndDebug) return HandleScroll(hWndDebug, (int)LOWORD(wParam), (int)HIWORD(wParam));
      return 0;
    case WM_CLOSE:
      OnClose(hWnd);
      return 0;
    case WM_DESTROY:
      OnDestroy(hWnd);
      return 0;
    default:
      break;
  }
  return DefWindowProc(hWnd, msg, wParam, lParam);
}

LRESULT DEBUGWNDPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CREATE:
      SetScrollRange(hWnd, 0, 100);
      return 0;
    case WM_PAINT:
      DoWindowPaint(hWnd);
      return 0;
    case WM_VSCROLL:
      return HandleScroll(hWnd, (int)LOWORD(wParam), (int)HIWORD(wParam));
    case WM_COMMAND:
      DebugCommand(hWnd, LOWORD(wParam));
      return 0;
    case WM_SIZE: {
      // A larger window shows the newest lines that now fit.
      const int rows = (int)HIWORD((WPARAM)lParam);
      // With 100 lines, the view starting at 90 and room for 24, only 10 would show, so it moves
      // to 76. With fewer lines than rows the position stops at 0.
      if (wParam != SIZE_MINIMIZED && wininfo.nMemPtr - wininfo.nVpos < rows)
        HandleScroll(hWnd, SB_THUMBPOSITION, std::max(0, wininfo.nMemPtr - rows));
      return 0;
    }
    case WM_DESTROY:
      // The main window tests this handle before it repaints or scrolls the debug window, so it
      // must not outlive the window.
      if (hWnd == hWndDebug) hWndDebug = 0;
      return 0;
    default:
      break;
  }
  return DefWindowProc(hWnd, msg, wParam, lParam);
}

int CreateDebugWindow(HWND /*hWndParent*/) {
  hWndDebug = CreateWindowModel("DUVEZIDAR", "Debug Window", DEBUGWNDPROC);
  // A failure is not fatal: hWndDebug stays 0 and the main window skips its debug work.
  if (!hWndDebug) return 1;
  SetMenu(hWndDebug, kDebugMenu, (int)(sizeof kDebugMenu / sizeof kDebugMenu[0]));
  // These are dialog units, 200 wide and 72 high; MapDialogRect turns them into screen units
  // before the move.
  RECT r{40, 200, 240, 272};
  MapDialogRect(&r);
  MoveWindow(hWndDebug, r.left, r.top, r.right - r.left, r.bottom - r.top);
  ShowWindow(hWndDebug, SW_SHOWMINIMIZED);
  return 1;
}

int OrvexMain(int argc, char** argv) {
  const ProgramUsage usage = {
      "ws_orvex",
      "94.02.10",
      "usage: ws_orvex [--help | --version]\n"
      "The mail reader: the local mailbox of the user logged on, and mail\n"
      "fetched from a POP3 host. It runs in the terminal.\n",
  };
  const CommandLineVerdict verdict = CheckNoArguments(usage, argc, argv);
  if (verdict != CommandLineVerdict::Go) return ExitStatusOf(verdict);
  WSADATA wsa{};
  const int err = WSAStartup(0x0101, &wsa);
  if (err != 0) {
    MessageBox(0, ReturnWSError(err, nullptr), "WSAStartup", MB_OK | MB_ICONEXCLAMATION);
    return 1;
  }
  szAppName = "WS_ORVEX";
  szVersion = "94.02.10";
  optionsVariant = OptionsVariant::AgentOrReader;
  logonVariant = LogonVariant::Reader;
  // What went wrong is kept in the system log too, where it outlives the
  // status line.
  SetLogCopyRule(LogCopyRule::Errors);
  SetLogLineHook(StatusFromLogLine);
  RegisterStdDialogs();
  RegisterLogonDialog();
  RegisterHostDialog();
  RegisterHelpDialog();

  hWndMain = CreateWindowModel(szAppName, "VozOvad_IREV", WNDPROC);
  if (!hWndMain) {
    WSACleanup();
    MessageBox(0, "Window creation failed", szAppName, MB_OK | MB_ICONEXCLAMATION);
    return 2;
  }
  GetLocalInfo();
  ShowWindow(hWndMain, SW_SHOWNORMAL);
  PostMessage(hWndMain, WM_READER_START, 0, 0);
  const int code = RunMessageLoop();
  WSACleanup();
  ReleaseLocks(0);
  ReleaseWindowMem();
  return code;
}

}  // namespace reader
