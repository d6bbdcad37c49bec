// The checks of the configuration file, the mail directory and the
// settings a server cannot do without, each problem named by file, line,
// section and key, with the system's reason.
#include "common/settings_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/startup.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/winsock.h"

std::string FormatProblem(const SettingProblem& p) {
  std::string out = p.file;
  if (p.line > 0) out += ":" + std::to_string(p.line);
  out += ": ";
  if (!p.section.empty()) {
    out += "[" + p.section + "]";
    if (!p.key.empty()) out += " " + p.key;
    out += ": ";
  }
  return out + p.what;
}

std::string ConfigFilePath() {
  return ProfilePath(szSysIniFile);
}

namespace {

SettingProblem KeyProblem(const char* section, const char* key, const std::string& what) {
  return {ConfigFilePath(), ProfileKeyLine(section, key, szSysIniFile), section, key, what};
}

// Creates and removes a file in `dir`: the way to learn whether this
// program may write there, with the system's reason when not.
int ProbeWrite(const std::string& dir) {
  const std::string probe = dir + "/.ws_probe." + std::to_string((long)getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(probe.c_str());
  return 0;
}

}  // namespace

std::vector<SettingProblem> CheckIniLines() {
  std::vector<SettingProblem> out;
  int err = 0;
  for (const ProfileLineProblem& p : CheckProfileLines(szSysIniFile, &err))
    out.push_back({ConfigFilePath(), p.line, "", "", p.what});
  if (err != 0)
    out.push_back({ConfigFilePath(), 0, "", "", std::string("cannot be read: ") + std::strerror(err)});
  return out;
}

std::vector<SettingProblem> CheckMailDirectory() {
  std::vector<SettingProblem> out;
  const std::string top = NativePath(szMailDir);
  struct stat st {};
  if (::stat(top.c_str(), &st) != 0) {
    int err = errno;
    // The first start makes the directory; one that is still missing
    // cannot be made, and trying again gives the reason.
    if (err == ENOENT && ::mkdir(top.c_str(), 0755) != 0) err = errno;
    if (::stat(top.c_str(), &st) != 0) {
      out.push_back(
          KeyProblem("_GLOBAL", "MAILDIR",
                     "the mail directory " + top + " is missing and cannot be made: " + std::strerror(err)));
      return out;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    out.push_back(KeyProblem("_GLOBAL", "MAILDIR", "the mail directory " + top + " is no directory"));
    return out;
  }
  const struct {
    const char* name;
    bool written;
  } dirs[] = {{nullptr, true}, {"SPOOL", true}, {"LOCKS", true}, {"CFG", false}};
  for (const auto& d : dirs) {
    std::string path = top;
    if (d.name) {
      Text<100> sub;
      sub.printf("%s\\%s", szMailDir.c_str(), d.name);
      path = NativePath(sub);
      if (::stat(path.c_str(), &st) != 0) {
        out.push_back(KeyProblem("_GLOBAL", "MAILDIR", "cannot use " + path + ": " + std::strerror(errno)));
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        out.push_back(KeyProblem("_GLOBAL", "MAILDIR", path + " is no directory"));
        continue;
      }
    }
    if (!d.written) continue;
    if (const int err = ProbeWrite(path))
      out.push_back(KeyProblem("_GLOBAL", "MAILDIR", "cannot write in " + path + ": " + std::strerror(err)));
  }
  return out;
}

std::vector<SettingProblem> CheckListenSettings(const char* section) {
  std::vector<SettingProblem> out;
  Text<64> addr;
  Text<16> port;
  IniGetText(section, "BINDADDR", "", addr);
  IniGetText(section, "PORT", "", port);
  if (!port.empty()) {
    unsigned long n = 0;
    bool ok = true;
    for (const char* p = port.c_str(); *p && ok; ++p) {
      ok = *p >= '0' && *p <= '9' && n <= 65535;
      n = n * 10 + (unsigned long)(*p - '0');
    }
    if (!ok || n < 1 || n > 65535)
      out.push_back(KeyProblem(
          section, "PORT", "\"" + std::string(port.c_str()) + "\" is no port (a number from 1 to 65535)"));
  }
  sockaddr_storage sa{};
  int len = 0;
  if (!addr.empty() && !winsock::StringToAddress(addr, 25, &sa, &len))
    out.push_back(KeyProblem(section, "BINDADDR",
                             "\"" + std::string(addr.c_str()) + "\" is no numeric IPv4 or IPv6 address"));
  return out;
}

std::vector<SettingProblem> CheckTlsFiles() {
  std::vector<SettingProblem> out;
  Text<160> cert, key;
  IniGetText("_TLS", "CERTFILE", "", cert);
  IniGetText("_TLS", "KEYFILE", "", key);
  const struct {
    const char* key;
    const char* value;
  } files[] = {{"CERTFILE", cert.c_str()}, {"KEYFILE", key.c_str()}};
  for (const auto& f : files) {
    if (!*f.value) continue;
    const std::string path = NativePath(f.value);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      out.push_back(KeyProblem("_TLS", f.key, "cannot read " + path + ": " + std::strerror(errno)));
      continue;
    }
    ::close(fd);
  }
  return out;
}

std::vector<SettingProblem> CheckServerSettings(const char* section) {
  std::vector<SettingProblem> out = CheckIniLines();
  for (auto* check : {CheckMailDirectory, CheckTlsFiles}) {
    std::vector<SettingProblem> more = check();
    out.insert(out.end(), more.begin(), more.end());
  }
  std::vector<SettingProblem> listen = CheckListenSettings(section);
  out.insert(out.end(), listen.begin(), listen.end());
  return out;
}
