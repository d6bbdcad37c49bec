// Feeds arbitrary bytes to the delivery agent's parsers. The first byte
// picks one: the command-line options, the routing of a recipient text
// (with a fixed small world of hosts), the processing of a spool entry
// whose header is the input (deliveries answered by a stand-in), or the
// mailbox scan of a file holding the input.
#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "agent/agent_state.h"
#include "agent/agent_window.h"
#include "agent/queue_run.h"
#include "common/startup.h"
#include "formats/mailbox.h"
#include "platform/files.h"
#include "platform/profile.h"

using namespace agent;

namespace {

std::string dir;

class World : public RouteContext {
 public:
  void Settings(Text<80>* gate, int* direct) override {
    *gate = "gw.test";
    *direct = 1;
  }
  bool Resolve(const char* host, std::vector<in_addr>* addrs) override {
    addrs->clear();
    in_addr a{};
    if (std::strcmp(host, "mailhost.test") == 0) {
      inet_pton(AF_INET, "127.0.0.1", &a);
    } else if (std::strcmp(host, "far.test") == 0 || std::strcmp(host, "gw.test") == 0) {
      inet_pton(AF_INET, "127.0.0.2", &a);
    } else {
      return false;
    }
    addrs->push_back(a);
    return true;
  }
  bool LocalAddresses(std::vector<in_addr>* addrs) override { return Resolve("mailhost.test", addrs); }
};

void WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/agent_fuzz_XXXXXX";
  dir = mkdtemp(tmpl);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  if (chdir(dir.c_str()) != 0) return 0;
  SetHeadless(true);
  SetSettingsDir(dir + "/settings");
  const std::string ini = "[_GLOBAL]\r\nMAILDIR=" + dir + "/MAIL\r\n";
  WriteAll(dir + "/WS_ORVEX.INI", (const uint8_t*)ini.data(), ini.size());
  SetMessageBoxDriver([](const char*, const char*, UINT) { return IDOK; });
  nLockPollMicros = 0;
  InitializeMail(0, "OXD");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text((const char*)data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      ParseParams(text.c_str());
      break;
    case 1: {
      World world;
      RouteRecipient(text.c_str(), world);
      break;
    }
    case 2: {
      // Processing deletes the body that a Q line names: every Q line of
      // the input names this one, and lines are kept short enough to be
      // read whole, so that no other file is ever touched.
      const std::string hdr = dir + "/MAIL/SPOOL/QHDR0001.SMT";
      std::string envelope;
      std::size_t pos = 0;
      while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, std::min<std::size_t>(nl - pos, 100));
        if (!line.empty() && line[0] == 'Q') line = "Q" + dir + "/MAIL/SPOOL/DBDY0001.SMT";
        envelope += line + "\n";
        pos = nl + 1;
      }
      WriteAll(hdr, (const uint8_t*)envelope.data(), envelope.size());
      pfnDeliverRecipient = [](const char*, const char*, char* recip) {
        return (int)(std::strlen(recip) % 2);
      };
      ProcessQueueRequest(hdr.c_str());
      FileDelete(hdr.c_str());
      break;
    }
    default: {
      const std::string box = dir + "/box";
      WriteAll(box, data + 1, size - 1);
      if (DFILE* f = dfopen(box.c_str(), "r")) {
        std::vector<long> starts;
        ScanMailbox(f, 0, 200, &starts);
        dfclose(f);
      }
      break;
    }
  }
  return 0;
}
