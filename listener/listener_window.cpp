// The SMTP listener program: main window procedure, menu commands, the
// one-minute queue timer, the queue check and the status display.
#include "listener/listener_window.h"

#include <ctime>
#include <string>

#include "common/startup.h"
#include "common/std_dialogs.h"
#include "common/users.h"
#include "formats/queue_listing.h"
#include "formats/spare_files.h"
#include "formats/spool.h"
#include "formats/spool_journal.h"
#include "listener/agent_starter.h"
#include "listener/commit_queue.h"
#include "listener/smtp_session.h"
#include "logwindow/logwindow.h"

namespace listener {

// Files kept ready for new entries: two per connection of a burst.
constexpr std::size_t kSpareFiles = 16;

void ReplayListenerJournal() {
  const ReplayReport r = ReplayJournal(NativePath(szSysSpoolDir), "SMT");
  for (const std::string& p : r.problems) DoWindowPrintf(hWndServer, "[E] journal: %s", p.c_str());
  if (r.kept) DoAddWindowLine(hWndServer, "[E] journal kept for the next start");
  if (r.segments == 0 && r.strays == 0) return;
  DoWindowPrintf(hWndServer,
                 "journal replayed: %u records in %u segments, %u entries written again, %u put into the "
                 "queue, %u settled before, %u unfinished removed%s",
                 r.records, r.segments, r.rewritten, r.published, r.settled, r.strays,
                 r.cutShort ? ", its end cut short" : "");
  // The entries replayed are delivered without waiting for the timer.
  if (r.rewritten + r.published > 0) DoCheckSpoolQueues(hWndServer);
}

void RemoveUnfinishedMessages() {
  // What the journal holds goes into the queue before anything is removed.
  ReplayListenerJournal();
  // Only the listener writes .SMT entries, so every one still being
  // written is a leftover, whatever its age.
  for (const std::string& path : RemoveUnfinishedEntries("SMT", 0, std::time(nullptr)))
    DoWindowPrintf(hWndServer, "removed unfinished entry %s", path.c_str());
  StartSpareFiles(NativePath(szSysSpoolDir), kSpareFiles);
}

short nCntStart = 30;
short nCntDown = 2;

namespace {
// SIGHUP: the listener's own settings again; the submission ports listen
// where they were until a restart.
void ReloadListenerSettings() {
  ReadListenerSettings();
  if (nSubmissionPort != nSecondPort || nSubmissionsPort != nTlsPort)
    DoWindowPrintf(hWndServer,
                   "[I] SUBMISSIONPORT %u SUBMISSIONSPORT %u take effect when the server is restarted",
                   (unsigned)nSubmissionPort, (unsigned)nSubmissionsPort);
}
}  // namespace

void ReadListenerSettings() {
  nCntStart = (short)IniGetInt("_SMTP", "TIMER", 30);
  if (nCntDown > nCntStart) nCntDown = nCntStart;
  lMaxMessageSize = IniGetInt("_SMTP", "MAXSIZE", 52428800);
  ReadSmtpLimits();
}

const ServerDefinition smtpServer = {
    .port = 25,
    .szAlreadyListening = "Already have a socket listening on port 25",
    .szStarting = "[%u] starting smtp listener on %s port %u",
    .szNowAsync = "[%u] now async",
    .szStarted = "(%u) smtp listener started on %s port %u",
    .szStopped = "[%u] socket closed",
    .szErrorFrom = "from socket %u",
    .szAsyncErr = "async err",
    .szNotInTable = "received %u from %u, not in table",
    .szOob = "[%u]-%u FD_OOB",
    .szWrite = "[%u]-%u FD_WRITE",
    .szAccept = "[%u]-%u FD_ACCEPT",
    .szUnknown = "async [%u]-%u unknown %u",
    .szTooManyFromHost = "421 4.7.0 too many connections from your address",
    .szHostBoxText = "You MAY have problems as I couldn't resolve your host name",
    .szHostBoxCaption = "WS_ORVEX SMTP Listener",
    .bHostBoxWhenUnresolved = true,
    // Slots are not cleared before accept; open connections stay to the
    // end of the program.
    .bLogReplies = true,
    .sendRule = SendRule::ReportFailure,
    .onAccept = SmtpAccept,
    .onLine = SmtpLine,
    .onClose = SmtpClose,
    .onStatus = ListenerStatus,
    .idleLimit = SmtpIdleLimit,
    .onTimeout = SmtpTimeout,
    .onListening = RemoveUnfinishedMessages,
    .onReload = ReloadListenerSettings,
};

const MenuItem kListenerMenu[] = {
    {"&File", "&Options...", CMD_OPTIONS},
    {"&File", nullptr, 0},
    {"&File", "E&xit", CMD_EXIT},
    {"&Queues", "&Status", CMD_STATUS},
    {"&Queues", "&Run", CMD_QUEUE_RUN},
    {"&Queues", "&Modify...", CMD_QUEUE_MODIFY},
    {"&Manage", "&Aliases...", CMD_ALIASES},
    {"&Manage", "&Users...", CMD_USERS},
    {nullptr, "&About", CMD_ABOUT},
};
const int nListenerMenuItems = (int)(sizeof kListenerMenu / sizeof kListenerMenu[0]);

unsigned DoCheckSpoolQueues(HWND hWnd) {
  Text<144> pattern;
  pattern.printf("%s\\q*.*", szSysSpoolDir.c_str());
  unsigned count = 0;
  for (const std::string& name : FindFiles(pattern)) {
    DoWindowPrintf(hWnd, "ws_oxd %s\\%s", szSysSpoolDir.c_str(), name.c_str());
    count++;
  }
  if (count > 0)
    pfnStartProgram("ws_oxd -qr -x", SW_SHOWNORMAL);
  else
    DoAddWindowLine(hWnd, "No messages waiting");
  nCntDown = nCntStart;
  return count;
}

void QueueTimerTick(HWND hWnd) {
  const short was = nCntDown;
  nCntDown = (short)(nCntDown - 1);
  if (was > 0) return;
  nCntDown = nCntStart;
  DoWindowPrintf(hWnd, "queue run %u msgs", DoCheckSpoolQueues(hWnd));
}

void ListenerStatus(HWND hWnd) {
  DoWindowPrintf(hWnd, "%u connections", (unsigned)nConnects);
  for (const connect_info& c : CONNECTS)
    if (c.s != INVALID_SOCKET)
      DoWindowPrintf(hWnd, "%u %s %s %s", c.s, ClientAddressText(c), c.spool.hdrname.c_str(),
                     c.spool.bdyname.c_str());
  DoWindowPrintf(hWnd, "%u msgs in queue", LogSpoolQueue(hWnd));
  const CommitCounts cc = CommitStatistics();
  if (cc.rounds > 0) DoWindowPrintf(hWnd, "%lu msgs synced in %lu rounds", cc.entries, cc.rounds);
  if (cc.settles > 0) DoWindowPrintf(hWnd, "journaled entries settled in %lu file-system syncs", cc.settles);
  DoWindowPrintf(hWnd, "next queue run in %d minutes", (int)nCntDown);
}

namespace {

void MenuCommand(HWND hWnd, unsigned id) {
  if (RunSharedDialog(hWnd, id, {CMD_ABOUT, CMD_USERS, CMD_ALIASES})) return;
  switch (id) {
    case CMD_OPTIONS:
      optionsVariant = OptionsVariant::Listener;
      ShowOptionsDialog(hWnd);
      break;
    case CMD_EXIT:
      SendMessage(hWnd, WM_CLOSE, 0, 0);
      break;
    case CMD_QUEUE_RUN:
      nCntDown = nCntStart;
      DoCheckSpoolQueues(hWnd);
      break;
    case CMD_QUEUE_MODIFY:
      DoAddWindowLine(hWnd, "Not implemented");
      break;
    default:
      break;
  }
}

}  // namespace

LRESULT WNDPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CREATE:
      hWndMain = hWnd;
      SetLogCopyRule(LogCopyRule::NotBracket);
      InitializeMail(hWnd, "OXN");
      SetScrollRange(hWnd, 0, 10);
      SetMenu(hWnd, kListenerMenu, nListenerMenuItems);
      return 0;
    case WM_PAINT:
      // In place of the two icons, the title line tells whether
      // connections are open.
      {
        Text<32> status;
        if (nConnects == 1)
          status = "1 connection open";
        else if (nConnects > 1)
          status.printf("%d connections open", (int)nConnects);
        else
          status = "no connections";
        SetWindowStatusText(hWnd, status);
      }
      DoWindowPaint(hWnd);
      return 0;
    case WM_VSCROLL:
      return HandleScroll(hWnd, (int)LOWORD(wParam), (int)HIWORD(wParam));
    case WM_TIMER:
      if (wParam == QUEUE_TIMER) QueueTimerTick(hWnd);
      return 0;
    case WM_COMMAND:
      MenuCommand(hWnd, LOWORD(wParam));
      return 0;
    case WM_COMMIT_DONE:
      HandleCommitDone();
      return 0;
    case WM_DESTROY:
      // Messages being synced are finished and answered; messages still
      // being received are not kept.
      StopCommitWriter();
      AbandonOpenEntries();
      StopSpareFiles();
      StopProgramStarter();
      KillTimer(hWnd, QUEUE_TIMER);
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProc(hWnd, msg, wParam, lParam);
  }
}

