// The SMTP listener program: its main window and menu commands, the queue
// timer that starts queue runs of the delivery agent, the queue check and
// the status display. The session itself is smtp_session.h.
#pragma once

#include "common/startup.h"
#include "platform/winapi.h"
#include "server/skeleton.h"

namespace listener {

// The listener skeleton this server is built on.
using namespace server;

// Menu commands of the main window.
constexpr unsigned CMD_OPTIONS = 1090;
constexpr unsigned CMD_EXIT = 1000;
constexpr unsigned CMD_QUEUE_RUN = 1040;
constexpr unsigned CMD_QUEUE_MODIFY = 1070;
constexpr unsigned CMD_ALIASES = 1060;
constexpr unsigned CMD_USERS = 1050;
constexpr unsigned CMD_ABOUT = 1010;

constexpr unsigned QUEUE_TIMER = 15;
constexpr unsigned QUEUE_TIMER_MS = 60000;

// The menu bar of the main window.
extern const MenuItem kListenerMenu[];
extern const int nListenerMenuItems;

extern short nCntStart;  // queue-run period in minutes (_SMTP TIMER)
// The listener's own settings (TIMER, MAXSIZE and the session limits), read
// at start and again at SIGHUP.
void ReadListenerSettings();
extern short nCntDown;  // minutes until the next queue run
extern const ServerDefinition smtpServer;

// Logs "ws_oxd <spool>\<file>" for every queued entry, starts one queue run
// when there is any, resets the countdown; returns the number of entries.
unsigned DoCheckSpoolQueues(HWND hWnd);
// The listener's start, once its port is open (so no other listener is
// writing): entries that a listener killed mid-message left half-written
// are removed, each with a log line.
void RemoveUnfinishedMessages();
// One tick of the one-minute queue timer.
void QueueTimerTick(HWND hWnd);
// Command 7003.
void ListenerStatus(HWND hWnd);

LRESULT WNDPROC(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The whole start of the program up to the event loop; the window, or 0
// when the program must end (exit code in *exitCode).
HWND StartListener(int* exitCode);

}  // namespace listener
