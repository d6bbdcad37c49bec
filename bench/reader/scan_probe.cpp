// Indexes a mailbox with the reader's scan, headless, for the benchmark:
// the first scan of the whole file, then (after one message is appended)
// the rescan, which reads only the new part. The installation is the
// current directory's (its WS_ORVEX.INI names the mail directory); the
// mailbox is that of user "joe".
//   scan_probe [APPEND_FILE]
// Prints "first_us=... rescan_us=... messages=... maxrss_kb=..."; without
// APPEND_FILE only the first scan runs (rescan_us=0).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "common/logon_dialog.h"
#include "common/startup.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"
#include "platform/winapi.h"
#include "reader/mailbox_index.h"
#include "reader/reader_state.h"

namespace {

long long Micros(const std::chrono::steady_clock::time_point& a,
                 const std::chrono::steady_clock::time_point& b) {
  return (long long)std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: scan_probe [APPEND_FILE]\n");
    return 2;
  }
  SetHeadless(true);
  SetLogCopyRule(LogCopyRule::None);
  hWndMain = CreateWindowModel("PROBE", "probe", DefWindowProc);
  InitializeMail(hWndMain, "OXU");
  szUserID = "joe";
  reader::SetMailboxPath();
  const auto t0 = std::chrono::steady_clock::now();
  reader::ScanMailbox(hWndMain);
  const auto t1 = std::chrono::steady_clock::now();
  const unsigned first = reader::nMsgs;
  auto t2 = t1, t3 = t1;
  if (argc == 2) {
    std::ifstream in(argv[1], std::ios::binary);
    const std::string add((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::FILE* f = std::fopen(NativePath(reader::szMailboxPath).c_str(), "ab");
    if (!f || std::fwrite(add.data(), 1, add.size(), f) != add.size() || std::fclose(f) != 0) return 1;
    t2 = std::chrono::steady_clock::now();
    reader::ScanMailbox(hWndMain);
    t3 = std::chrono::steady_clock::now();
    if (reader::nMsgs != first + 1) return 1;
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("first_us=%lld rescan_us=%lld messages=%u maxrss_kb=%ld\n", Micros(t0, t1), Micros(t2, t3),
              first, ru.ru_maxrss);
  return 0;
}
