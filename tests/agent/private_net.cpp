/*
 * Tries a user and a network namespace together, which can work without root, then a network
 * namespace alone, and brings up the loopback interface, which starts down. The outcome is
 * remembered, so later calls do not unshare again.
 */
#include "tests/agent/private_net.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool WriteProc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == (ssize_t)text.size();
  ::close(fd);
  return ok;
}

bool LoopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

}  // namespace

bool EnterPrivateNetwork() {
  static int state = 0;  // 0 not tried, 1 inside, -1 refused
  if (state != 0) return state > 0;
  // The ids are read first because after unshare, until the maps are written, they would read as
  // the overflow id.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
    // Without privilege, the kernel accepts a gid_map only after setgroups is denied.
    WriteProc("/proc/self/setgroups", "deny");
    WriteProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  } else if (::unshare(CLONE_NEWNET) != 0) {
    state = -1;
    return false;
  }
  state = LoopbackUp() ? 1 : -1;
  return state > 0;
}
