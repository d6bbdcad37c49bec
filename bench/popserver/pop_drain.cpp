// A POP3 client for the benchmark: logs on, retrieves and deletes every
// listed message one command at a time (as mail clients do) and quits,
// and logs on again until the mailbox is empty (a server may list only
// part of a large mailbox per session). Prints the elapsed time, the
// messages and bytes received, the sessions and, with --hwm NAME, the peak
// resident memory of the processes named NAME seen before each QUIT.
//
// With --tls every session runs over TLS from its first byte (POP3S); the
// bytes counted are the decrypted ones.
//
//   pop_drain HOST PORT USER PASSWORD [--hwm NAME] [--tls]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {
int sock = -1;
SSL_CTX* ctx = nullptr;
SSL* ssl = nullptr;
std::string buf;
std::size_t pos = 0;
long long received = 0;

void Die(const char* what) {
  std::fprintf(stderr, "pop_drain: %s\n", what);
  std::exit(1);
}

bool Fill() {
  if (pos > 0 && pos == buf.size()) {
    buf.clear();
    pos = 0;
  }
  char tmp[1 << 16];
  const ssize_t n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : ::recv(sock, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  received += n;
  buf.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::string Line() {
  for (;;) {
    const std::size_t e = buf.find("\r\n", pos);
    if (e != std::string::npos) {
      std::string l = buf.substr(pos, e - pos);
      pos = e + 2;
      return l;
    }
    if (pos > 0) {
      buf.erase(0, pos);
      pos = 0;
    }
    if (!Fill()) Die("connection closed");
  }
}

// Skips a multi-line answer up to its line ".": the end mark is CR LF "."
// CR LF, where the first CR LF may be the end of the reply line itself.
void SkipBody() {
  std::size_t from = pos - 2;
  for (;;) {
    const std::size_t e = buf.find("\r\n.\r\n", from);
    if (e != std::string::npos) {
      pos = e + 5;
      return;
    }
    if (buf.size() > 4) buf.erase(0, buf.size() - 4);  // the mark may be split
    from = pos = 0;
    if (!Fill()) Die("connection closed in a message");
  }
}

void Say(const std::string& cmd) {
  const std::string l = cmd + "\r\n";
  const ssize_t n =
      ssl ? SSL_write(ssl, l.data(), static_cast<int>(l.size())) : ::send(sock, l.data(), l.size(), 0);
  if (n != static_cast<ssize_t>(l.size())) Die("send");
}

std::string Ask(const std::string& cmd) {
  Say(cmd);
  std::string r = Line();
  if (r.compare(0, 3, "+OK") != 0) Die(("refused: " + cmd + " -> " + r).c_str());
  return r;
}

long PeakKb(const char* name) {
  long best = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string comm;
    std::ifstream(std::string("/proc/") + e->d_name + "/comm") >> comm;
    if (comm != name) continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string key;
    long kb;
    while (status >> key) {
      if (key == "VmHWM:" && status >> kb) best = std::max(best, kb);
    }
  }
  if (d) ::closedir(d);
  return best;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) Die("usage: pop_drain HOST PORT USER PASSWORD [--hwm NAME] [--tls]");
  const char* hwm = nullptr;
  bool useTls = false;
  for (int i = 5; i < argc; i++) {
    if (std::strcmp(argv[i], "--hwm") == 0 && i + 1 < argc) hwm = argv[++i];
    if (std::strcmp(argv[i], "--tls") == 0) useTls = true;
  }
  if (useTls) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  const auto start = std::chrono::steady_clock::now();
  int total = 0;
  int sessions = 0;
  long peak = 0;
  for (;;) {
    sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    ::inet_pton(AF_INET, argv[1], &sa.sin_addr);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("connect");
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    buf.clear();
    pos = 0;
    if (ctx) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, sock);
      if (SSL_connect(ssl) != 1) Die("TLS handshake");
    }
    if (Line().compare(0, 3, "+OK") != 0) Die("greeting");
    Ask(std::string("USER ") + argv[3]);
    Ask(std::string("PASS ") + argv[4]);
    const std::string stat = Ask("STAT");
    const int n = std::atoi(stat.c_str() + 4);
    for (int i = 1; i <= n; i++) {
      Ask("RETR " + std::to_string(i));
      SkipBody();
      Ask("DELE " + std::to_string(i));
    }
    if (hwm) peak = std::max(peak, PeakKb(hwm));
    Ask("QUIT");
    if (ssl) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    ::close(sock);
    sessions++;
    total += n;
    if (n == 0) break;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("messages %d bytes %lld seconds %.4f peak_kb %ld sessions %d\n", total, received, secs, peak,
              sessions);
  return 0;
}
