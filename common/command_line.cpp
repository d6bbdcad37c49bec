// The command-line options every program shares: --help, --version and the
// refusal of an option the program does not know.
#include "common/command_line.h"

#include <cstdio>

#ifndef WS_SUITE_VERSION
#define WS_SUITE_VERSION "unknown"
#endif

std::string VersionLine(const ProgramUsage& prog) {
  return std::string(prog.name) + " " + prog.version + " (WS_ORVEX " + WS_SUITE_VERSION + ")";
}

// Go also gives 0, so a caller must test for Go before it takes this value as a reason to end.
int ExitStatusOf(CommandLineVerdict v) {
  return v == CommandLineVerdict::Refused ? 2 : 0;
}

// The words are tried in order and the first match answers: "--version --help" prints only the
// version.
CommandLineVerdict AnswerHelpOrVersion(const ProgramUsage& prog, const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (w == "--help") {
      std::fputs(prog.usage, stdout);
      std::fflush(stdout);
      return CommandLineVerdict::Done;
    }
    if (w == "--version") {
      std::printf("%s\n", VersionLine(prog).c_str());
      std::fflush(stdout);
      return CommandLineVerdict::Done;
    }
  }
  return CommandLineVerdict::Go;
}

CommandLineVerdict RefuseCommandLine(const ProgramUsage& prog, const std::string& what) {
  // No line feed follows the last %s because the usage text brings its own.
  std::fprintf(stderr, "%s: %s\n%s", prog.name, what.c_str(), prog.usage);
  return CommandLineVerdict::Refused;
}

CommandLineVerdict RefuseOption(const ProgramUsage& prog, const std::string& word) {
  return RefuseCommandLine(prog, "unknown option " + word);
}

CommandLineVerdict CheckNoArguments(const ProgramUsage& prog, int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");
  // This comes before any refusal, so "foo --help" still prints the usage and gives Done.
  const CommandLineVerdict v = AnswerHelpOrVersion(prog, words);
  if (v != CommandLineVerdict::Go || words.empty()) return v;
  // Only the first word is judged: "-x" is refused as an unknown option, "x" or an empty word as
  // an argument.
  if (!words[0].empty() && words[0][0] == '-') return RefuseOption(prog, words[0]);
  return RefuseCommandLine(prog, "takes no arguments: " + words[0]);
}
