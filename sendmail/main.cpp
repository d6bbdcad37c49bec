// ws_sendmail, installed as /usr/sbin/sendmail and /usr/bin/mailq: queues
// the message on standard input for its recipients and starts the delivery
// agent on it (-odb, the default: without waiting; -odi: waiting for it;
// -odq: the listener's next queue run takes it), lists the queue (-bp,
// mailq) or runs it (-q). The installation is the one of "-C DIR", else the
// one whose WS_ORVEX.INI is in the current directory (when the caller or
// root made it and others cannot change it), else the package's in
// WS_STATE_DIR, else the caller's own (as every program finds it). Run as
// root it acts as the owner of the installation, as the admin tools do. The
// exit status is one of sysexits.h: 0 only once the message is on stable
// storage in the queue.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "admin/admin_tool.h"
#include "agent/agent_state.h"
#include "agent/compose.h"
#include "common/command_line.h"
#include "common/config.h"
#include "common/mail_date.h"
#include "common/startup.h"
#include "common/syslog.h"
#include "formats/queue_listing.h"
#include "platform/files.h"
#include "sendmail/sendmail.h"
#include "sendmail/submit.h"

extern char** environ;

using namespace sendmail;

namespace {

const char kProg[] = "ws_sendmail";

#ifndef WS_STATE_DIR
#define WS_STATE_DIR "/var/lib/ws_orvex"
#endif

int Fail(int status, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kProg, text.c_str());
  return status;
}

// The delivery agent: beside this program (a build, the quick start), in
// the bin directory beside its sbin (the package: /usr/bin/ws_oxd beside
// /usr/sbin/ws_sendmail), else found on PATH.
std::string AgentPath() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "ws_oxd";
  self[n] = '\0';
  std::string dir = self;
  dir.erase(dir.rfind('/') + 1);
  for (const std::string& p : {dir + "ws_oxd", dir + "../bin/ws_oxd"})
    if (access(p.c_str(), X_OK) == 0) return p;
  return "ws_oxd";
}

// Starts the agent with one argument, standard input from /dev/null and,
// unless `keepOutput`, standard output and error there too. Its process id,
// or -1.
pid_t StartAgent(const std::string& arg, bool keepOutput) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!keepOutput) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  const std::string path = AgentPath();
  char* argv[] = {const_cast<char*>("ws_oxd"), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, path.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The agent on the new entry, in a process of its own that the caller does
// not wait for: a second fork leaves it to init, in a session of its own,
// so that neither cron nor a shell pipe waits for the delivery.
void StartAgentDetached(const std::string& hdr) {
  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    setsid();
    _exit(StartAgent(hdr, false) > 0 ? 0 : 1);
  }
  WaitFor(child);
}

bool ReadAll(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out->append(buf, (std::size_t)n);
  }
}

// Changes into the installation's directory when the caller named none and
// the current directory holds no configuration file of its own.
std::vector<std::string> InstallationArgs(const Options& o) {
  std::vector<std::string> args{kProg};
  if (!o.installDir.empty()) {
    args.insert(args.end(), {"-C", o.installDir});
  } else if (access("WS_ORVEX.INI", F_OK) != 0 && access(WS_STATE_DIR "/WS_ORVEX.INI", F_OK) == 0) {
    args.insert(args.end(), {"-C", WS_STATE_DIR});
  }
  return args;
}

int ListQueue() {
  const std::vector<QueuedEntry> entries = ReadQueue();
  if (entries.empty()) {
    std::puts("Mail queue is empty");
    return EXIT_OK;
  }
  for (const std::string& line : FormatQueue(entries, std::time(nullptr))) std::puts(line.c_str());
  long bytes = 0;
  for (const QueuedEntry& e : entries) bytes += e.size > 0 ? e.size : 0;
  std::printf("-- %zu %s, %ld bytes\n", entries.size(), entries.size() == 1 ? "entry" : "entries", bytes);
  return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_IOERR;
}

