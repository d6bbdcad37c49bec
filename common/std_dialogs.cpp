// The dialogs several programs share: the About box, the Options dialog
// that edits the suite-wide settings, and the one-line Input dialog with
// StdInput; cwCenter places a dialog over the main window.
#include "common/std_dialogs.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/startup.h"
#include "common/users.h"
#include "platform/winsock.h"

// Describes and runs the dialogs that programs share. RegisterStdDialogs registers the templates
// by name and must run before the Show functions or StdInput open one. Each dialog procedure fills
// its fields at WM_INITDIALOG, handles OK itself when there is something to store, and leaves the
// rest to EndOnButtons. The Options dialog reads and writes the configuration file directly, while
// the Input dialog exchanges its prompt and text with RunInput through the two global texts below.
Text<80> szDlgPrompt = "input:";
// Carries the text into the Input dialog and back out. It keeps its content between calls, and
// StdInput returns a pointer to it.
Text<80> szDlgEdit;
// FillAbout puts this over the version text of the template; a null pointer shows as an empty
// text.
const char* szVersion = "94.02.10";
// Must be set before RegisterStdDialogs and left alone afterwards. It decides there whether the
// Options dialog has a time zone field, and again when the fields are filled and saved; the
// answers have to agree.
OptionsVariant optionsVariant = OptionsVariant::AgentOrReader;

