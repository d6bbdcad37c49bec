// The system log shared by all programs: one line per entry, naming the
// program and its process id, appended in one write.
#include "common/syslog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/startup.h"
#include "platform/files.h"

void WriteToLog(HWND /*hWnd*/, const char* szMsg, int nLevel) {
  if (nLevel > 3) return;
  // The log is a text file: every line end is CR LF on disk. The whole
  // entry goes out in one append, so lines of programs writing at the same
  // time never mix.
  char head[48];
  std::snprintf(head, sizeof head, "%s-%u (%u) ", szSysIdent.c_str(), (unsigned)nLevel, (unsigned)getpid());
  std::string line = head;
  for (const char* p = szMsg ? szMsg : ""; *p; ++p) {
    if (*p == '\n') line += '\r';
    line += *p;
  }
  line += "\r\n";

  const std::string path = NativePath(szSysLogFile);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ssize_t r;
  do {
    r = ::write(fd, line.data(), line.size());
  } while (r < 0 && errno == EINTR);
  ::close(fd);
}
