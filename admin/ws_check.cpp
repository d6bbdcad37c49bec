// ws_check [-C DIR]: checks the suite's settings as the programs read them
// (the configuration file, the mail directory, the user and alias files,
// where the servers listen, the TLS files) and prints the settings in
// effect, section by section. Each problem is one line on standard error
// with the file and line it is in; the exit status is 1 when there was one.
// Run as root on an installation of another user, it checks as that user.
#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "admin/admin_tool.h"
#include "common/base64.h"
#include "common/command_line.h"
#include "common/settings_check.h"
#include "common/startup.h"
#include "common/users.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "tls/tls.h"

namespace {

// Gathers the findings of separate checks into one list of SettingProblem records and writes that
// list last, after the settings and the DKIM records have gone to standard output. The helpers
// keep no state between them: each looks its values up in the configuration file by section and
// key. PrintDkimRecords both prints and reports, so it runs after PrintSettings, and its findings
// join the list before the list is written. The exit status depends on nothing but whether the
// list is empty.
constexpr const char* kProg = "ws_check";

const ProgramUsage kUsage = {
    kProg,
    WS_SUITE_VERSION,
    "usage: ws_check [-C DIR]\n"
    "       ws_check --help | --version\n"
    "Checks WS_ORVEX.INI (in DIR or the current directory first, as the programs\n"
    "find it), the mail directory, the user and alias files and the TLS files;\n"
    "prints each problem with its file and line on standard error and the settings\n"
    "in effect on standard output, with the DNS records of the DKIM keys to publish.\n"
    "Exit status 1 when there is a problem.\n",
};

bool SameName(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// Keeps the suite's own sections out of the last part of PrintSettings, which lists sections
// without a user. "_aliases" is compared by itself, apart from the table.
bool IsFixedSection(const std::string& name) {
  for (const char* s : kFixedSections)
    if (SameName(name, s)) return true;
  return SameName(name, "_aliases");
}

// A missing key and a key with an empty value both give "" here; HasKey tells them apart.
std::string Value(const std::string& section, const std::string& key) {
  char buf[512];
  IniGetText(section.c_str(), key.c_str(), "", buf, (int)sizeof buf);
  return buf;
}

bool HasKey(const std::string& section, const char* key) {
  for (const std::string& k : GetProfileKeys(section.c_str(), szSysIniFile))
    if (SameName(k, key)) return true;
  return false;
}

// The TLS credentials as the servers load them, when both files can be read.
std::vector<SettingProblem> CheckTlsCredentials() {
  std::string cert = Value("_TLS", "CERTFILE"), key = Value("_TLS", "KEYFILE");
  // Neither file named means TLS is not set up, which is no problem.
  if (cert.empty() && key.empty()) return {};
  // With CERTFILE alone, that one file has to hold the key too: it is passed as both arguments of
  // the check below.
  if (key.empty()) key = cert;
  SettingProblem p{ConfigFilePath(), ProfileKeyLine("_TLS", "CERTFILE", szSysIniFile), "_TLS", "CERTFILE",
                   ""};
  // Reached only with a KEYFILE set, as both being empty has returned above. The problem then
  // points at the KEYFILE line instead of the CERTFILE line prepared in p.
  if (cert.empty()) {
    p.key = "KEYFILE";
    p.line = ProfileKeyLine("_TLS", "KEYFILE", szSysIniFile);
    p.what = "a key without a CERTFILE: TLS is not offered";
    return {p};
  }
  std::string why;
  if (tls::CheckServerCredentials(NativePath(cert.c_str()).c_str(), NativePath(key.c_str()).c_str(), &why))
    return {};
  p.what = "TLS is not offered: " + why;
  return {p};
}

void PrintSettings() {
  std::printf("# configuration file %s\n# mail directory %s\n", ConfigFilePath().c_str(),
              NativePath(szMailDir).c_str());
  const char* current = "";
  for (const KnownSetting& k : KnownSettings()) {
    // A heading is printed whenever the section differs from that of the entry before, so the
    // settings of a section must stand together in KnownSettings or its heading would appear
    // twice.
    if (std::string(current) != k.section) {
      std::printf("\n[%s]\n", k.section);
      current = k.section;
    }
    // A key that is present but empty is printed as "KEY=" and not as its default.
    if (HasKey(k.section, k.key))
      std::printf("%s=%s\n", k.key, Value(k.section, k.key).c_str());
    else
      std::printf("%s=%s  ; default\n", k.key, k.def);
  }
  std::printf("\n[_aliases]\n");
  for (const std::string& name : GetProfileKeys("_aliases", szSysIniFile))
    std::printf("%s=%s\n", name.c_str(), Value("_aliases", name).c_str());
  // A user id that stands twice in the user file gets its section printed once.
  std::vector<std::string> shown;
  for (const std::string& id : ReadNameTable(NameFile::Users)) {
    if (FindNameInTable(shown, id) >= 0) continue;
    shown.push_back(id);
    std::printf("\n[%s]  ; user\n", id.c_str());
    for (const std::string& key : GetProfileKeys(id.c_str(), szSysIniFile)) {
      // The stored password never reaches the output; the line after the keys tells only whether
      // there is one.
      if (SameName(key, "PASSWORD")) continue;
      std::printf("%s=%s\n", key.c_str(), Value(id, key).c_str());
    }
    if (UserHasPassword(id.c_str()))
      std::printf("PASSWORD=(set)\n");
    else
      std::printf("; no PASSWORD: POP3 refuses the user\n");
  }
  const std::vector<std::string> users = ReadNameTable(NameFile::Users);
  for (const std::string& section : GetProfileSections(szSysIniFile)) {
    // What is left are sections that belong neither to the suite nor to a listed user. Their
    // PASSWORD values are masked as well.
    if (IsFixedSection(section) || FindNameInTable(users, section) >= 0) continue;
    std::printf("\n[%s]  ; no user of the user file\n", section.c_str());
    for (const std::string& key : GetProfileKeys(section.c_str(), szSysIniFile))
      std::printf("%s=%s\n", key.c_str(), SameName(key, "PASSWORD") ? "(set)" : Value(section, key).c_str());
  }
}

// The DNS TXT record to publish for each DKIM key of [_DKIM]; a key that
// cannot be used is a problem.
std::vector<SettingProblem> PrintDkimRecords() {
  std::vector<SettingProblem> out;
  const std::string domain = Value("_DKIM", "DOMAIN");
  bool first = true;
  // Two keys can be in use at once: SELECTOR with KEYFILE, and SELECTOR2 with KEYFILE2, both for
  // the one DOMAIN.
  for (const char* suffix : {"", "2"}) {
    const std::string selKey = std::string("SELECTOR") + suffix, fileKey = std::string("KEYFILE") + suffix;
    const std::string selector = Value("_DKIM", selKey), file = Value("_DKIM", fileKey);
    // An incomplete pair is passed over without a problem.
    if (domain.empty() || selector.empty() || file.empty()) continue;
    std::string type, key, why;
    if (!tls::DkimPublicKey(NativePath(file.c_str()).c_str(), &type, &key, &why)) {
      // No line is looked up for this problem, so it carries 0. The other key is still tried.
      out.push_back({ConfigFilePath(), 0, "_DKIM", fileKey, "no DKIM signature can be made: " + why});
      continue;
    }
    if (first) std::printf("\n; DKIM: the TXT records to publish in the DNS\n");
    first = false;
    // The key is encoded here because the p= tag of a DKIM record holds base64. The final dot
    // makes the name absolute in a zone file: selector "s1" and domain "example.org" give
    // "s1._domainkey.example.org.".
    std::printf("%s._domainkey.%s. IN TXT \"v=DKIM1; k=%s; p=%s\"\n", selector.c_str(), domain.c_str(),
                type.c_str(), EncodeBase64(key).c_str());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const CommandLineVerdict verdict = AnswerHelpOrVersion(kUsage, args);
  if (verdict != CommandLineVerdict::Go) return ExitStatusOf(verdict);
  // Unknown options are refused before the directory or the user is changed. "-C" passes, since
  // OpenInstallation takes it off together with its DIR.
  if (args.size() >= 2 && args[1] != "-C" && args[1].size() > 1 && args[1][0] == '-')
    return ExitStatusOf(RefuseOption(kUsage, args[1]));
  if (!admin::OpenInstallation(kProg, &args)) return 1;
  // Only the program name may be left. A "-C" without DIR is not taken off, so it ends here too.
  if (args.size() != 1) return ExitStatusOf(RefuseCommandLine(kUsage, "missing or extra arguments"));

  std::vector<SettingProblem> problems = CheckIniLines(true);
  // Kept apart because its outcome decides whether the credentials are loaded at all; a file
  // already reported here is not reported a second time by CheckTlsCredentials.
  const std::vector<SettingProblem> tlsFiles = CheckTlsFiles();
  for (const std::vector<SettingProblem>& more :
       {CheckSettingValues(), CheckMailDirectory(false), CheckUsersAndAliases(), CheckListenSettings("_SMTP"),
        CheckListenSettings("_POP3"), tlsFiles,
        // Files that can be read: whether the servers can use them.
        tlsFiles.empty() ? CheckTlsCredentials() : std::vector<SettingProblem>()})
    problems.insert(problems.end(), more.begin(), more.end());
  PrintSettings();
  const std::vector<SettingProblem> dkim = PrintDkimRecords();
  problems.insert(problems.end(), dkim.begin(), dkim.end());
  // Standard output may be buffered while standard error is not; without the flush the problems
  // could appear in the middle of the settings when both go to one place.
  std::fflush(stdout);
  for (const SettingProblem& p : problems) std::fprintf(stderr, "%s: %s\n", kProg, FormatProblem(p).c_str());
  if (problems.empty()) std::fprintf(stderr, "%s: no problems found\n", kProg);
  return problems.empty() ? 0 : 1;
}