namespace {

// The ids tie the controls of the templates to the code that fills and reads them. Labels that no
// code changes have -1 in most places.
constexpr int ID_WSDESC = 5601;
constexpr int ID_HOSTNAME = 5602;
constexpr int ID_HOSTADDR = 5603;
constexpr int ID_VERSION = 5604;

constexpr int ID_TIMER = 5801;
constexpr int ID_DIRECT = 5802;
constexpr int ID_GATE = 5803;
constexpr int ID_VERBOSE = 5804;
constexpr int ID_DEBUG = 5805;
constexpr int ID_MAILDIR = 5806;
constexpr int ID_POSTMASTER = 5807;
constexpr int ID_TZ = 5808;

constexpr int ID_PROMPT = 5610;
constexpr int ID_EDIT = 5620;

// A dialog field, at most `maxChars` characters of it.
template <std::size_t N>
void FieldText(HWND hDlg, int id, Text<N>& out, int maxChars) {
  // One more than the text, because the size given to GetDlgItemText includes the closing null: 78
  // characters need 79. The vector starts out zeroed, so a field that yields nothing gives an
  // empty text.
  std::vector<char> buf((std::size_t)maxChars + 1);
  GetDlgItemText(hDlg, id, buf.data(), maxChars + 1);
  out = buf.data();
}

bool HasTimeZone() {
  return optionsVariant == OptionsVariant::AgentOrReader;
}

// A fixed-length text setting shown in a field.
void ShowSetting(HWND hDlg, int id, const char* section, const char* key, const char* def, int maxChars) {
  char buf[80];
  // The size includes the closing null and is held to the buffer: 78 characters ask for 79 bytes,
  // the 3 of the time zone for 4.
  IniGetText(section, key, def, buf, std::min(maxChars + 1, (int)sizeof buf));
  SetDlgItemText(hDlg, id, buf);
}

// An emptied field is stored as an empty value; it does not bring the default back. maxChars has
// to stay below the 80 of the text.
void SaveSetting(HWND hDlg, int id, const char* section, const char* key, int maxChars) {
  Text<80> value;
  FieldText(hDlg, id, value, maxChars);
  IniWriteText(section, key, value);
}

// Writes exactly "1" or "0", the two values CheckSettingValues accepts for a flag.
void SaveFlag(HWND hDlg, int id, const char* section, const char* key) {
  IniWriteText(section, key, IsDlgButtonChecked(hDlg, id) ? "1" : "0");
}

// The defaults here must match those in KnownSettings. SaveOptions stores each field shown, so a
// different default would become the setting as soon as someone presses SAVE without changing
// anything. A flag with another number than 0, such as 2, shows as checked and is saved as "1".
void FillOptions(HWND hDlg) {
  SetDlgItemInt(hDlg, ID_TIMER, IniGetInt("_SMTP", "TIMER", 30), 0);
  CheckDlgButton(hDlg, ID_DIRECT, IniGetInt("_SMTP", "DIRECT", 1) != 0);
  ShowSetting(hDlg, ID_GATE, "_SMTP", "GATE", "", 78);
  CheckDlgButton(hDlg, ID_VERBOSE, IniGetInt("_GLOBAL", "VERBOSE", 0) != 0);
  CheckDlgButton(hDlg, ID_DEBUG, IniGetInt("_GLOBAL", "DEBUG", 0) != 0);
  ShowSetting(hDlg, ID_MAILDIR, "_GLOBAL", "MAILDIR", "C:\\MAIL", 78);
  ShowSetting(hDlg, ID_POSTMASTER, "_aliases", "postmaster", "root", 78);
  if (HasTimeZone()) ShowSetting(hDlg, ID_TZ, "_GLOBAL", "TZ", "EST", 3);
}

// Changes the configuration file alone. The path values in memory, such as szMailDir, stay as
// LocateMailTree set them, which is why the user is told to restart.
void SaveOptions(HWND hDlg) {
  BOOL isNumber = 0;
  // The last argument 0 asks for an unsigned number. isNumber tells a typed 0 from text that is no
  // number; both are stored as "0".
  const unsigned minutes = GetDlgItemInt(hDlg, ID_TIMER, &isNumber, 0);
  char timer[16];
  std::snprintf(timer, sizeof timer, "%u", isNumber ? minutes : 0u);
  IniWriteText("_SMTP", "TIMER", timer);
  SaveFlag(hDlg, ID_DIRECT, "_SMTP", "DIRECT");
  SaveSetting(hDlg, ID_GATE, "_SMTP", "GATE", 78);
  SaveFlag(hDlg, ID_DEBUG, "_GLOBAL", "DEBUG");
  SaveFlag(hDlg, ID_VERBOSE, "_GLOBAL", "VERBOSE");
  SaveSetting(hDlg, ID_MAILDIR, "_GLOBAL", "MAILDIR", 78);
  if (HasTimeZone()) SaveSetting(hDlg, ID_TZ, "_GLOBAL", "TZ", 3);
  SaveSetting(hDlg, ID_POSTMASTER, "_aliases", "postmaster", 78);
}

// The common part of every shared dialog: OK ends with 1, Cancel and the
// window's close command end with 0.
BOOL EndOnButtons(HWND hDlg, UINT msg, WPARAM wParam) {
  if (msg == WM_CLOSE || (msg == WM_COMMAND && LOWORD(wParam) == IDCANCEL)) {
    EndDialog(hDlg, 0);
    return 1;
  }
  if (msg == WM_COMMAND && LOWORD(wParam) == IDOK) {
    EndDialog(hDlg, 1);
    return 1;
  }
  return 0;
}

void FillAbout(HWND hDlg) {
  WSADATA data{};
  // 0x0101 asks for version 1.1 of Windows Sockets. WSACleanup belongs to a successful start, so
  // it is called in this branch alone.
  if (WSAStartup(0x0101, &data) == 0) {
    SetDlgItemText(hDlg, ID_WSDESC, data.szDescription);
    WSACleanup();
  }
  char host[64];
  if (winsock::gethostname(host, sizeof host) == 0) {
    // gethostname may leave out the closing null when the name fills the buffer, so the last byte
    // is set here.
    host[63] = '\0';
    SetDlgItemText(hDlg, ID_HOSTNAME, host);
    std::vector<in_addr> addrs;
    // A host with several addresses shows the first. If the name cannot be resolved, the label
    // keeps the empty text of its template.
    if (winsock::gethostbyname(host, &addrs) && !addrs.empty())
      SetDlgItemText(hDlg, ID_HOSTADDR, winsock::inet_ntoa(addrs.front()));
  }
  SetDlgItemText(hDlg, ID_VERSION, szVersion ? szVersion : "");
}

// Loads the two global texts, runs the dialog and copies the answer out. A null prompt or editBuf
// leaves the global text of the last call in place, so the dialog starts with that. The result
// points to szDlgEdit and changes with the next input; after a close without OK it is still the
// starting text, and editBuf is untouched.
const char* RunInput(const char* templateName, const char* prompt, char* editBuf, int editSize) {
  if (prompt) szDlgPrompt = prompt;
  if (editBuf) szDlgEdit = editBuf;
  const int r = DialogBox(templateName, hWndMain, WS_INPUTMSGPROC);
  // snprintf cuts a longer answer to editSize - 1 characters and closes it with a null.
  if (r == 1 && editBuf && editSize > 0)
    std::snprintf(editBuf, (std::size_t)editSize, "%s", szDlgEdit.c_str());
  return szDlgEdit;
}

// Both input dialogs have the same control ids and differ in name and kind of edit field, so
// WS_INPUTMSGPROC serves both. There is no Cancel button; the window's close command ends the
// dialog with 0.
DialogTemplate InputTemplate(const char* name, ControlKind editKind) {
  using K = ControlKind;
  return {name,
          "WS_ORVEX Input",
          200,
          56,
          {
              {ID_PROMPT, K::Label, "Standard prompt", 8, 8, 184, 8},
              {ID_EDIT, editKind, "", 8, 20, 184, 12},
              {IDOK, K::DefButton, "Ok", 80, 38, 40, 14},
          }};
}

}  // namespace

