// Starting the delivery agent without holding up the event loop: command
// lines are handed to a starter thread, which starts them in order and
// never waits for one to end. A saved entry gets a "ws_oxd <header file>"
// of its own, so an entry whose delivery fails or waits (a lock, a slow
// host) holds up only its own agent, while few agents run. At most
// kMaxRunningAgents run at once: requests that pile up behind them are
// handed to one queue run instead, which delivers every queued entry and
// shares its mailbox syncs, rather than thousands of agents that all poll
// the same mailbox lock.
#pragma once

#include <deque>
#include <string>
#include <utility>

namespace listener {

// Queues `cmdLine` for the starter thread (started on first use). Returns
// 33 (started, as WinExec does on success) once queued; when no thread can
// be started the program is started at once and WinExec's result returned.
unsigned StartProgramInBackground(const char* cmdLine, int nCmdShow);
// Starts what is still queued and ends the thread (program end).
void StopProgramStarter();

constexpr int kMaxRunningAgents = 8;
extern const char kQueueRunCommand[];  // "ws_oxd -qr -x"

// A queued command line and its nCmdShow.
using StartRequest = std::pair<std::string, int>;

// The starter thread's choice. `full`: kMaxRunningAgents run; `runActive`:
// a queue run started by this choice still runs. Takes the next request to
// start off `waiting` into `*next` and returns true, or returns false when
// nothing may start now. When full (or `stopping`) and no such queue run is
// active, every waiting single-entry agent and queue run is replaced by one
// queue run (`*replaced` true); other lines stay in order.
bool TakeNextStart(std::deque<StartRequest>* waiting, bool full, bool runActive, bool stopping,
                   StartRequest* next, bool* replaced);

}  // namespace listener
