// The checks of the configuration file, the mail directory and the
// settings a server cannot do without, each problem named by file, line,
// section and key, with the system's reason.
#include "common/settings_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/startup.h"
#include "common/users.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/winsock.h"

// Looks over the settings and files a mail server depends on and returns the findings as lists of
// SettingProblem; an empty list means that no problem was met. CheckServerSettings joins the
// checks for a server's start, CheckSettingValues works from the KnownSettings table, and
// CheckUsersAndAliases reads the two name files. KeyProblem adds the place of a setting, and
// FormatProblem makes one line of text, leaving out a line number of 0. The checks use
// szSysIniFile, szMailDir and the other path values, so LocateMailTree must have run before them.
// The mail directory check also changes the disk: it can make the directory and writes short-lived
// probe files.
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

// szSysIniFile holds the bare name WS_ORVEX.INI when LocateMailTree did not take the one in the
// current directory, so ProfilePath works out the place for the messages.
std::string ConfigFilePath() {
  return ProfilePath(szSysIniFile);
}

namespace {

// The line is looked up in the configuration file at each call, which the checks make when a
// problem has been found and not for settings that pass.
SettingProblem KeyProblem(const char* section, const char* key, const std::string& what) {
  return {ConfigFilePath(), ProfileKeyLine(section, key, szSysIniFile), section, key, what};
}

// Creates and removes a file in `dir`: the way to learn whether this
// program may write there, with the system's reason when not.
int ProbeWrite(const std::string& dir) {
  // The process id keeps two programs that probe the same directory at the same time from choosing
  // the same name.
  const std::string probe = dir + "/.ws_probe." + std::to_string((long)getpid());
  // O_EXCL makes the open fail when the name already exists, so the unlink below is reached just
  // for a file made here.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(probe.c_str());
  return 0;
}

}  // namespace

std::vector<SettingProblem> CheckIniLines(bool doubled) {
  std::vector<SettingProblem> out;
  int err = 0;
  for (const ProfileLineProblem& p : CheckProfileLines(szSysIniFile, &err))
    if (doubled || !p.doubled) out.push_back({ConfigFilePath(), p.line, "", "", p.what});
  if (err != 0)
    out.push_back({ConfigFilePath(), 0, "", "", std::string("cannot be read: ") + std::strerror(err)});
  return out;
}