BOOL WS_ABOUTMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM /*lParam*/) {
  if (msg == WM_INITDIALOG) {
    cwCenter(hWndMain, hDlg, 0);
    FillAbout(hDlg);
    return 1;
  }
  return EndOnButtons(hDlg, msg, wParam);
}

BOOL WS_OPTIONSMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM /*lParam*/) {
  if (msg == WM_INITDIALOG) {
    cwCenter(hWndMain, hDlg, 0);
    FillOptions(hDlg);
    return 1;
  }
  // Caught before EndOnButtons, which would close the dialog without saving. The values are stored
  // before the message appears, so they are in the file while it is still open.
  if (msg == WM_COMMAND && LOWORD(wParam) == IDOK) {
    SaveOptions(hDlg);
    MessageBox(hDlg,
               HasTimeZone() ? "Options are loaded when programs start, you have to restart!"
                             : "You will have to restart any WS_ORVEX programs for changes to take effect!",
               "WS_ORVEX Option Change", MB_OK);
    EndDialog(hDlg, 1);
    return 1;
  }
  return EndOnButtons(hDlg, msg, wParam);
}

BOOL WS_INPUTMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM /*lParam*/) {
  if (msg == WM_INITDIALOG) {
    SetDlgItemText(hDlg, ID_PROMPT, szDlgPrompt);
    SetDlgItemText(hDlg, ID_EDIT, szDlgEdit);
    cwCenter(hWndMain, hDlg, 0);
    return 1;
  }
  // The text has to be fetched before EndDialog, while the field still exists; RunInput reads it
  // from szDlgEdit after DialogBox returns. At most 69 characters are taken.
  if (msg == WM_COMMAND && LOWORD(wParam) == IDOK) {
    FieldText(hDlg, ID_EDIT, szDlgEdit, 69);
    EndDialog(hDlg, 1);
    return 1;
  }
  return EndOnButtons(hDlg, msg, wParam);
}

const char* StdInput(const char* prompt, char* editBuf, int editSize) {
  return RunInput("DLG_INPUT", prompt, editBuf, editSize);
}

// Works as StdInput does, with the template whose edit field is of kind Password.
const char* StdPasswordInput(const char* prompt, char* editBuf, int editSize) {
  return RunInput("DLG_INPUT_PASSWORD", prompt, editBuf, editSize);
}

// Dialog placement belongs to the front end, which centres every dialog over
// its owner; the model keeps no screen position.
void cwCenter(HWND /*hRef*/, HWND /*hDlg*/, int /*yOffset*/) {}

