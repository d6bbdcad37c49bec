// Inside view of the event loop, for the other pieces of the platform layer
// (sockets, front ends): file descriptors watched by the loop, waits that
// keep dispatching, and removal of queued messages that went stale.
#pragma once

#include <functional>

#include "platform/winapi.h"

namespace msgloop {

// Called from the loop with the poll() result bits of a watched descriptor.
using FdHandler = std::function<void(int fd, short revents)>;

// Watches `fd` for the poll() bits `events` (0 keeps the handler but leaves
// the descriptor out of the poll set). A second call for the same fd
// replaces the bits and, when `handler` is set, the handler.
void WatchFd(int fd, short events, FdHandler handler = nullptr);
void UnwatchFd(int fd);

// Runs loop rounds (dispatching everything that arrives meanwhile) until
// `fd` shows one of `events` or `stop()` becomes true. Returns the bits seen,
// 0 when stopped.
short WaitForFd(int fd, short events, const std::function<bool()>& stop);

// Runs loop rounds until `stop()` becomes true (a modal dialog's loop).
void RunUntil(const std::function<bool()>& stop);
// A quit has been asked for and not yet taken by the loop.
bool QuitPending();
// Called from a signal handler just before the program is ended by a
// second close request: puts the terminal back. Async-signal-safe only.
void SetEmergencyRestore(void (*restore)());

// Drops queued messages for which `match` is true.
void PurgeMessages(const std::function<bool(HWND, UINT, WPARAM, LPARAM)>& match);

}  // namespace msgloop

namespace msgloop {

// Window side, called by the loop: windows marked for repainting get
// WM_PAINT when the queue has run empty.
bool PaintPending();
void PaintDirtyWindows();

// Called at the end of every round whose queue ran empty (the terminal
// front end redraws there).
void SetIdleHook(std::function<void()> hook);

// Loop side, called when a window is destroyed: its timers stop.
void KillWindowTimers(HWND hWnd);

}  // namespace msgloop
