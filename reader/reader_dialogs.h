// The reader's own dialog, POP Host (DLG_HOST), which the Connect command
// shows before it opens the interactive POP3 session, and the reader's
// local host lookup.
#pragma once

#include "platform/winapi.h"

namespace reader {

constexpr int IDC_HOST_HOST = 4010;
constexpr int IDC_HOST_USER = 4020;
constexpr int IDC_HOST_PASS = 4030;
constexpr int IDC_HOST_TLS = 4040;
constexpr int IDC_HOST_TLSPORT = 4050;

BOOL WS_HOSTMSGPROC(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam);
// Registers DLG_HOST.
void RegisterHostDialog();
// Logs the WinSock description, the local host name and its addresses;
// szLocalHost is "unknown" when the name cannot be had. 1.
int GetLocalInfo();

}  // namespace reader
