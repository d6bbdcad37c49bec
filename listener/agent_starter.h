// Starting the delivery agent without holding up the event loop: command
// lines are handed to a starter thread, which starts one program per line,
// in order, and never waits for one to end. Each saved entry still gets a
// "ws_oxd <header file>" of its own, so an entry whose delivery fails or
// waits (a lock, a slow host) holds up only its own agent.
#pragma once

namespace listener {

// Queues `cmdLine` for the starter thread (started on first use). Returns
// 33 (started, as WinExec does on success) once queued; when no thread can
// be started the program is started at once and WinExec's result returned.
unsigned StartProgramInBackground(const char* cmdLine, int nCmdShow);
// Starts what is still queued and ends the thread (program end).
void StopProgramStarter();

}  // namespace listener