// Call it once optionsVariant has its value, since the layout of the Options dialog is fixed here.
void RegisterStdDialogs() {
  using K = ControlKind;
  RegisterDialogTemplate({"DLG_ABOUT",
                          "About WS_ORVEX",
                          180,
                          132,
                          {
                              {-1, K::Label, "WS_ORVEX Internet Mail Suite", 8, 6, 164, 8},
                              {-1, K::Label, "Copyright (c) the WS_ORVEX maintainers", 8, 16, 164, 8},
                              {-1, K::Label, "Maintained by the mail administrator", 8, 30, 164, 8},
                              {-1, K::Label, "of this installation.", 8, 40, 164, 8},
                              {-1, K::Label, "Questions: mail to postmaster", 8, 50, 164, 8},
                              {ID_VERSION, K::Label, "Version 94.02.05", 8, 64, 164, 8},
                              {ID_WSDESC, K::Label, "", 8, 78, 164, 8},
                              {ID_HOSTNAME, K::Label, "", 8, 88, 164, 8},
                              {ID_HOSTADDR, K::Label, "", 8, 98, 164, 8},
                              {IDOK, K::DefButton, "OK", 70, 112, 40, 14},
                          }});

  // One row of character cells (8 units) per line, so that the dialog fits
  // a terminal of 24 lines.
  const bool tz = HasTimeZone();
  // Kept in a local variable so that the time zone row can be added before the template is
  // registered.
  DialogTemplate options{"DLG_OPTIONS",
                         "WS_ORVEX Options",
                         220,
                         tz ? 120 : 112,
                         {
                             {-1, K::Group, "WS_OXN (smtp listener)", 4, 0, 212, 24},
                             {-1, K::Label, "Queue Process Time:", 10, 8, 80, 8},
                             {ID_TIMER, K::Edit, "", 96, 6, 32, 12},
                             {-1, K::Group, "WS_OXD (smtp mailer)", 4, 24, 212, 32},
                             {ID_DIRECT, K::Check, "SMTP Send Direct", 10, 31, 100, 10},
                             {-1, K::Label, "SMTP Gateway:", 10, 40, 80, 8},
                             {ID_GATE, K::Edit, "", 96, 38, 112, 12},
                             {-1, K::Group, "Common", 4, 56, 212, tz ? 48 : 40},
                             {ID_VERBOSE, K::Check, "Verbose", 10, 63, 80, 10},
                             {ID_DEBUG, K::Check, "Debug messages", 96, 63, 100, 10},
                             {-1, K::Label, "Mail Directory:", 10, 72, 80, 8},
                             {ID_MAILDIR, K::Edit, "", 96, 70, 112, 12},
                             {104, K::Label, "Postmaster:", 10, 80, 80, 8},
                             {ID_POSTMASTER, K::Edit, "", 96, 78, 112, 12},
                         }};
  if (tz) {
    options.controls.push_back({-1, K::Label, "Time Zone:", 10, 88, 80, 8});
    options.controls.push_back({ID_TZ, K::Edit, "", 96, 86, 24, 12, false, false, 3});
  }
  // The time zone row takes 8 units, so the buttons move from 101 to 109, just as the dialog grows
  // from 112 to 120 and the Common group from 40 to 48.
  const int buttons = tz ? 109 : 101;
  options.controls.push_back({IDOK, K::DefButton, "SAVE", 60, buttons, 40, 14});
  options.controls.push_back({IDCANCEL, K::Button, "Cancel", 120, buttons, 40, 14});
  RegisterDialogTemplate(options);

  RegisterDialogTemplate(InputTemplate("DLG_INPUT", K::Edit));
  RegisterDialogTemplate(InputTemplate("DLG_INPUT_PASSWORD", K::Password));
}

void ShowAboutDialog(HWND hWnd) {
  DialogBox("DLG_ABOUT", hWnd, WS_ABOUTMSGPROC);
}

void ShowOptionsDialog(HWND hWnd) {
  DialogBox("DLG_OPTIONS", hWnd, WS_OPTIONSMSGPROC);
}

// RegisterStdDialogs does not register DLG_USERS or DLG_ALIASES, so these two dialogs need their
// templates registered separately.
void ShowUsersDialog(HWND hWnd) {
  DialogBox("DLG_USERS", hWnd, USERMSGPROC);
}

void ShowAliasesDialog(HWND hWnd) {
  DialogBox("DLG_ALIASES", hWnd, ALIASMSGPROC);
}

// Returns true when the id belonged to a shared dialog, however that dialog was closed, and false
// when the caller has to handle the command itself.
bool RunSharedDialog(HWND hWnd, unsigned id, const SharedDialogIds& ids) {
  // With 0 turned away first, an entry of ids that is 0 matches no command, so a program can leave
  // out a dialog that way.
  if (id == 0) return false;
  if (id == ids.about) {
    ShowAboutDialog(hWnd);
  } else if (id == ids.users) {
    ShowUsersDialog(hWnd);
  } else if (id == ids.aliases) {
    ShowAliasesDialog(hWnd);
  } else {
    return false;
  }
  return true;
}
