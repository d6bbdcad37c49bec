// The operations on the configuration file that start-up found
// (szSysIniFile), with the profile functions' semantics.
#pragma once

int IniGetText(const char* section, const char* key, const char* def, char* buf, int n);
template <typename T>
int IniGetText(const char* section, const char* key, const char* def, T& text) {
  return IniGetText(section, key, def, text.data(), (int)text.capacity());
}
unsigned IniGetInt(const char* section, const char* key, int def);
int IniWriteText(const char* section, const char* key, const char* value);
int IniDeleteKey(const char* section, const char* key);
int IniDeleteSection(const char* section);
