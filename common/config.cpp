// The configuration-file operations of every program: the profile functions
// on the file that start-up found (szSysIniFile).
#include "common/config.h"

#include "common/startup.h"
#include "platform/profile.h"

// Each call names szSysIniFile afresh, so start-up must set it first; nulls passed to the write
// function mean deletion.
int IniGetText(const char* section, const char* key, const char* def, char* buf, int n) {
  return GetPrivateProfileString(section, key, def, buf, n, szSysIniFile);
}

// A negative default comes back wrapped: -1 becomes 4294967295 until cast to int.
unsigned IniGetInt(const char* section, const char* key, int def) {
  return GetPrivateProfileInt(section, key, def, szSysIniFile);
}

int IniWriteText(const char* section, const char* key, const char* value) {
  // Null becomes empty text here, since passing it on would delete the key.
  return WritePrivateProfileString(section, key, value ? value : "", szSysIniFile);
}

int IniDeleteKey(const char* section, const char* key) {
  return WritePrivateProfileString(section, key, nullptr, szSysIniFile);
}

int IniDeleteSection(const char* section) {
  // The null key drops the section with all its keys.
  return WritePrivateProfileString(section, nullptr, nullptr, szSysIniFile);
}
