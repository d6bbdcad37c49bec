// The command line every program of the suite shares: "--help" prints the
// program's usage on standard output, "--version" its own version and the
// suite's, and an option the program does not know is refused with one line
// naming it and the usage on standard error (exit status 2). A program
// checks its command line this way before it creates or opens anything.
#pragma once

#include <string>
#include <vector>

// What a program says about itself.
struct ProgramUsage {
  const char* name;     // "ws_oxn"
  const char* version;  // the program's own version
  const char* usage;    // the usage text: whole lines, each ending in "\n"
};

// "ws_oxn 94.02.07 (WS_ORVEX 1.0.0)".
std::string VersionLine(const ProgramUsage& prog);

// The answer to a command line's standard options.
enum class CommandLineVerdict {
  Go,       // the program goes on with its work
  Done,     // --help or --version was answered: exit 0
  Refused,  // a word was refused (stderr has said why): exit 2
};
// The exit status of a verdict that ends the program.
int ExitStatusOf(CommandLineVerdict v);

// "--help" or "--version" among `words` (anywhere): the answer is printed
// and Done; otherwise Go.
CommandLineVerdict AnswerHelpOrVersion(const ProgramUsage& prog, const std::vector<std::string>& words);
// One line "PROG: unknown option WORD" and the usage on standard error.
CommandLineVerdict RefuseOption(const ProgramUsage& prog, const std::string& word);
// One line "PROG: WHAT" and the usage on standard error.
CommandLineVerdict RefuseCommandLine(const ProgramUsage& prog, const std::string& what);
// For a program that takes no arguments at all (the servers, the reader):
// --help and --version are answered, any other word is refused.
CommandLineVerdict CheckNoArguments(const ProgramUsage& prog, int argc, char** argv);
