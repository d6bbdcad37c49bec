// Profile (INI) files. Sections and keys compare without regard to case.
// Every read and write goes to the file; a write replaces the file
// atomically (temporary file and rename, under an advisory lock), so two
// programs writing at once never lose each other's keys. A bare file name
// (no directory) lives in the settings directory.
#pragma once

#include <string>
#include <vector>

// Settings directory: $XDG_CONFIG_HOME/ws_orvex, default ~/.config/ws_orvex.
void SetSettingsDir(const std::string& dir);
std::string GetSettingsDir();
// The native path of an INI file name as the profile functions use it.
std::string ProfilePath(const char* file);

// Value with surrounding blanks removed, cut to n-1 characters; the default
// (empty when none) when the section or key is absent. Returns the length.
int GetPrivateProfileString(const char* section, const char* key, const char* def, char* buf, int n,
                            const char* file);
// Leading decimal digits of the value; the default when the key is absent;
// 0 when the value does not begin with a digit or is negative.
unsigned GetPrivateProfileInt(const char* section, const char* key, int def, const char* file);
// Creates file, section and key as needed. key == nullptr deletes the
// section; value == nullptr deletes the key. Returns 1 on success.
int WritePrivateProfileString(const char* section, const char* key, const char* value, const char* file);
// Keys of a section in file order (empty when absent).
std::vector<std::string> GetProfileKeys(const char* section, const char* file);

// A line of a profile file that the functions above cannot read as it is
// meant: a section line without its "]", a line that is neither a section
// nor "key=value" nor a comment (";"), a value line before any section, a
// NUL byte, a second section of a name (only the first is read). Line numbers count from 1.
struct ProfileLineProblem {
  int line;
  std::string what;
  bool doubled = false;  // a second section of a name: read, but not used
};
// The problems of `file`; none for a file that is absent. `readError` gets
// the errno of a file that exists but cannot be read (else 0).
std::vector<ProfileLineProblem> CheckProfileLines(const char* file, int* readError);
// The line number of section/key (of the section line when key is nullptr);
// 0 when absent.
int ProfileKeyLine(const char* section, const char* key, const char* file);
// The section names of `file` in file order.
std::vector<std::string> GetProfileSections(const char* file);
