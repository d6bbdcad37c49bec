// The logon dialog of the delivery agent: it lists the user ids of the
// user file and shows the chosen user's full name and return address; OK
// stores them in that user's section. Choosing a user takes effect at once,
// Cancel only skips the saving.
#include "common/logon_dialog.h"

#include <cstdio>
#include <cstring>

#include "common/startup.h"
#include "common/std_dialogs.h"
#include "platform/files.h"

Text<22> szUserID;
Text<42> szFullName;
Text<82> szMailAddress;

namespace {

constexpr int kUserIdMax = 8;
constexpr int kUserIdEdit = 9;
constexpr int kFullNameMax = 39;
constexpr int kAddrMax = 79;

void FillUserList(HWND hDlg) {
  DFILE* f = dfopen(szSysUserFile, "r");
  if (!f) return;
  char line[20];
  while (dfgets(line, (int)sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (*line) SendDlgItemMessage(hDlg, IDC_LOGON_USER, CB_ADDSTRING, 0, (LPARAM)line);
  }
  dfclose(f);
}

void TakeUserId(HWND hDlg, int maxChars) {
  char buf[32];
  GetDlgItemText(hDlg, IDC_LOGON_USER, buf, maxChars + 1);
  szUserID = buf;
}

}  // namespace

int WriteIniInt(const char* section, const char* key, int value) {
  char buf[10];
  std::snprintf(buf, sizeof buf, "%d", value);
  return IniWriteText(section, key, buf);
}

int SetUserInfo(HWND hDlg, const char* user) {
  if (!user || !*user) return 0;
  szFullName.clear();
  szMailAddress.clear();
  IniGetText(user, "FULLNAME", "", szFullName.data(), kFullNameMax + 1);
  IniGetText(user, "MAILADDR", "", szMailAddress.data(), kAddrMax + 1);
  if (hDlg) {
    SetDlgItemText(hDlg, IDC_LOGON_NAME, szFullName);
    SetDlgItemText(hDlg, IDC_LOGON_ADDR, szMailAddress);
  }
  return 0;
}

void SaveUserInfo(const char* user) {
  IniWriteText(user, "FULLNAME", szFullName);
  IniWriteText(user, "MAILADDR", szMailAddress);
}

BOOL WS_LOGONMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM /*lParam*/) {
  switch (msg) {
    case WM_INITDIALOG:
      cwCenter(hWndMain, hDlg, 0);
      FillUserList(hDlg);
      SetDlgItemText(hDlg, IDC_LOGON_USER, szUserID);
      SetUserInfo(hDlg, szUserID);
      SetFocus(GetDlgItem(hDlg, IDC_LOGON_USER));
      return 1;
    case WM_CLOSE:
      EndDialog(hDlg, 0);
      return 1;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_LOGON_USER:
          switch (HIWORD(wParam)) {
            case CBN_SELCHANGE: {
              const LRESULT sel = SendDlgItemMessage(hDlg, IDC_LOGON_USER, CB_GETCURSEL, 0, 0);
              if (sel != CB_ERR) {
                char buf[64] = "";
                SendDlgItemMessage(hDlg, IDC_LOGON_USER, CB_GETLBTEXT, (WPARAM)sel, (LPARAM)buf);
                szUserID = buf;
                SetUserInfo(hDlg, szUserID);
              }
              break;
            }
            case CBN_EDITCHANGE:
            case CBN_KILLFOCUS:
              TakeUserId(hDlg, kUserIdEdit);
              SetUserInfo(hDlg, szUserID);
              break;
            default:
              break;
          }
          return 1;
        case IDOK:
          TakeUserId(hDlg, kUserIdMax);
          if (!szUserID.empty()) {
            char buf[96];
            GetDlgItemText(hDlg, IDC_LOGON_NAME, buf, kFullNameMax + 1);
            szFullName = buf;
            GetDlgItemText(hDlg, IDC_LOGON_ADDR, buf, kAddrMax + 1);
            szMailAddress = buf;
            SaveUserInfo(szUserID);
          }
          EndDialog(hDlg, 1);
          return 1;
        case IDCANCEL:
          EndDialog(hDlg, 0);
          return 1;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return 0;
}

void RegisterLogonDialog() {
  DialogTemplate t;
  t.name = "DLG_LOGON";
  t.caption = "Logon";
  t.cx = 189;
  t.cy = 73;
  t.controls = {
      {-1, ControlKind::Group, "Mailbox", 3, 0, 184, 53},
      {-1, ControlKind::Label, "User-ID:", 21, 11, 44, 8},
      {-1, ControlKind::Label, "Full Name:", 23, 25, 42, 8},
      {-1, ControlKind::Label, "Return address:", 7, 39, 58, 8},
      {IDC_LOGON_USER, ControlKind::ComboBox, "", 67, 9, 65, 70, true},
      {IDC_LOGON_NAME, ControlKind::Edit, "", 67, 23, 117, 12, false, false, kFullNameMax},
      {IDC_LOGON_ADDR, ControlKind::Edit, "", 67, 37, 117, 12, false, false, kAddrMax},
      {IDOK, ControlKind::DefButton, "Ok", 147, 56, 40, 14},
      {IDCANCEL, ControlKind::Button, "Cancel", 105, 56, 40, 14},
  };
  RegisterDialogTemplate(t);
}

int DoLogon() {
  return DialogBox("DLG_LOGON", hWndMain, WS_LOGONMSGPROC);
}
