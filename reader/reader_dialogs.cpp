// The POP Host dialog: host, POP3 user id and password for the interactive
// session, and whether TLS is required (by STLS, or from the first byte on
// port 995); OK stores host, user id and the TLS choice in the user's
// section (never the password). And the local host lookup whose name goes into the trace
// header of fetched mail.
#include "reader/reader_dialogs.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "common/logon_dialog.h"
#include "common/startup.h"
#include "common/std_dialogs.h"
#include "common/tcp_client.h"
#include "logwindow/logwindow.h"
#include "platform/winsock.h"
#include "reader/reader_state.h"

namespace reader {

// Carries the POP3 connection settings between the process-wide values and the dialog:
// WM_INITDIALOG copies them into the controls, and only OK copies them back. DoConnect reads the
// values after the dialog ends, so it relies on OK having stored them before the result 1 is
// given. Cancel and close end with 0 and leave every value as it was. RegisterHostDialog must have
// run before the dialog is opened by name. GetLocalInfo is separate and touches only szLocalHost
// and the log.
BOOL WS_HOSTMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM /*lParam*/) {
  switch (msg) {
    case WM_INITDIALOG:
      SetDlgItemText(hDlg, IDC_HOST_HOST, szPopHost);
      SetDlgItemText(hDlg, IDC_HOST_USER, szPopUserID);
      SetDlgItemText(hDlg, IDC_HOST_PASS, szPopPassword);
      // The two boxes show three states: POP_TLS_OFFERED ticks neither, POP_TLS_REQUIRED only this
      // one, and POP_TLS_PORT both.
      CheckDlgButton(hDlg, IDC_HOST_TLS, nPopTls != POP_TLS_OFFERED ? 1U : 0U);
      CheckDlgButton(hDlg, IDC_HOST_TLSPORT, nPopTls == POP_TLS_PORT ? 1U : 0U);
      cwCenter(hWndMain, hDlg, 0);
      SetFocus(GetDlgItem(hDlg, IDC_HOST_HOST));
      return 1;
    case WM_CLOSE:
      EndDialog(hDlg, 0);
      return 1;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        char buf[96];
        // The sizes 80, 20 and 30 include the terminating zero, so they match the 79, 19 and 29
        // characters the template lets the user type.
        GetDlgItemText(hDlg, IDC_HOST_HOST, buf, 80);
        szPopHost = buf;
        GetDlgItemText(hDlg, IDC_HOST_USER, buf, 20);
        szPopUserID = buf;
        GetDlgItemText(hDlg, IDC_HOST_PASS, buf, 30);
        szPopPassword = buf;
        std::memset(buf, 0, sizeof buf);
        // The port box wins over the other one: ticked alone it still gives POP_TLS_PORT, and the
        // dialog then reopens with both boxes ticked.
        nPopTls = IsDlgButtonChecked(hDlg, IDC_HOST_TLSPORT) != 0 ? POP_TLS_PORT
                  : IsDlgButtonChecked(hDlg, IDC_HOST_TLS) != 0   ? POP_TLS_REQUIRED
                                                                  : POP_TLS_OFFERED;
        SaveUserInfo(szUserID);
        EndDialog(hDlg, 1);
        return 1;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(hDlg, 0);
        return 1;
      }
      break;
    default:
      break;
  }
  return 0;
}

void RegisterHostDialog() {
  using K = ControlKind;
  // The id -1 marks labels, which the dialog procedure never addresses.
  RegisterDialogTemplate({"DLG_HOST",
                          "POP Host",
                          146,
                          99,
                          {
                              {-1, K::Label, "Host:", 11, 9, 27, 8},
                              {-1, K::Label, "User-ID:", 6, 24, 32, 8},
                              {-1, K::Label, "Password:", 0, 39, 38, 8},
                              {IDC_HOST_HOST, K::Edit, "", 40, 7, 102, 12, false, false, 79},
                              {IDC_HOST_USER, K::Edit, "", 40, 22, 102, 12, false, false, 19},
                              {IDC_HOST_PASS, K::Password, "", 40, 37, 102, 12, false, false, 29},
                              {IDC_HOST_TLS, K::Check, "Require TLS (STLS)", 40, 52, 102, 10},
                              {IDC_HOST_TLSPORT, K::Check, "TLS port (995)", 40, 65, 102, 10},
                              {IDOK, K::DefButton, "Ok", 102, 81, 40, 14},
                              {IDCANCEL, K::Button, "Cancel", 59, 81, 40, 14},
                          }});
}

int GetLocalInfo() {
  WSADATA wsa{};
  // This start-up serves only to fill in the description and is undone at once; the lookups below
  // rely on the one OrvexMain made earlier and still holds.
  if (WSAStartup(0x0101, &wsa) == 0) WSACleanup();
  DoWindowPrintf(hWndMain, "Description: %s", wsa.szDescription);
  char name[64] = "";
  if (winsock::gethostname(name, (int)sizeof name) != 0) {
    szLocalHost = "unknown";
    return 1;
  }
  szLocalHost.assign(name, 63);
  DoWindowPrintf(hWndMain, "Local Hostname: %s", szLocalHost.c_str());
  std::vector<in_addr> addrs;
  // The host name is already stored here, so a failed address lookup costs only the address lines
  // in the log.
  if (!winsock::gethostbyname(name, &addrs)) {
    ReportWindowWSError(hWndMain, "gethostbyname", WSAGetLastError());
    return 1;
  }
  for (const in_addr& a : addrs) DoWindowPrintf(hWndMain, "Local Address: %s", winsock::inet_ntoa(a));
  return 1;
}

}  // namespace reader
