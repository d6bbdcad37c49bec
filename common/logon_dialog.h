// The current user and the logon dialog DLG_LOGON in the delivery agent's
// form: a user id from the user file, its full name and return address.
#pragma once

#include "platform/text.h"
#include "platform/winapi.h"

extern Text<22> szUserID;
extern Text<42> szFullName;
extern Text<82> szMailAddress;

// Control ids of DLG_LOGON.
constexpr int IDC_LOGON_USER = 4020;
constexpr int IDC_LOGON_NAME = 4110;
constexpr int IDC_LOGON_ADDR = 4120;

// Runs DLG_LOGON over the main window: 1 for OK, 0 for Cancel.
int DoLogon();
BOOL WS_LOGONMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
// Loads FULLNAME and MAILADDR of `user` into the globals and the dialog.
int SetUserInfo(HWND hDlg, const char* user);
// Writes FULLNAME and MAILADDR (also when empty) into the user's section.
void SaveUserInfo(const char* user);
// Writes `value` as decimal text under `key`.
int WriteIniInt(const char* section, const char* key, int value);
// Registers the DLG_LOGON template.
void RegisterLogonDialog();
