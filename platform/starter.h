// Starting another program with a command-line text, as the Windows
// starter (WinExec) does: the first word names the program, found next to
// the running executable first (name compared without regard to case, a
// ".EXE" ending dropped), then on PATH. The rest of the text reaches the
// child exactly as given, as one argument; no shell is ever involved. The
// child is detached and not waited for, or (WinExecOnTerminal) shares the
// terminal and is waited for by the event loop.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Returns a value above 31 on success (the Windows starter's convention), else 2
// (program not found) or another small number. `started`, when given, gets
// the child's process id (0 when none was started).
unsigned WinExec(const char* cmdLine, int nCmdShow, pid_t* started = nullptr);

// Starts programs as WinExec does (same command-line rule and results),
// on a few threads of its own, so that the caller does not wait while
// each child is made. The children are reaped as WinExec's are; the caller
// learns each one's process id (or the failure) from Collect. The threads
// block every signal, so SIGCHLD is handled on the program's other threads.
class ParallelStarter {
 public:
  explicit ParallelStarter(int threads);
  // Finishes the starts queued before it (their children run on).
  ~ParallelStarter();
  ParallelStarter(const ParallelStarter&) = delete;
  ParallelStarter& operator=(const ParallelStarter&) = delete;

  // Queues a start with `env` as the child's whole environment
  // ("NAME=value" each). Returns its number (above 0), or 0 when the
  // program is not found.
  long Queue(const char* cmdLine, std::vector<std::string> env);
  struct Started {
    long ticket;
    pid_t pid;        // 0 when the start failed
    unsigned result;  // as WinExec returns it
  };
  // The starts finished since the last call, in no particular order.
  std::vector<Started> Collect();
  // How many queued starts have not been collected yet.
  int Pending() const;

 private:
  struct Impl;
  Impl* impl_;
};

// Waits at most `timeoutMs` until a child started by WinExec or a
// ParallelStarter has ended, or a ParallelStarter's start has finished,
// since the last call (returns at once when one has).
void WaitForChildNews(int timeoutMs);

// The program's environment as "NAME=value" texts, without the variable `drop`.
std::vector<std::string> EnvironmentWithout(const char* drop);

// How many children started by WinExec are still running (not yet reaped).
int RunningChildren();
// True while the child `pid` started by WinExec has not been reaped.
bool ChildRunning(pid_t pid);

// Called from the event loop when a program started by WinExecOnTerminal
// has ended, with its wait status (as waitpid gives it).
using ProgramEnded = std::function<void(int status)>;

// Starts a program as WinExec does (same command-line rule and results),
// for a program that works with the person at the terminal: a viewer, the
// agent's compose window. On the terminal front end the child shares this
// program's terminal: its standard input, output and error are the
// terminal, it is the terminal's foreground process group (Ctrl-C and
// Ctrl-Z reach it, not this program), and the front end hands the screen
// over until the child ends; then the screen is taken back and redrawn and
// `ended` is called. Sockets, timers and signals keep running meanwhile;
// a message box opened in that time shows when the screen is back. A
// child that stops (Ctrl-Z) is continued at once, so it cannot leave the
// terminal to nobody. Headless, or while another child holds the terminal,
// the child starts detached as by WinExec; `ended` is called all the same.
unsigned WinExecOnTerminal(const char* cmdLine, int nCmdShow, ProgramEnded ended = nullptr);

// True while a child started by WinExecOnTerminal holds the terminal.
bool TerminalHandedOver();

// Runs a filter program and waits for it: `argv` are its program name
// (found as WinExec finds one) and its arguments, each handed over as it
// is, with no shell; `input` is its standard input, its standard output
// comes back in `output` (at most `maxOutput` bytes are kept), its standard
// error is dropped. True when it ran and exited with status 0 within
// `timeoutMs`; a filter that runs longer is killed.
bool RunFilter(const std::vector<std::string>& argv, const std::string& input, std::string* output,
               int timeoutMs, std::size_t maxOutput = 8u << 20);

// The command-line text of this program: the single argument as given, or
// several arguments joined with single blanks (when started from a shell).
std::string GetCommandLineText(int argc, char** argv);

// Directory of the running executable.
std::string ExecutableDir();
