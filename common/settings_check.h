// Checks of the settings and the mail directory as the programs read them:
// the lines of the configuration file, the mail directory and its
// subdirectories (there and writable), where a server listens, and the TLS
// files. The servers run them at start (a problem ends the start) and when
// they read their settings again; ws_check prints them.
#pragma once

#include <string>
#include <vector>

// One problem: the file it is in (and its line when known), the section and
// key when it is a setting's, and what is wrong, with the system's reason
// where a system call failed.
struct SettingProblem {
  std::string file;
  int line = 0;
  std::string section;
  std::string key;
  std::string what;
};
// "FILE:LINE: [SECTION] KEY: WHAT" (the parts that are known).
std::string FormatProblem(const SettingProblem& p);

// The native path of the configuration file in use.
std::string ConfigFilePath();

// Lines of the configuration file that cannot be read as meant (with
// `doubled`, also second sections of a name, which are passed over), and a
// file that is there but cannot be read.
std::vector<SettingProblem> CheckIniLines(bool doubled = false);
// The mail directory, SPOOL, LOCKS and CFG: each there, a directory, and
// (but CFG) one that this program can create files in. A missing mail
// directory is made when `mayMake` (as a first start would), to learn the
// reason it cannot be.
std::vector<SettingProblem> CheckMailDirectory(bool mayMake = true);
// PORT and BINDADDR of `section`: a number from 1 to 65535 and a numeric
// IPv4 or IPv6 address (each may be empty).
std::vector<SettingProblem> CheckListenSettings(const char* section);
// _TLS CERTFILE and KEYFILE, when set: files this program can read.
std::vector<SettingProblem> CheckTlsFiles();
// Every check a server needs before it can serve: the lines, the mail
// directory, the listen settings of `section` and the TLS files.
std::vector<SettingProblem> CheckServerSettings(const char* section);

// ---- the settings the suite knows ------------------------------------------

// What a value must look like.
enum class SettingKind {
  Text,      // any text
  Number,    // decimal digits
  Flag,      // 0 or 1
  Port,      // a number from 1 to 65535 (empty: the program's own port)
  Address,   // a numeric IPv4 or IPv6 address (empty: every address)
  File,      // a file this program can read (empty: none)
  Networks,  // IPv4 networks "a.b.c.d/len" or addresses, blanks or commas between
};
struct KnownSetting {
  const char* section;
  const char* key;
  SettingKind kind;
  const char* def;  // the value in effect when the key is absent
};
// The sections of the suite's own settings (not users, not aliases).
extern const char* const kFixedSections[6];
// Every key of the fixed sections that a program reads, with its default.
const std::vector<KnownSetting>& KnownSettings();
// Values of the known keys that are not of their kind, and keys of the
// fixed sections that no program reads (a misspelt key is passed over).
std::vector<SettingProblem> CheckSettingValues();
// The user file and the alias file: user ids that are too long, doubled or
// have no section, aliases without a target in [_aliases].
std::vector<SettingProblem> CheckUsersAndAliases();
