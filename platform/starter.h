// Starting another program of the suite with a command-line text, as the
// Windows starter (WinExec) does: the first word names the program, found next to
// the running executable first (name compared without regard to case, a
// ".EXE" ending dropped), then on PATH. The rest of the text reaches the
// child exactly as given, as one argument; no shell is ever involved. The
// child is detached and not waited for.
#pragma once

#include <string>

// Returns a value above 31 on success (the Windows starter's convention), else 2
// (program not found) or another small number.
unsigned WinExec(const char* cmdLine, int nCmdShow);

// The command-line text of this program: the single argument as given, or
// several arguments joined with single blanks (when started from a shell).
std::string GetCommandLineText(int argc, char** argv);

// Directory of the running executable.
std::string ExecutableDir();
