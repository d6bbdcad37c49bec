// The delivery agent's main window: it dispatches the menu commands and the
// job of its command line to queue processing, composition and the shared
// dialogs. A job started from a command line ends the program when it is
// done; a close request that arrives while a job runs lets the job stop
// trying recipients and closes afterwards.
#include "agent/agent_window.h"

#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/address_memo.h"
#include "agent/agent_state.h"
#include "agent/compose.h"
#include "agent/compose_window.h"
#include "agent/queue_run.h"
#include "common/command_line.h"
#include "common/logon_dialog.h"
#include "common/startup.h"
#include "common/std_dialogs.h"
#include "common/tcp_client.h"
#include "common/users.h"
#include "formats/queue_listing.h"
#include "formats/spool.h"
#include "logwindow/logwindow.h"
#include "platform/starter.h"
#include "platform/winsock.h"

namespace agent {

namespace {

constexpr char DEL = '\x7f';

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

const MenuItem kAgentMenu[] = {
    {"&File", "&Logon...", CMD_LOGON},
    {"&File", "&Create Msg...", CMD_CREATE_MSG},
    {"&File", "&Options...", CMD_OPTIONS},
    {"&File", "E&xit", CMD_EXIT},
    {"&Queues", "&Show Queues", CMD_SHOW_QUEUES},
    {"&Queues", "&Process One...", CMD_PROCESS_ONE_ASK},
    {"&Queues", "Process &All", CMD_PROCESS_ALL},
    {"&Manage", "&Aliases...", CMD_ALIASES},
    {"&Manage", "&Users...", CMD_USERS},
    {nullptr, "&About...", CMD_ABOUT},
};
std::string szCmdLine;
int nExitCode = 0;  // the program's exit status when its message loop ends with 0

const ProgramUsage kUsage = {
    "ws_oxd",
    "94.02.10",
    "usage: ws_oxd                        the window: log on, compose, queues, users\n"
    "       ws_oxd SEND                   the compose window\n"
    "       ws_oxd -qr -x                 deliver every entry of the queue, then end\n"
    "       ws_oxd -sq -x                 list the queue\n"
    "       ws_oxd HEADERFILE             deliver one spool entry, then end\n"
    "       ws_oxd -f FILE -t TO [-c CC] [-s SUBJECT] [-r]\n"
    "                                     queue FILE as a message to TO\n"
    "       ws_oxd -i FILE [-t TO] [-c CC] [-s SUBJECT]\n"
    "                                     the compose window with FILE as the text\n"
    "       ws_oxd --help | --version\n"
    "A value runs to the next word that begins with \"-\"; enclosed in DEL\n"
    "characters (code 127) it may hold any text.\n",
};

bool Contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

// A command that runs a job: counted, so that a close request waits for it.
template <typename F>
void RunJob(HWND hWnd, F&& job) {
  ++nJobDepth;
  job();
  --nJobDepth;
  if (bCloseRequested && nJobDepth == 0) PostMessage(hWnd, WM_CLOSE, 0, 0);
}

void DoCommand(HWND hWnd, unsigned id, LPARAM lParam) {
  if (RunSharedDialog(hWnd, id, {CMD_ABOUT, CMD_USERS, CMD_ALIASES})) return;
  switch (id) {
    case CMD_LOGON:
      DoLogon();
      break;
    case CMD_CREATE_MSG:
      GoCreateMsg();
      break;
    case CMD_OPTIONS:
      ShowOptionsDialog(hWnd);
      break;
    case CMD_EXIT:
      PostMessage(hWnd, WM_CLOSE, 0, 0);
      break;
    case CMD_SHOW_QUEUES:
      if (LogSpoolQueue(hWnd) == 0) DoWindowPrintf(hWnd, "outbound queue is empty");
      // Nobody can look at a headless listing and exit: the job is done.
      if (bAutoStart && IsHeadless()) PostMessage(hWnd, WM_CLOSE, 0, 0);
      break;
    case CMD_PROCESS_ONE_ASK: {
      char name[80] = "";
      StdInput("Enter filename:", name, (int)sizeof name);
      if (*name) RunJob(hWnd, [&] { ProcessQueueRequest(name); });
      break;
    }
    case CMD_PROCESS_ALL:
      RunJob(hWnd, [&] {
        const unsigned n = DoCheckSpoolQueues(hWnd);
        if (bAproc) PostMessage(hWnd, WM_CLOSE, 0, 0);
        if (n == 0) DoWindowPrintf(hWnd, "outbound queue is empty");
      });
      break;
    case CMD_PROCESS_ONE: {
      const std::string path = lParam ? (const char*)lParam : "";
      RunJob(hWnd, [&] { ProcessQueueRequest(path.c_str()); });
      break;
    }
    case CMD_COMPOSE_PREFILLED:
      ParseParams(lParam ? (const char*)lParam : "");
      GoCreateMsg();
      break;
    case CMD_SEND_FILE:
      // A command line that cannot be read whole sends nothing: a part of
      // it could be a changed recipient.
      if (!ParseParams(lParam ? (const char*)lParam : "")) {
        DoWindowPrintf(hWnd, "[E] nothing sent: the command line cannot be read");
        nExitCode = 1;
        if (bAutoStart) PostMessage(hWnd, WM_CLOSE, 0, 0);
      } else if (!szRecipients.empty()) {
        RunJob(hWnd, [&] { SendMailFile(szMailAddress, szRecipients, szCC, szSubject, bRegist, szBdyName); });
      } else {
        GoCreateMsg();
      }
      break;
    default:
      break;
  }
}

void OnCreate(HWND hWnd) {
  hWndMain = hWnd;
  SetMenu(hWnd, kAgentMenu, (int)(sizeof kAgentMenu / sizeof kAgentMenu[0]));
  InitializeMail(hWnd, "OXD");
  IniGetText("_MAIL", "USERID", "", szUserID.data(), 20);
  IniGetText("_GLOBAL", "TZ", "EST", szTZ.data(), 4);
  if (!szUserID.empty()) {
    IniGetText(szUserID, "FULLNAME", "", szFullName.data(), 40);
    IniGetText(szUserID, "MAILADDR", "", szMailAddress.data(), 80);
  } else if (bAutoStart && !IsHeadless()) {
    // A job that may compose needs an identity; an interactive start asks
    // with its Logon command, and a headless job never waits for one.
    DoLogon();
  }
}

void CloseConnection(HWND hWnd) {
  if (smtp_client_skt != INVALID_SOCKET) smtp_client_skt = MyClose(hWnd, smtp_client_skt);
}

}  // namespace

CommandLineVerdict CheckAgentCommandLine(const std::string& text) {
  // The option words, outside the values enclosed in DEL characters.
  std::vector<std::string> words;
  std::string word;
  bool enclosed = false;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : ' ';
    if (c == DEL) {
      enclosed = !enclosed;
      if (!word.empty()) words.push_back(word);
      word.clear();
      continue;
    }
    if (enclosed) continue;
    if (IsBlank(c) || c == '\r' || c == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  for (const std::string& w : words) {
    if (w == "--help" || w == "--version") return AnswerHelpOrVersion(kUsage, {w});
    if (w.size() < 2 || w[0] != '-') continue;
    // The agent's own options: -qr, -sq, -f, -i, -t, -c, -s, -r and the
    // -x of "-qr -x" and "-sq -x"; everything else is new to it.
    if (w[1] == '-' || !std::strchr("qsftcirx", w[1])) return RefuseOption(kUsage, w);
  }
  return CommandLineVerdict::Go;
}

CommandLineJob ClassifyCommandLine(const std::string& text) {
  CommandLineJob job;
  if (text.size() <= 3) return job;
  job.interactive = false;
  job.autoStart = true;
  if (text == "SEND") {
    job.command = CMD_CREATE_MSG;
  } else if (Contains(text, "-qr ")) {
    job.command = CMD_PROCESS_ALL;
    job.autoStart = false;
    job.aproc = true;
  } else if (Contains(text, "-sq ")) {
    job.command = CMD_SHOW_QUEUES;
  } else if (Contains(text, "-f ")) {
    job.command = CMD_SEND_FILE;
  } else if (Contains(text, "-i ") || Contains(text, "-t ")) {
    job.command = CMD_COMPOSE_PREFILLED;
  } else {
    job.command = CMD_PROCESS_ONE;
  }
  return job;
}

namespace {

// The next "-" at or after `from` that begins a word (at the start of the
// text or after a blank); npos when none. A hyphen inside a word
// ("unreachable-dns.test") is part of the word.
std::size_t NextOptionStart(const std::string& text, std::size_t from) {
  for (std::size_t j = from; j < text.size(); ++j)
    if (text[j] == '-' && (j == 0 || IsBlank(text[j - 1]))) return j;
  return std::string::npos;
}

}  // namespace

int ParseParams(const char* cmdLine) {
  szRecipients.clear();
  szCC.clear();
  szSubject.clear();
  szBdyName.clear();
  bRegist = 0;
  std::string text = cmdLine ? cmdLine : "";
  text = text.substr(0, text.find_first_of("\r\n"));
  const std::size_t n = text.size();
  std::size_t i = NextOptionStart(text, 0);
  while (i != std::string::npos && i + 1 < n) {
    const char opt = text[i + 1];
    const std::size_t optStart = i;
    i += 2;
    if (opt == 'r') {
      bRegist = 1;
      i = NextOptionStart(text, i);
      continue;
    }
    if (!std::strchr("tcsfi", opt) || opt == '\0') {
      MessageBox(hWndMain, text.c_str() + optStart, "WS_ORVEX unknown arg", MB_OK);
      return 0;
    }
    while (i < n && text[i] == ' ') ++i;
    std::string value;
    std::size_t enclosedEnd = 0;  // blanks up to here came from an enclosed part
    bool afterEnclosed = false;   // a closing DEL ends a word as a blank does
    while (i < n) {
      if (text[i] == '-' && (afterEnclosed || (i > 0 && IsBlank(text[i - 1])))) break;
      afterEnclosed = false;
      if (text[i] == DEL) {
        // An enclosed part: blanks and hyphens are part of the value.
        for (++i; i < n && text[i] != DEL; ++i) value += text[i];
        enclosedEnd = value.size();
        if (i < n) ++i;
        while (i < n && (text[i] == ' ' || text[i] == DEL)) ++i;
        afterEnclosed = true;
      } else {
        value += text[i++];
      }
    }
    // The blanks before the next option separate it; they are not part of
    // the value (a file name "letter.txt " would name no file here).
    while (value.size() > enclosedEnd && value.back() == ' ') value.pop_back();
    switch (opt) {
      case 't':
        szRecipients = value;
        break;
      case 'c':
        szCC = value;
        break;
      case 's':
        szSubject = value;
        break;
      default:
        szBdyName = value;
        break;  // -f and -i
    }
    if (i >= n) break;
  }
  FixUpRecip(szRecipients.data());
  FixUpRecip(szCC.data());
  return 1;
}

// A host name without a dot is not the fully qualified name that EHLO,
// the Message-Id and qualified senders need: the host table or the name
// service gives the canonical name.
static void QualifyLocalHostName() {
  if (std::strchr(szLocalHost, '.')) return;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  if (getaddrinfo(szLocalHost, nullptr, &hints, &res) != 0) return;
  if (res && res->ai_canonname && std::strchr(res->ai_canonname, '.'))
    szLocalHost.assign(res->ai_canonname, 63);
  freeaddrinfo(res);
}

int GetLocalInfo() {
  char name[64] = "";
  bool failed = false;
  if (winsock::gethostname(name, (int)sizeof name) != 0) {
    szLocalHost = "unknown";
    failed = true;
  } else {
    szLocalHost.assign(name, 63);
    std::vector<in_addr> addrs;
    if (!winsock::gethostbyname(name, &addrs)) {
      ReportWindowWSError(hWndMain, "gethostbyname", WSAGetLastError());
      failed = true;
    } else {
      QualifyLocalHostName();
    }
  }
  if (failed) {
    MessageBox(hWndMain, "Failed to resolve local host name.  You MAY have problems.", "WS_ORVEX SMTP Send",
               MB_OK);
  }
  return 1;
}

LRESULT WNDPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CREATE:
      OnCreate(hWnd);
      return 0;
    case WM_PAINT:
      DoWindowPaint(hWnd);
      return 0;
    case WM_VSCROLL:
      return HandleScroll(hWnd, (int)LOWORD(wParam), (int)HIWORD(wParam));
    case WM_TIMER:
      if (wParam == WATCHDOG_TIMER) HandleWatchdogTimer(hWnd);
      return 0;
    case WM_COMMAND:
      DoCommand(hWnd, LOWORD(wParam), lParam);
      return 0;
    case WM_CLOSE:
      if (nJobDepth > 0) {
        bCloseRequested = 1;
        if (WSAIsBlocking()) WSACancelBlockingCall();
        return 0;
      }
      CloseConnection(hWnd);
      ReleaseWindowMem();
      DestroyWindow(hWnd);
      return 0;
    case WM_DESTROY:
      CloseConnection(hWnd);
      ReleaseWindowMem();
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProc(hWnd, msg, wParam, lParam);
}

int OxdMain(int argc, char** argv) {
  szCmdLine = GetCommandLineText(argc, argv);
  // Name-service answers handed over by the queue run that started this
  // agent; the programs this one starts do not get them.
  if (const char* answers = std::getenv(kAnswersVariable)) {
    TakeHandedAnswers(answers);
    unsetenv(kAnswersVariable);
  }
  const CommandLineVerdict verdict = CheckAgentCommandLine(szCmdLine);
  if (verdict != CommandLineVerdict::Go) return ExitStatusOf(verdict);
  WSADATA wsa{};
  const int err = WSAStartup(0x0101, &wsa);
  if (err != 0) {
    MessageBox(0, ReturnWSError(err, nullptr), "WSAStartup", MB_OK);
    return 1;
  }
  szAppName = "WS_OXD";
  szVersion = "94.02.10";
  optionsVariant = OptionsVariant::AgentOrReader;
  SetLogCopyRule(LogCopyRule::Every);
  RegisterStdDialogs();
  RegisterManageDialogs();
  RegisterLogonDialog();
  RegisterComposeWindow();

  const CommandLineJob job = ClassifyCommandLine(szCmdLine);
  // Window creation asks for a missing identity only in a job with a person.
  bAutoStart = job.interactive ? 0 : 1;
  hWndMain = CreateWindowModel(szAppName, "WS_ORVEX SMTP Client", WNDPROC);
  if (!hWndMain) {
    WSACleanup();
    MessageBox(0, "Window creation failed.", szAppName, MB_OK);
    return 2;
  }
  SetMainWindow(hWndMain);
  bAutoStart = 0;
  GetLocalInfo();
  ShowWindow(hWndMain, job.interactive ? SW_SHOWNORMAL : SW_SHOWMINIMIZED);

  bAutoStart = job.autoStart ? 1 : 0;
  bAproc = job.aproc ? 1 : 0;
  if (job.interactive) {
    SendMessage(hWndMain, WM_COMMAND, CMD_LOGON, 0);
  } else {
    PostMessage(hWndMain, WM_COMMAND, job.command, (LPARAM)szCmdLine.c_str());
  }
  const int code = RunMessageLoop();
  WSACleanup();
  ReleaseWindowMem();
  ReleaseLocks(0);
  return code != 0 ? code : nExitCode;
}

}  // namespace agent