HWND StartListener(int* exitCode) {
  *exitCode = 0;
  if (!Startup()) {
    *exitCode = 1;
    return 0;
  }
  // The shared dialogs as the listener has them: its own version in the
  // About box, an Options dialog without the time-zone field.
  szVersion = szSmtpVersion;
  optionsVariant = OptionsVariant::Listener;
  RegisterStdDialogs();
  RegisterManageDialogs();
  const HWND hWnd = CreateWindowModel("WS_OXN", "WS_ORVEX SMTP Listener", WNDPROC);
  if (!hWnd) {
    MessageBox(0, "Window creation failed!", "WS_OXN", MB_OK | MB_ICONEXCLAMATION);
    Finishup();
    *exitCode = 132;
    return 0;
  }
  if (!ServerSettingsUsable(hWnd, "_SMTP", "WS_OXN")) {
    Finishup();
    *exitCode = 1;
    return 0;
  }
  ReadListenerSettings();
  AttachConnectionTable(CONNECTS);
  // [_SMTP] JOURNAL=0: every entry in files, synced one by one or in groups.
  const bool journal = IniGetInt("_SMTP", "JOURNAL", 1) != 0;
  if (!StartCommitWriter(hWnd, journal))
    DoAddWindowLine(hWnd, "[E] no writer thread: messages are synced one by one");
  nCntDown = 2;
  SetTimer(hWnd, QUEUE_TIMER, QUEUE_TIMER_MS);
  // STARTTLS is offered when a certificate loads. The submission ports
  // listen beside port 25; the one with TLS from the first byte only when
  // TLS is offered.
  nSecondPort = nSubmissionPort;
  nTlsPort = nSubmissionsPort;
  StartServing(hWnd, &smtpServer, "_SMTP", "WS_OXN", szSmtpVersion);
  return hWnd;
}

}  // namespace listener
