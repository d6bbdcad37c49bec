// The logon dialog: it lists the user ids of the user file and shows the
// chosen user's full name and return address (and, in the reader, the POP3
// account); OK stores them in that user's section. Choosing a user takes
// effect at once, Cancel only skips the saving. The POP3 password is never
// stored.
#include "common/logon_dialog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/startup.h"
#include "common/std_dialogs.h"
#include "platform/files.h"

// Keeps the current user's logon data in globals and moves it between the settings file, the
// dialog's controls and memory. SetUserInfo loads a user's section into the globals and the open
// dialog; WS_LOGONMSGPROC calls it at the start and whenever the user id changes. On OK the
// procedure copies the controls into the globals, and SaveUserInfo then writes from the globals,
// so they must be complete before it runs. logonVariant has to be set before RegisterLogonDialog,
// because the template, the loading and the saving all branch on it.
Text<22> szUserID;
Text<42> szFullName;
Text<82> szMailAddress;
Text<80> szPopHost;
Text<20> szPopUserID;
Text<30> szPopPassword;
int bPopCheck = 0;
int bPopDelete = 0;
int nPopDelay = 5;
int nPopTls = POP_TLS_OFFERED;
LogonVariant logonVariant = LogonVariant::Agent;

namespace {

constexpr int kUserIdMax = 8;
// The edit notifications take up to nine characters of the id, while OK takes at most kUserIdMax,
// that is eight.
constexpr int kUserIdEdit = 9;
constexpr int kFullNameMax = 39;
constexpr int kAddrMax = 79;
constexpr int kPopHostMax = 79;
constexpr int kPopUserMax = 19;
constexpr int kPopPassMax = 29;
constexpr int kPopDelayField = 4;

// The keys of the user's section that the reader owns.
constexpr const char* kReaderKeys[] = {"FULLNAME",  "MAILADDR",   "POP_HOST",  "POP_USERID",
                                       "POP_CHECK", "POP_DELETE", "POP_DELAY", "POP_TLS"};

bool IsReader() {
  return logonVariant == LogonVariant::Reader;
}

// GetDlgItemText counts the terminator, hence the + 1: buf must hold maxChars + 1 bytes.
void ReadField(HWND hDlg, int id, char* buf, int maxChars) {
  GetDlgItemText(hDlg, id, buf, maxChars + 1);
}

// Without a readable user file the list stays empty and an id can still be typed.
void FillUserList(HWND hDlg) {
  DFILE* f = dfopen(szSysUserFile, "r");
  if (!f) return;
  char line[20];
  while (dfgets(line, (int)sizeof line, f)) {
    // Cuts at the first CR or LF, so both line-end styles work and a last line without one stays
    // whole; blank lines are then skipped.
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

// The user id is the section name. A null or empty id returns early and leaves the globals and
// controls as they were; a null hDlg loads the globals only. The result is 0 on every path, so it
// tells the caller nothing. szPopPassword is not touched, since no key holds it.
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
  if (!IsReader()) return 0;
  szPopHost.clear();
  szPopUserID.clear();
  bPopCheck = IniGetInt(user, "POP_CHECK", 0) != 0 ? 1 : 0;
  bPopDelete = IniGetInt(user, "POP_DELETE", 0) != 0 ? 1 : 0;
  // A missing key reads as 0, which PopDelayFrom turns into 5; a stored 1 also becomes 5, and a
  // stored 2 stays 2.
  nPopDelay = PopDelayFrom((int)IniGetInt(user, "POP_DELAY", 0));
  nPopTls = (int)IniGetInt(user, "POP_TLS", POP_TLS_OFFERED);
  // Any stored number other than the two stricter modes falls back to the offered mode; a 7, for
  // example, becomes 0.
  if (nPopTls != POP_TLS_REQUIRED && nPopTls != POP_TLS_PORT) nPopTls = POP_TLS_OFFERED;
  IniGetText(user, "POP_HOST", "", szPopHost.data(), kPopHostMax + 1);
  IniGetText(user, "POP_USERID", "", szPopUserID.data(), kPopUserMax + 1);
  if (hDlg) {
    CheckDlgButton(hDlg, IDC_LOGON_CHECK, (unsigned)bPopCheck);
    CheckDlgButton(hDlg, IDC_LOGON_DELETE, (unsigned)bPopDelete);
    SetDlgItemText(hDlg, IDC_LOGON_POPHOST, szPopHost);
    SetDlgItemText(hDlg, IDC_LOGON_POPUSER, szPopUserID);
    SetDlgItemInt(hDlg, IDC_LOGON_DELAY, (unsigned)nPopDelay, 0);
  }
  return 0;
}

int PopDelayFrom(int minutes) {
  return minutes < 2 ? 5 : minutes;
}

namespace {

// Sets or (value null) removes one key, writing the file only when the key
// does not already read so: each write replaces the whole file durably, so
// an OK that changes nothing costs no disk commit.
void SetIniKey(const char* section, const char* key, const char* value) {
  // A default no stored value can equal tells a missing key from an empty one.
  constexpr const char* kMissing = "\x01missing";
  // The longest text the dialog reads for a reader's key is 79 characters, so it is compared
  // whole.
  char now[256];
  IniGetText(section, key, kMissing, now, (int)sizeof now);
  const bool missing = std::strcmp(now, kMissing) == 0;
  if (!value) {
    if (!missing) IniDeleteKey(section, key);
  } else if (missing || std::strcmp(now, value) != 0) {
    IniWriteText(section, key, value);
  }
}

}  // namespace

// Takes its values from the globals, not from the dialog; `user` only chooses the section, and
// must be the user those globals belong to.
void SaveUserInfo(const char* user) {
  if (!IsReader()) {
    IniWriteText(user, "FULLNAME", szFullName);
    IniWriteText(user, "MAILADDR", szMailAddress);
    return;
  }
  SetIniKey("_MAIL", "USERID", user);
  // The reader's keys of the section as the dialog left them: an empty
  // field, or any POP3 key without a host, is no key at all.
  const bool pop = !szPopHost.empty();
  // Twelve bytes hold any 32-bit int: "-2147483648" is 11 characters plus the terminator.
  char check[12], del[12], delay[12], tls[12];
  std::snprintf(check, sizeof check, "%d", bPopCheck);
  std::snprintf(del, sizeof del, "%d", bPopDelete);
  std::snprintf(delay, sizeof delay, "%d", nPopDelay);
  std::snprintf(tls, sizeof tls, "%d", nPopTls);
  // Paired by index with kReaderKeys; a null entry removes the key. With a full name but no
  // address and no host, FULLNAME is kept or written, while MAILADDR and all six POP_ keys go.
  // POP_TLS is stored only when it differs from the offered mode, because SetUserInfo reads a
  // missing key as that mode.
  const char* const values[] = {szFullName.empty() ? nullptr : szFullName.c_str(),
                                szMailAddress.empty() ? nullptr : szMailAddress.c_str(),
                                pop ? szPopHost.c_str() : nullptr,
                                pop && !szPopUserID.empty() ? szPopUserID.c_str() : nullptr,
                                pop ? check : nullptr,
                                pop ? del : nullptr,
                                pop ? delay : nullptr,
                                pop && nPopTls != POP_TLS_OFFERED ? tls : nullptr};
  // Catches a key added to only one of the two lists, but not a different order, which would store
  // values under the wrong keys.
  static_assert(sizeof values / sizeof values[0] == sizeof kReaderKeys / sizeof kReaderKeys[0]);
  for (std::size_t i = 0; i < sizeof values / sizeof values[0]; ++i)
    SetIniKey(user, kReaderKeys[i], values[i]);
}

// Returns 1 for the messages it handles and 0 for the rest. The value given to EndDialog becomes
// DoLogon's result.
BOOL WS_LOGONMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM /*lParam*/) {
  switch (msg) {
    case WM_INITDIALOG:
      cwCenter(hWndMain, hDlg, 0);
      FillUserList(hDlg);
      SetDlgItemText(hDlg, IDC_LOGON_USER, szUserID);
      SetUserInfo(hDlg, szUserID);
      // Comes from memory, so a password entered earlier in this run is filled in again.
      if (IsReader()) SetDlgItemText(hDlg, IDC_LOGON_POPPASS, szPopPassword);
      // With the account complete only the password is left to type.
      if (IsReader() && bPopCheck && !szPopHost.empty() && !szPopUserID.empty()) {
        SetFocus(GetDlgItem(hDlg, IDC_LOGON_POPPASS));
      } else {
        SetFocus(GetDlgItem(hDlg, IDC_LOGON_USER));
      }
      return 1;
    case WM_CLOSE:
      EndDialog(hDlg, 0);
      return 1;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_LOGON_USER:
          switch (HIWORD(wParam)) {
            case CBN_SELCHANGE: {
              // At CBN_SELCHANGE the edit part may still show the old text, so the id is taken
              // from the list entry itself. CB_ERR means no entry is selected, and the current id
              // stays.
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
              // Runs on each edit: typing "ann" looks up the sections "a", "an" and "ann" in turn,
              // and an id without a section blanks the name and address.
              TakeUserId(hDlg, kUserIdEdit);
              SetUserInfo(hDlg, szUserID);
              break;
            default:
              break;
          }
          return 1;
        case IDOK:
          TakeUserId(hDlg, kUserIdMax);
          // With an empty id nothing is read or saved, yet the dialog still ends with 1, so a
          // caller must look at szUserID to know whether there is a user.
          if (!szUserID.empty()) {
            // Shared by all the reads below; the longest takes 79 characters plus the terminator.
            char buf[96];
            GetDlgItemText(hDlg, IDC_LOGON_NAME, buf, kFullNameMax + 1);
            szFullName = buf;
            GetDlgItemText(hDlg, IDC_LOGON_ADDR, buf, kAddrMax + 1);
            szMailAddress = buf;
            if (IsReader()) {
              bPopCheck = IsDlgButtonChecked(hDlg, IDC_LOGON_CHECK) ? 1 : 0;
              bPopDelete = IsDlgButtonChecked(hDlg, IDC_LOGON_DELETE) ? 1 : 0;
              ReadField(hDlg, IDC_LOGON_DELAY, buf, kPopDelayField);
              // atoi gives 0 for an empty or non-numeric field, which becomes 5 minutes; the four
              // characters read allow at most 9999.
              nPopDelay = PopDelayFrom(std::atoi(buf));
              ReadField(hDlg, IDC_LOGON_POPHOST, buf, kPopHostMax);
              szPopHost = buf;
              ReadField(hDlg, IDC_LOGON_POPUSER, buf, kPopUserMax);
              szPopUserID = buf;
              ReadField(hDlg, IDC_LOGON_POPPASS, buf, kPopPassMax);
              szPopPassword = buf;
              std::memset(buf, 0, sizeof buf);
            }
            // nPopTls has no control in the dialog, so the mode last loaded by SetUserInfo is what
            // gets saved.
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
  using K = ControlKind;
  DialogTemplate t;
  t.name = "DLG_LOGON";
  t.caption = "Logon";
  t.cx = 189;
  t.cy = 73;
  // Controls with id -1 are groups and labels that the dialog procedure never addresses.
  t.controls = {
      {-1, K::Group, "Mailbox", 3, 0, 184, 53},
      {-1, K::Label, "User-ID:", 21, 11, 44, 8},
      {-1, K::Label, "Full Name:", 23, 25, 42, 8},
      {-1, K::Label, "Return address:", 7, 39, 58, 8},
      {IDC_LOGON_USER, K::ComboBox, "", 67, 9, 65, 70, true},
      {IDC_LOGON_NAME, K::Edit, "", 67, 23, 117, 12, false, false, kFullNameMax},
      {IDC_LOGON_ADDR, K::Edit, "", 67, 37, 117, 12, false, false, kAddrMax},
  };
  if (!IsReader()) {
    t.controls.push_back({IDOK, K::DefButton, "Ok", 147, 56, 40, 14});
    t.controls.push_back({IDCANCEL, K::Button, "Cancel", 105, 56, 40, 14});
    RegisterDialogTemplate(t);
    return;
  }
  // The POP3 group covers 54 to 118 below the mailbox group, and the buttons end at 120 + 14 =
  // 134, so the height grows from 73 to 136.
  t.cy = 136;
  const std::vector<ControlTemplate> pop = {
      {-1, K::Group, "POP3", 3, 54, 184, 64},
      {-1, K::Label, "Host:", 22, 66, 43, 8},
      {-1, K::Label, "User-ID:", 15, 80, 50, 8},
      {-1, K::Label, "Password:", 7, 94, 58, 8},
      {IDC_LOGON_POPHOST, K::Edit, "", 67, 63, 117, 12, false, false, kPopHostMax},
      {IDC_LOGON_POPUSER, K::Edit, "", 67, 77, 117, 12, false, false, kPopUserMax},
      {IDC_LOGON_POPPASS, K::Password, "", 67, 91, 117, 12, false, false, kPopPassMax},
      {IDC_LOGON_CHECK, K::Check, "POP3 Mail Check", 6, 105, 78, 10},
      {IDC_LOGON_DELETE, K::Check, "Delete Host Mail", 105, 105, 78, 10},
      // The minutes between automatic checks, below the POP3 group.
      {-1, K::Label, "Check every (min):", 3, 123, 66, 8},
      {IDC_LOGON_DELAY, K::Edit, "", 70, 121, 20, 12, false, false, kPopDelayField},
      {IDOK, K::DefButton, "Ok", 148, 120, 40, 14},
      {IDCANCEL, K::Button, "Cancel", 106, 120, 40, 14},
  };
  t.controls.insert(t.controls.end(), pop.begin(), pop.end());
  RegisterDialogTemplate(t);
}

// Needs RegisterLogonDialog to have run with the same logonVariant: the procedure asks for the
// variant again while running, and a reader addresses controls that the agent's template does not
// have.
int DoLogon() {
  return DialogBox("DLG_LOGON", hWndMain, WS_LOGONMSGPROC);
}
