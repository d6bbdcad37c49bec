// A small SMTP client for the listener of this machine: EHLO, MAIL, one
// RCPT per recipient, DATA with the dots doubled, QUIT; blocking, with a
// time limit on every reply.
#include "sendmail/submit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sendmail/sendmail.h"

namespace sendmail {

namespace {

// One blocking TCP conversation carries the whole submission. SubmitToListener checks the address,
// connects, then runs each command through its step lambda, which sends one line and waits for the
// answer before the next may go out. The first failure stops the sequence and leaves its sysexits
// status and the reason in `why`. Connection owns the descriptor and keeps bytes that arrived
// beyond the line last read, so replies must be taken in order.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The socket may take only part of the text, so the loop continues from `at`. MSG_NOSIGNAL turns
  // a peer that has gone into an error return instead of a SIGPIPE that would end the program.
  bool Send(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += (std::size_t)n;
    }
    return true;
  }
  // The code of the next reply (its last line's), 0 when none came; its
  // text in `text`.
  int Reply(std::string* text) {
    text->clear();
    for (;;) {
      std::string line;
      if (!ReadLine(&line)) return 0;
      *text += (text->empty() ? "" : " ") + line;
      if (line.size() < 3) return 0;
      // "250-SIZE" has a dash after its code and is followed by more lines; "250 OK" or a bare
      // "250" ends the reply.
      if (line.size() == 3 || line[3] != '-') return std::atoi(line.substr(0, 3).c_str());
    }
  }

 private:
  bool ReadLine(std::string* line) {
    for (;;) {
      const std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl > 0 && buf_[nl - 1] == '\r' ? nl - 1 : nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      char piece[1024];
      const ssize_t n = recv(fd_, piece, sizeof piece, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(piece, (std::size_t)n);
    }
  }
  int fd_;
  std::string buf_;
};

// The status for a refusal: for now, or for good.
int Refused(int code) {
  // A 451 lets the caller try again later, a 550 does not; an unexpected code outside 400 to 499
  // counts as final too.
  return code >= 400 && code < 500 ? EXIT_TEMPFAIL : EXIT_UNAVAILABLE;
}

}  // namespace

int SubmitToListener(const std::string& addr, int port, const std::string& sender,
                     const std::vector<std::string>& recipients, const std::vector<std::string>& lines,
                     int timeoutSeconds, std::string* why) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
    *why = "no listener address " + addr;
    return EXIT_CONFIG;
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return EXIT_OSERR;
  }
  Connection c(fd);
  const timeval tv{timeoutSeconds, 0};
  // Set before connect, so that on Linux the send limit bounds connecting as well. A recv that
  // runs out of time fails, and Reply then gives 0.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string where = addr + " port " + std::to_string(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    *why = "cannot reach the mail listener at " + where + ": " + std::strerror(errno);
    return EXIT_TEMPFAIL;
  }
  std::string text;
  // Each step: a command (none for the greeting) and the replies it may get.
  const auto step = [&](const std::string& command, int low, int high, const char* shown) -> int {
    if (!command.empty() && !c.Send(command + "\r\n")) {
      *why = "the mail listener at " + where + " closed the connection";
      return EXIT_TEMPFAIL;
    }
    const int code = c.Reply(&text);
    if (code >= low && code <= high) return EXIT_OK;
    *why = code == 0 ? "no reply from the mail listener at " + where
                     : "the mail listener at " + where + " answered " + std::string(shown) + " with: " + text;
    return code == 0 ? EXIT_TEMPFAIL : Refused(code);
  };
  char host[256] = "localhost";
  gethostname(host, sizeof host - 1);
  int status = step("", 220, 299, "the greeting");
  if (status == EXIT_OK) status = step(std::string("EHLO ") + host, 250, 259, "EHLO");
  if (status == EXIT_OK) status = step("MAIL FROM:<" + sender + ">", 250, 259, "MAIL");
  // One refused recipient ends the loop and DATA is never sent, so the listener gets the message
  // for all recipients or for none.
  for (std::size_t i = 0; i < recipients.size() && status == EXIT_OK; ++i)
    status = step("RCPT TO:<" + recipients[i] + ">", 250, 259, ("RCPT for " + recipients[i]).c_str());
  if (status == EXIT_OK) status = step("DATA", 354, 354, "DATA");
  if (status == EXIT_OK) {
    // A line ".x" travels as "..x", so no message line can be taken for the closing dot. That dot
    // gets its line end from step.
    std::string data;
    for (const std::string& l : lines) data += (!l.empty() && l[0] == '.' ? "." : "") + l + "\r\n";
    status = step(data + ".", 250, 259, "the message");
  }
  // The outcome is already settled, so neither a failed send nor the reply matters here.
  c.Send("QUIT\r\n");
  return status;
}

}  // namespace sendmail