int RunQueue() {
  std::fflush(stdout);
  const pid_t pid = StartAgent("-qr -x", true);
  if (pid < 0) return Fail(EXIT_UNAVAILABLE, "cannot start " + AgentPath() + ": " + std::strerror(errno));
  return WaitFor(pid) == 0 ? EXIT_OK : EXIT_SOFTWARE;
}

std::string CallerName() {
  const passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : std::to_string((unsigned)getuid());
}

std::string CallerFullName() {
  const passwd* pw = getpwuid(getuid());
  if (!pw || !pw->pw_gecos) return "";
  std::string g = pw->pw_gecos;
  return g.substr(0, g.find(','));
}

// A name as a display name: a quoted string unless it is plain words.
std::string DisplayName(const std::string& name) {
  bool plain = true;
  for (const char c : name)
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr(" !#$%&'*+-/=?^_`{|}~", c));
  if (plain) return name;
  std::string q = "\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// True when the package's installation is there and this caller may not
// read it (the state directory is the servers' and root's only): such a
// caller hands its mail to the listener, and never falls back to an
// installation of its own that nobody else would look at.
bool PackageClosedToCaller(const Options& o) {
  if (!o.installDir.empty() || access("WS_ORVEX.INI", F_OK) == 0) return false;
  struct stat st {};
  return stat(WS_STATE_DIR, &st) == 0 && access(WS_STATE_DIR "/WS_ORVEX.INI", R_OK) != 0 && errno == EACCES;
}

// True when the spool of the installation in use cannot be written by
// this caller (permissions, a read-only file system).
bool SpoolClosedToCaller() {
  return access(NativePath(szSysSpoolDir).c_str(), W_OK) != 0 &&
         (errno == EACCES || errno == EPERM || errno == EROFS);
}

// The listener of the installation, as a client on this machine reaches
// it: its BINDADDR when that is one address, else 127.0.0.1; its PORT.
void ListenerAddress(bool readSettings, std::string* addr, int* port) {
  *addr = "127.0.0.1";
  *port = 25;
  if (!readSettings) return;
  char bind[64];
  IniGetText("_SMTP", "BINDADDR", "", bind, (int)sizeof bind);
  in_addr a{};
  if (inet_pton(AF_INET, bind, &a) == 1 && a.s_addr != INADDR_ANY) *addr = bind;
  *port = (int)IniGetInt("_SMTP", "PORT", 25);
}