// Goes from the top down: without a usable mail directory it returns at once, as the
// subdirectories could then give nothing but follow-up errors. After that it goes on past a bad
// subdirectory, so that one run names the others too. Missing subdirectories are reported and not
// made.
std::vector<SettingProblem> CheckMailDirectory(bool mayMake) {
  std::vector<SettingProblem> out;
  const std::string top = NativePath(szMailDir);
  struct stat st {};
  if (::stat(top.c_str(), &st) != 0) {
    // Saved at once, because later calls may change errno. When mkdir is tried and fails, its
    // reason replaces this one, as it tells more than "no such file".
    int err = errno;
    // The first start makes the directory; one that is still missing
    // cannot be made, and trying again gives the reason.
    if (mayMake && err == ENOENT && ::mkdir(top.c_str(), 0755) != 0) err = errno;
    // This second look decides, not the result of mkdir. If another program makes the directory in
    // between, mkdir fails with EEXIST, yet the directory is there and the check goes on.
    if (::stat(top.c_str(), &st) != 0) {
      out.push_back(KeyProblem("_GLOBAL", "MAILDIR",
                               "the mail directory " + top +
                                   (mayMake ? " is missing and cannot be made: " : ": ") +
                                   std::strerror(err)));
      return out;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    out.push_back(KeyProblem("_GLOBAL", "MAILDIR", "the mail directory " + top + " is no directory"));
    return out;
  }
  // The null name stands for the mail directory itself, which has passed its checks above and goes
  // straight to the write probe. CFG has to be there but is not probed for writing.
  const struct {
    const char* name;
    bool written;
  } dirs[] = {{nullptr, true}, {"SPOOL", true}, {"LOCKS", true}, {"CFG", false}};
  for (const auto& d : dirs) {
    std::string path = top;
    if (d.name) {
      Text<100> sub;
      // LocateMailTree keeps szMailDir to 78 characters, so the longest result here is 78 + 1 + 5
      // = 84 and fits the 100.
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

// An empty PORT or BINDADDR is no problem, and the two are checked apart from each other, so one
// call can report both.
std::vector<SettingProblem> CheckListenSettings(const char* section) {
  std::vector<SettingProblem> out;
  Text<64> addr;
  Text<16> port;
  IniGetText(section, "BINDADDR", "", addr);
  IniGetText(section, "PORT", "", port);
  if (!port.empty()) {
    unsigned long n = 0;
    bool ok = true;
    // The limit is tested before the next digit is added, which keeps n from overflowing on a long
    // row of digits. "70000" passes the loop with n = 70000 and fails the range test below;
    // "6553600" stops at its seventh digit, when n is already 655360 or earlier at the sixth if n
    // has passed 65535.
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
  // What counts is whether the text converts: the port 25 just completes the call, and the address
  // put in sa is not used afterwards.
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
  // The table points into cert and key, so both texts must stay unchanged while the loop runs.
  const struct {
    const char* key;
    const char* value;
  } files[] = {{"CERTFILE", cert.c_str()}, {"KEYFILE", key.c_str()}};
  for (const auto& f : files) {
    if (!*f.value) continue;
    const std::string path = NativePath(f.value);
    // Opening the file asks the system under the rights this program runs with, which the
    // permission bits alone would not tell.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      out.push_back(KeyProblem("_TLS", f.key, "cannot read " + path + ": " + std::strerror(errno)));
      continue;
    }
    ::close(fd);
  }
  return out;
}

// The list comes in the order lines, mail directory, TLS files, listen settings. The defaults of
// the called checks apply: doubled sections are not reported, and a missing mail directory is
// made.
std::vector<SettingProblem> CheckServerSettings(const char* section) {
  std::vector<SettingProblem> out = CheckIniLines();
  for (const std::vector<SettingProblem>& more : {CheckMailDirectory(), CheckTlsFiles()})
    out.insert(out.end(), more.begin(), more.end());
  std::vector<SettingProblem> listen = CheckListenSettings(section);
  out.insert(out.end(), listen.begin(), listen.end());
  return out;
}

// The header declares this array extern with 6 entries, so a new section needs the number changed
// there as well. A section left out here is not searched for unknown keys.
const char* const kFixedSections[] = {"_GLOBAL", "_SMTP", "_POP3", "_TLS", "_MAIL", "_DKIM"};

// Built at the first call and shared from then on. CheckSettingValues uses it in both directions,
// so a key that a program starts to read needs a row here, or it is reported as one that no
// program reads. SUBMISSIONPORT, SUBMISSIONSPORT and TLSPORT are of kind Number and get the digit
// test; kind Port is left to CheckListenSettings.
const std::vector<KnownSetting>& KnownSettings() {
  using K = SettingKind;
  static const std::vector<KnownSetting> table = {
      {"_GLOBAL", "MAILDIR", K::Text, "C:\\MAIL"},
      {"_GLOBAL", "LOGFILE", K::Text, ""},
      {"_GLOBAL", "TZ", K::Text, "EST"},
      {"_GLOBAL", "DEBUG", K::Flag, "0"},
      {"_GLOBAL", "VERBOSE", K::Flag, "0"},
      {"_GLOBAL", "VIEWER", K::Text, "NOTEPAD"},
      {"_MAIL", "USERID", K::Text, ""},
      {"_SMTP", "PORT", K::Port, "25"},
      {"_SMTP", "BINDADDR", K::Address, ""},
      {"_SMTP", "SUBMISSIONPORT", K::Number, "587"},
      {"_SMTP", "SUBMISSIONSPORT", K::Number, "465"},
      {"_SMTP", "SLOTS", K::Number, "100"},
      {"_SMTP", "PERHOST", K::Number, "10"},
      {"_SMTP", "GREETTIMEOUT", K::Number, "30"},
      {"_SMTP", "IDLETIMEOUT", K::Number, "300"},
      {"_SMTP", "DATATIMEOUT", K::Number, "600"},
      {"_SMTP", "MAXRCPT", K::Number, "1000"},
      {"_SMTP", "MAXHOPS", K::Number, "50"},
      {"_SMTP", "MAXSIZE", K::Number, "52428800"},
      {"_SMTP", "RELAYNETS", K::Networks, "127.0.0.0/8"},
      {"_SMTP", "TIMER", K::Number, "30"},
      {"_SMTP", "DIRECT", K::Flag, "1"},
      {"_SMTP", "GATE", K::Text, ""},
      {"_SMTP", "GATETLS", K::Number, "0"},
      {"_SMTP", "LIFETIME", K::Number, "120"},
      {"_SMTP", "DELAYWARN", K::Number, "4"},
      {"_SMTP", "LISTEN", K::Flag, "1"},
      {"_SMTP", "JOURNAL", K::Flag, "1"},
      {"_POP3", "PORT", K::Port, "110"},
      {"_POP3", "BINDADDR", K::Address, ""},
      {"_POP3", "TLSPORT", K::Number, "995"},
      {"_POP3", "SLOTS", K::Number, "100"},
      {"_POP3", "PERHOST", K::Number, "10"},
      {"_POP3", "GREETTIMEOUT", K::Number, "30"},
      {"_POP3", "IDLETIMEOUT", K::Number, "600"},
      {"_POP3", "FAILDELAY", K::Number, "2"},
      {"_POP3", "MAXLIST", K::Number, "195"},
      {"_TLS", "CERTFILE", K::File, ""},
      {"_TLS", "KEYFILE", K::File, ""},
      {"_TLS", "PLAINLOGIN", K::Flag, "0"},
      {"_DKIM", "DOMAIN", K::Text, ""},
      {"_DKIM", "SELECTOR", K::Text, ""},
      {"_DKIM", "KEYFILE", K::File, ""},
      {"_DKIM", "SELECTOR2", K::Text, ""},
      {"_DKIM", "KEYFILE2", K::File, ""},
  };
  return table;
}

namespace {

// An empty text is no number, and neither is one with a sign or a blank, such as "-1" or "5 ".
bool AllDigits(const std::string& v) {
  return !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
}

// One item of a network list: "a.b.c.d" or "a.b.c.d/len".
bool IsNetwork(const std::string& item) {
  const std::size_t slash = item.find('/');
  in_addr a{};
  if (inet_pton(AF_INET, item.substr(0, slash).c_str(), &a) != 1) return false;
  if (slash == std::string::npos) return true;
  const std::string len = item.substr(slash + 1);
  return AllDigits(len) && len.size() <= 2 && std::stoi(len) <= 32;
}

// Gives an empty text both for a key that is absent and for one stored empty; a caller that must
// tell them apart has to look at the key list.
std::string ValueOf(const char* section, const char* key) {
  char buf[512];
  IniGetText(section, key, "", buf, (int)sizeof buf);
  return buf;
}

}  // namespace

// Two passes: the first takes the table and judges the values that are set, the second takes the
// file and looks for keys the table does not have.
std::vector<SettingProblem> CheckSettingValues() {
  std::vector<SettingProblem> out;
  for (const KnownSetting& k : KnownSettings()) {
    // An absent key means its default and is skipped. A key that is there with an empty value goes
    // on, and is then reported if it is a Number or a Flag.
    bool present = false;
    for (const std::string& name : GetProfileKeys(k.section, szSysIniFile))
      present = present || strcasecmp(name.c_str(), k.key) == 0;
    if (!present) continue;
    const std::string v = ValueOf(k.section, k.key);
    const std::string quoted = "\"" + v + "\"";
    switch (k.kind) {
      case SettingKind::Number:
        if (!AllDigits(v))
          out.push_back(KeyProblem(k.section, k.key,
                                   quoted + " is no number (the programs read " +
                                       std::to_string(IniGetInt(k.section, k.key, 0)) + ")"));
        break;
      case SettingKind::Flag:
        // The text itself is compared, so "01" and "yes" are reported as well.
        if (v != "0" && v != "1") out.push_back(KeyProblem(k.section, k.key, quoted + " is neither 0 nor 1"));
        break;
      case SettingKind::Networks: {
        std::size_t i = 0;
        while ((i = v.find_first_not_of(" \t,", i)) != std::string::npos) {
          const std::size_t end = v.find_first_of(" \t,", i);
          const std::string item = v.substr(i, end == std::string::npos ? std::string::npos : end - i);
          if (!IsNetwork(item))
            out.push_back(
                KeyProblem(k.section, k.key, "\"" + item + "\" is no IPv4 network or address (passed over)"));
          i = end;
        }
        break;
      }
      case SettingKind::File:
        // The TLS files have a check of their own.
        if (strcasecmp(k.section, "_TLS") != 0 && !v.empty()) {
          const std::string path = NativePath(v.c_str());
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0)
            out.push_back(KeyProblem(k.section, k.key, "cannot read " + path + ": " + std::strerror(errno)));
          else
            ::close(fd);
        }
        break;
      default:
        break;  // ports and addresses have checks of their own
    }
  }
  // Section and key must match in the same row, since names such as PORT and KEYFILE occur in more
  // than one section.
  for (const char* section : kFixedSections) {
    for (const std::string& name : GetProfileKeys(section, szSysIniFile)) {
      bool known = false;
      for (const KnownSetting& k : KnownSettings())
        known = known || (strcasecmp(k.section, section) == 0 && strcasecmp(k.key, name.c_str()) == 0);
      if (!known) out.push_back(KeyProblem(section, name.c_str(), "no program reads this key"));
    }
  }
  return out;
}

// First tries to open both files, so that an unreadable one is named with its reason, then goes
// through their lines.
std::vector<SettingProblem> CheckUsersAndAliases() {
  std::vector<SettingProblem> out;
  const std::string users = NativePath(szSysUserFile), aliases = NativePath(szSysAliasFile);
  for (const auto& file :
       {std::make_pair(NameFile::Users, users), std::make_pair(NameFile::Aliases, aliases)}) {
    DFILE* f = dfopen(NameFilePath(file.first), "r");
    if (!f) {
      out.push_back({file.second, 0, "", "", std::string("cannot be read: ") + std::strerror(errno)});
      continue;
    }
    dfclose(f);
  }
  std::vector<std::string> seen;
  int line = 0;
  for (const std::string& text : ReadNameLines(NameFile::Users)) {
    // Counted before empty lines are skipped, so the number stays that of the line in the file.
    ++line;
    if (text.empty()) continue;
    const std::string id = NameFromText(NameFile::Users, text);
    if (text.size() > 8) {
      std::string what = "\"" + text;
      what += "\" is longer than 8 characters: the user is ";
      what += id;
      out.push_back({users, line, "", "", what});
    }
    // The ids are compared, not the lines as written, so two different texts that give the same id
    // count as doubled. The report stands at the later line; the first one is not named.
    if (FindNameInTable(seen, id) >= 0)
      out.push_back({users, line, "", "", "user " + id + " is listed twice"});
    seen.push_back(id);
  }
  line = 0;
  for (const std::string& text : ReadNameLines(NameFile::Aliases)) {
    ++line;
    if (text.empty()) continue;
    const std::string name = NameFromText(NameFile::Aliases, text);
    char target[79];
    // The target text is not used here; the call just shows whether there is one.
    if (!GetAliasTarget(name.c_str(), target, (int)sizeof target))
      out.push_back({aliases, line, "", "",
                     "alias " + name + " has no target in [_aliases] of " + ConfigFilePath() +
                         ": mail for it is refused"});
  }
  return out;
}
