// The compose window "Create Message": To and CC lists offering known
// users, aliases and earlier recipients, Subject, the body, Registered,
// Send and Cancel. Send hands the message to the composer, which queues it
// and has it processed at once. At most one compose window per program.
#pragma once

#include "platform/winapi.h"

namespace agent {

constexpr unsigned CMD_FILL_COMPOSE = 931;
// Control ids: 9000 plus the row of the control table.
constexpr int ID_CM_TO = 9003;
constexpr int ID_CM_CC = 9004;
constexpr int ID_CM_SUBJECT = 9005;
constexpr int ID_CM_BODY = 9006;
constexpr int ID_CM_REGISTERED = 9007;
constexpr int ID_CM_SEND = 9008;
constexpr int ID_CM_CANCEL = 9009;

extern HWND hWndUI;  // the compose window, or 0

// Opens the compose window over `owner` (or brings the open one forward)
// and has it filled from the message values. 1.
int CreateChildWindows(HWND owner);
// Loads the file `path` into the body field; a ".tmp" file is deleted
// afterwards and `path` cleared. 1 when the file was loaded.
int SetBody(HWND hWnd, char* path);
// Gives the body field `buffer` (malloc'ed, taken over; nullptr: a new
// empty one) and frees the one it had.
void SetNewBuffer(HWND hWnd, char* buffer);

LRESULT UIPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT TABPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Makes GoCreateMsg open this window. Headless, nobody can work it: the
// window is logged and closed as by Cancel, unless a test has installed a
// driver, which is called with the window once it is open (its fill
// command is queued: the driver's DispatchPendingEvents runs it).
void RegisterComposeWindow();
using ComposeDriver = void (*)(HWND hWndCompose);
void SetComposeDriver(ComposeDriver driver);

}  // namespace agent
