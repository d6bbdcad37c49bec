// Runs the reader's POP3 client against a real POP3 host for the
// integration tests, headless, in the current directory's installation
// (its WS_ORVEX.INI names the mail directory); the user is "joe".
//   pop_probe HOST USER PASSWORD delete     fetch everything (delete mode)
//   pop_probe HOST USER PASSWORD list N     list the host's messages, then
//                                           read message N into the view
// A last argument "tls=N" sets the user's POP_TLS choice (0 STLS when
// offered, 1 STLS required, 2 TLS on port 995). Log lines go to standard
// output; list lines as "LIST <line>", the shown message into the file
// "shown.txt".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/logon_dialog.h"
#include "common/startup.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "platform/winapi.h"
#include "platform/winsock.h"
#include "reader/mailbox_index.h"
#include "reader/pop3_client.h"
#include "reader/reader_state.h"

namespace {

LRESULT ProbeProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_TIMER && wParam == WATCHDOG_TIMER) {
    HandleWatchdogTimer(hWnd);
    return 0;
  }
  return DefWindowProc(hWnd, msg, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: pop_probe HOST USER PASSWORD delete|list N\n");
    return 2;
  }
  SetHeadless(true);
  WSADATA wsa{};
  WSAStartup(0x0101, &wsa);
  logonVariant = LogonVariant::Reader;
  SetLogCopyRule(LogCopyRule::None);
  hWndMain = CreateWindowModel("PROBE", "probe", ProbeProc);
  InitializeMail(hWndMain, "OXU");
  szUserID = "joe";
  reader::SetMailboxPath();
  reader::szLocalHost = "mailhost.test";
  reader::nInstanceId = 4242;
  szPopHost = argv[1];
  szPopUserID = argv[2];
  szPopPassword = argv[3];
  bPopCheck = 1;
  if (std::strncmp(argv[argc - 1], "tls=", 4) == 0) {
    nPopTls = std::atoi(argv[argc - 1] + 4);
    --argc;
  }
  const std::string mode = argv[4];
  int rc = 0;
  if (mode == "delete") {
    bPopDelete = 1;
    const unsigned n = reader::CheckPopMail(szPopHost);
    std::printf("HOST HAD %u\n", n);
  } else if (mode == "list" && argc > 5) {
    bPopDelete = 0;
    reader::sktPopList = reader::PopLogon(szPopHost);
    if (reader::sktPopList == INVALID_SOCKET) return 1;
    reader::ListHostMessages(reader::sktPopList);
    reader::CheckNewHostMessages(reader::sktPopList);
    for (const std::string& line : reader::Memory().lines) std::printf("LIST %s\n", line.c_str());
    if (!reader::Memory().Select((unsigned)std::atoi(argv[5])) || reader::ReadMessage(hWndMain) != 1) rc = 1;
    std::ofstream("shown.txt", std::ios::binary) << reader::Memory().viewText;
    reader::sktPopList = reader::PopQuit(reader::sktPopList);
    if (reader::sktPopList != INVALID_SOCKET) rc = 1;
  } else {
    rc = 2;
  }
  std::fflush(stdout);
  ReleaseLocks(0);
  WSACleanup();
  return rc;
}
