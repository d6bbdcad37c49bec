/*
 * Sets up a throwaway installation around one test and takes it apart again. The constructor moves
 * the process into a new temporary directory, gives the shared globals known values and routes log
 * lines and program starts into two static lists, which the tests read back. The destructor
 * removes the hooks and the window, then restores the working directory and TMPDIR. All of this
 * state belongs to the whole process, so two environments must not be alive at once. The free
 * functions build and inspect the mailbox files that the tests feed to the reader.
 */
#include "tests/reader/reader_env.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/logon_dialog.h"
#include "common/startup.h"
#include "common/std_dialogs.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "platform/profile.h"
#include "platform/winsock.h"
#include "reader/line_io.h"
#include "reader/list_flags.h"
#include "reader/mailbox_index.h"
#include "reader/message_view.h"
#include "reader/pop3_client.h"
#include "reader/reader_dialogs.h"
#include "reader/reader_state.h"
#include "reader/reader_window.h"

std::vector<std::string> ReaderEnv::log;
std::vector<std::string> ReaderEnv::started;

namespace {

LRESULT TestProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_TIMER && wParam == WATCHDOG_TIMER) {
    HandleWatchdogTimer(hWnd);
    return 0;
  }
  return DefWindowProc(hWnd, msg, wParam, lParam);
}

// Records the line and still passes it on, so that status line updates go on working under test.
void Hook(HWND hWnd, const char* text) {
  ReaderEnv::log.emplace_back(text);
  reader::StatusFromLogLine(hWnd, text);
}

// Starts nothing. The caller gets 33 for every command line, and with that result AnswerMessage
// and ForwardMessage return 1 in the tests.
unsigned Recorder(const char* cmd, int) {
  ReaderEnv::started.emplace_back(cmd);
  return 33;
}

// Shares the list with Recorder; the "viewer " prefix tells the two kinds of entry apart.
void RecordViewer(const char* path) {
  ReaderEnv::started.emplace_back(std::string("viewer ") + path);
}

}  // namespace

ReaderEnv::ReaderEnv() {
  // temp_directory_path may consult TMPDIR, so it is asked before TMPDIR is pointed at the scratch
  // directory. mkdtemp then replaces the X's in place and needs this writable copy.
  std::string tmpl = (std::filesystem::temp_directory_path() / "ws_reader_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  oldCwd_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_);
  if (const char* t = std::getenv("TMPDIR")) oldTmp_ = t;
  setenv("TMPDIR", dir_.c_str(), 1);
  SetHeadless(true);
  WSADATA wsa{};
  WSAStartup(0x0101, &wsa);
  SetDialogDriver(nullptr);
  SetSettingsDir(dir_ + "/settings");
  WriteFile(dir_ + "/WS_ORVEX.INI", "[_GLOBAL]\r\nMAILDIR=" + mail() + "\r\n");
  nLockPollMicros = 1;
  // Both lists are static and still hold what the previous test left.
  log.clear();
  started.clear();
  logonVariant = LogonVariant::Reader;
  optionsVariant = OptionsVariant::AgentOrReader;
  RegisterStdDialogs();
  RegisterLogonDialog();
  reader::RegisterHostDialog();
  SetLogCopyRule(LogCopyRule::None);
  SetLogLineHook(Hook);
  hWndMain = CreateWindowModel("READERTEST", "reader test", TestProc);
  InitializeMail(hWndMain, "OXU");
  szUserID = "joe";
  szFullName.clear();
  szMailAddress.clear();
  szPopHost = "127.0.0.1";
  szPopUserID.clear();
  szPopPassword.clear();
  szDlgEdit.clear();
  bPopCheck = bPopDelete = 0;
  nPopDelay = 5;
  reader::SetMailboxPath();
  reader::SetView(nullptr);
  reader::Memory() = reader::MemoryView();
  reader::ResetIndex();
  reader::ForgetReadState();
  reader::ForgetSearchText();
  reader::bWrapView = true;
  reader::ClearHeaderFields();
  reader::szLocalHost = "mailhost.test";
  reader::nInstanceId = 7;
  reader::sktPop = reader::sktPopList = INVALID_SOCKET;
  reader::bConnected = reader::bCheckInProgress = 0;
  reader::bCmdInProgress = 0;
  reader::nLastListed = 0;
  reader::nReadTimeout = 30000;
  reader::pfnStartProgram = Recorder;
  reader::pfnStartViewer = RecordViewer;
  // Drops whatever the setup itself logged, so a test starts with an empty log.
  ClearLog();
}

ReaderEnv::~ReaderEnv() {
  SetDialogDriver(nullptr);
  // Lines logged by the rest of the teardown no longer reach Hook.
  SetLogLineHook(nullptr);
  ReleaseLocks(0);
  ReleaseWindowMem();
  DestroyWindow(hWndMain);
  hWndMain = 0;
  WSACleanup();
  // Leaves the scratch directory before it is deleted.
  std::filesystem::current_path(oldCwd_);
  if (oldTmp_.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", oldTmp_.c_str(), 1);
  }
  // With an error code remove_all reports failure without a filesystem exception, which would end
  // the program if it left a destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool ReaderEnv::Logged(const std::string& line) const {
  for (const std::string& l : log) {
    if (l == line) return true;
  }
  return false;
}

// A line shorter than the prefix compares unequal; an empty prefix matches as soon as one line
// exists.
bool ReaderEnv::LoggedPrefix(const std::string& prefix) const {
  for (const std::string& l : log) {
    if (l.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// Binary mode keeps CR LF as stored. A file that can't be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  // The temporary stream closes at the end of the statement, so the data is written out before the
  // caller reads the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

void AppendFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::app) << data;
}

bool Exists(const std::string& path) {
  return std::filesystem::exists(path);
}

std::string Message(const std::string& sender, const std::vector<std::string>& header,
                    const std::vector<std::string>& body) {
  std::string m = "From " + sender + " Tue Mar 01 10:00:00 1994\r\n";
  for (const std::string& h : header) m += h + "\r\n";
  m += "\r\n";
  for (const std::string& b : body) m += b + "\r\n";
  return m;
}
