// Name-service answers kept for a short while. Routing a recipient asks for
// its domain's mail hosts, their addresses and this host's own (the check
// for mail that is this host's after all), and the SMTP client asks for the
// mail host's addresses again a moment later to connect: the first answer
// stands for kAnswerMemoMs, or less when the name server gives it a
// shorter lifetime (an MX record's TTL). A lookup that failed is not kept,
// so a lookup tried again asks again.
//
// A queue run hands the answers it holds to the agents it starts for its
// remote entries (kAnswersVariable in their environment), with the time
// each stops counting: the run looks a destination up once, not each of
// its agents.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/mx_lookup.h"

namespace agent {

constexpr long long kAnswerMemoMs = 5000;
constexpr char kAnswersVariable[] = "WS_OXD_ANSWERS";

// The answer to an MX question.
struct MxAnswer {
  MxResult result = MxResult::NoServer;
  std::vector<MxHost> hosts;
};

template <typename Answer>
class AnswerMemo {
 public:
  // Asks the name service; how long the answer may be kept in
  // milliseconds, 0 when not at all.
  using Lookup = std::function<long long(const char* name, Answer* answer)>;
  using Clock = std::function<long long()>;  // milliseconds of the wall clock
  AnswerMemo(Lookup lookup, Clock clock) : lookup_(std::move(lookup)), clock_(std::move(clock)) {}
  // The answer for `name` (compared without regard to case): a kept one
  // (true), or the name service's (true when it may be kept).
  bool Find(const char* name, Answer* answer);
  // Keeps an answer had elsewhere until `until`.
  void Put(const std::string& name, const Answer& answer, long long until);
  // The answers still kept, with the time each stops counting.
  template <typename F>
  void EachKept(F&& f) {
    const long long now = clock_();
    for (const auto& [name, kept] : kept_)
      if (now < kept.until) f(name, kept.answer, kept.until);
  }
  long long Now() const { return clock_(); }

 private:
  struct Kept {
    long long until;
    Answer answer;
  };
  Lookup lookup_;
  Clock clock_;
  std::map<std::string, Kept> kept_;
};

// How long an answer to an MX question may be kept: the memo's time, less
// when a record's TTL is shorter; 0 for a failed lookup.
long long MxKeepMs(const MxAnswer& answer);

// The addresses of `name` (IPv6 and IPv4, as the name service orders them),
// through the program's memo; false when it has none.
bool HostAddresses(const char* name, std::vector<sockaddr_storage>* addrs);
// The mail hosts of `domain` (LookupMx), through the program's memo.
MxResult DomainMailHosts(const char* domain, std::vector<MxHost>* hosts);

// The program's kept answers as one line of text, and the other way: the
// answers of such a text that still count are kept by this program.
std::string HandOverAnswers();
void TakeHandedAnswers(const std::string& text);

}  // namespace agent