int Deliver(const Options& o, bool packageClosed) {
  std::string input;
  if (!ReadAll(0, &input))
    return Fail(EXIT_IOERR, std::string("cannot read the message: ") + std::strerror(errno));
  std::vector<std::string> lines = SplitMessage(input, o.ignoreDots);
  std::vector<std::string> recipients = o.recipients;
  const HeaderInfo head = ReadHeader(lines);
  if (o.fromHeaders) recipients.insert(recipients.end(), head.recipients.begin(), head.recipients.end());
  recipients = WithoutRepeats(recipients);
  if (recipients.empty()) return Fail(EXIT_USAGE, "no recipients given");
  for (const std::string& r : recipients)
    if (HasControlCharacter(r))
      return Fail(EXIT_DATAERR, "the recipient \"" + r + "\" holds a control character");
  lines = WithoutBcc(lines);

  agent::szLocalHost = "localhost";
  char host[80];
  if (gethostname(host, sizeof host) == 0) agent::szLocalHost.assign(host, std::strlen(host));
  const std::string user = CallerName();
  const std::string sender = o.haveSender ? EnvelopeSender(o.sender) : user;

  // The fields every message has, for a caller that left them out.
  std::vector<std::string> added;
  if (!head.hasFrom) {
    std::string addr = sender.empty() ? user : sender;
    if (addr.find('@') == std::string::npos) addr += std::string("@") + agent::szLocalHost.c_str();
    const std::string name = !o.fullName.empty() ? o.fullName : o.haveSender ? "" : CallerFullName();
    added.push_back("From: " + (name.empty() ? addr : DisplayName(name) + " <" + addr + ">"));
  }
  if (!head.hasDate) {
    char date[48];
    FormatMailDate(std::time(nullptr), "UTC", date, (int)sizeof date);
    added.push_back(std::string("Date: ") + date);
  }
  if (!head.hasMessageId)
    added.push_back("Message-Id: " + agent::NewMessageId((unsigned)std::time(nullptr) & 0xFFFF));
  // Text that does not begin with a header field is the body.
  if (!added.empty() && head.headerLines == 0 && !(lines.size() > 0 && lines[0].empty()))
    added.emplace_back("");
  lines.insert(lines.begin(), added.begin(), added.end());

  if (packageClosed || (DirExists(szSysSpoolDir) && SpoolClosedToCaller())) {
    std::string addr, why;
    int port = 25;
    ListenerAddress(!packageClosed, &addr, &port);
    const int status = SubmitToListener(addr, port, sender, recipients, lines, 60, &why);
    if (status != EXIT_OK) Fail(status, why);
    return status;
  }
  if (!DirExists(szSysSpoolDir) && !admin::CreateMailTree(kProg)) return EXIT_CANTCREAT;
  // Every file the entry has stays readable and writable for the group of
  // the installation (the servers' user may be another one of it).
  umask(007);
  std::string hdr, why;
  if (!agent::QueueWholeMessage(sender.c_str(), recipients, lines, &hdr, &why))
    return Fail(EXIT_TEMPFAIL, why);
  szSysIdent = "SND";
  char logline[300];
  std::snprintf(logline, sizeof logline, "queued %s from <%s> by %s for %zu recipients", hdr.c_str(),
                sender.c_str(), user.c_str(), recipients.size());
  WriteToLog(0, logline, 1);

  if (o.deliveryMode == 'i') {
    const pid_t pid = StartAgent(hdr, false);
    if (pid > 0) WaitFor(pid);
  } else if (o.deliveryMode == 'b') {
    StartAgentDetached(hdr);
  }
  return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const ProgramUsage usage = {kProg, WS_SUITE_VERSION, kUsage};
  // "--help" and "--version" as every program of the suite answers them;
  // a refused command line ends with sendmail's EX_USAGE.
  if (AnswerHelpOrVersion(usage, args) == CommandLineVerdict::Done) return EXIT_OK;
  Options o;
  std::string error;
  if (!ParseArguments(argv[0], args, &o, &error)) {
    RefuseCommandLine(usage, error);
    return EXIT_USAGE;
  }
  struct stat ini {};
  if (o.installDir.empty() && stat("WS_ORVEX.INI", &ini) == 0 &&
      !TrustedSettingsFile(ini.st_uid, ini.st_mode, getuid())) {
    // Not the caller's: the installation is found as from a directory
    // without a settings file.
    std::fprintf(
        stderr, "%s: not using WS_ORVEX.INI of the current directory: %s\n", kProg,
        ini.st_uid == getuid() || ini.st_uid == 0 ? "others may change it" : "it belongs to another user");
    if (chdir("/") != 0)
      return Fail(EXIT_OSERR, std::string("cannot change into /: ") + std::strerror(errno));
  }
  const bool packageClosed = PackageClosedToCaller(o);
  if (packageClosed && o.mode != Options::Deliver)
    return Fail(EXIT_NOPERM,
                std::string("the queue in ") + WS_STATE_DIR + " is open to root and its owner only");
  std::vector<std::string> inst = InstallationArgs(o);
  if (!packageClosed && !admin::OpenInstallation(kProg, &inst)) return EXIT_CONFIG;
  switch (o.mode) {
    case Options::ListQueue:
      return ListQueue();
    case Options::RunQueue:
      return RunQueue();
    case Options::Deliver:
      break;
  }
  return Deliver(o, packageClosed);
}
