// A stand-in for a started program: writes what it was given to the file
// named by WS_PROBE_OUT (under a temporary name, then renamed, so a reader
// sees it whole): its arguments, whether it runs in a session other than
// the starter's (WS_PROBE_SID) and
// whether its standard input is /dev/null. Each item ends with a NUL.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("WS_PROBE_OUT");
  if (!out) return 2;
  std::string data = "argc=" + std::to_string(argc);
  data += '\0';
  for (int i = 1; i < argc; ++i) {
    data += argv[i];
    data += '\0';
  }
  struct stat in, null;
  const bool stdinNull = fstat(0, &in) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
                         in.st_rdev == null.st_rdev;
  const char* starterSid = std::getenv("WS_PROBE_SID");
  const bool newSession = starterSid && getsid(0) != static_cast<pid_t>(std::atol(starterSid));
  data += std::string("session=") + (newSession ? "new" : "starter's");
  data += '\0';
  data += std::string("stdin=") + (stdinNull ? "null" : "other");
  data += '\0';
  const std::string tmp = std::string(out) + ".part";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return 3;
  std::fwrite(data.data(), 1, data.size(), f);
  if (std::fclose(f) != 0) return 4;
  return std::rename(tmp.c_str(), out) == 0 ? 0 : 5;
}
