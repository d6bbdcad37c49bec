// The current user and the logon dialog DLG_LOGON, shared by the delivery
// agent and the mail reader: a user id from the user file, its full name
// and return address; in the reader also the user's POP3 account (host,
// user id, password, whether to check the host and whether to delete
// fetched mail there, and the minutes between checks).
#pragma once

#include "platform/text.h"
#include "platform/winapi.h"

extern Text<22> szUserID;
extern Text<42> szFullName;
extern Text<82> szMailAddress;

// The reader's POP3 account. The password lives in memory only: no code
// writes it to a file or to the log.
extern Text<80> szPopHost;
extern Text<20> szPopUserID;
extern Text<30> szPopPassword;
extern int bPopCheck;
extern int bPopDelete;
// Minutes between the automatic checks, at least 2 (a smaller value is 5).
extern int nPopDelay;
// How the reader's POP3 client uses TLS (user key POP_TLS).
enum PopTlsMode : int {
  POP_TLS_OFFERED = 0,   // STLS when the host offers it, else in the clear
  POP_TLS_REQUIRED = 1,  // STLS or no logon
  POP_TLS_PORT = 2,      // TLS from the first byte, on the "pop3s" port (995)
};
extern int nPopTls;

// Which program's dialog: the agent's has only the "Mailbox" group.
enum class LogonVariant { Agent, Reader };
extern LogonVariant logonVariant;

// Control ids of DLG_LOGON.
constexpr int IDC_LOGON_USER = 4020;
constexpr int IDC_LOGON_NAME = 4110;
constexpr int IDC_LOGON_ADDR = 4120;
constexpr int IDC_LOGON_DELETE = 112;
constexpr int IDC_LOGON_CHECK = 113;
constexpr int IDC_LOGON_POPUSER = 116;
constexpr int IDC_LOGON_POPHOST = 117;
constexpr int IDC_LOGON_DELAY = 118;
constexpr int IDC_LOGON_POPPASS = 119;

// Runs DLG_LOGON over the main window: 1 for OK, 0 for Cancel.
int DoLogon();
BOOL WS_LOGONMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
// Loads the user's settings into the globals and the dialog (when given).
int SetUserInfo(HWND hDlg, const char* user);
// Agent: writes FULLNAME and MAILADDR (also when empty). Reader: writes
// USERID in _MAIL, removes its own keys from the user's section and writes
// those whose value is set; every other key (PASSWORD) stays.
void SaveUserInfo(const char* user);
// Writes `value` as decimal text under `key`.
int WriteIniInt(const char* section, const char* key, int value);
// The check interval as stored or typed: below 2 minutes it is 5.
int PopDelayFrom(int minutes);
// Registers the DLG_LOGON template of logonVariant (set it first).
void RegisterLogonDialog();
