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

// Lines of the configuration file that cannot be read as meant, and a file
// that is there but cannot be read.
std::vector<SettingProblem> CheckIniLines();
// The mail directory, SPOOL, LOCKS and CFG: each there, a directory, and
// (but CFG) one that this program can create files in.
std::vector<SettingProblem> CheckMailDirectory();
// PORT and BINDADDR of `section`: a number from 1 to 65535 and a numeric
// IPv4 or IPv6 address (each may be empty).
std::vector<SettingProblem> CheckListenSettings(const char* section);
// _TLS CERTFILE and KEYFILE, when set: files this program can read.
std::vector<SettingProblem> CheckTlsFiles();
// Every check a server needs before it can serve: the lines, the mail
// directory, the listen settings of `section` and the TLS files.
std::vector<SettingProblem> CheckServerSettings(const char* section);
