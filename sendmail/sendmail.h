// ws_sendmail: the system's sendmail(8) and mailq(1). The message on
// standard input is queued as a spool entry by the composer's queueing
// (agent/compose.*) and handed to the delivery agent; "-bp" (mailq) lists
// the queue, "-q" runs it. The command line follows the habits of the
// sendmail programs that cron, mail(1), git send-email and scripts call.
// The parts here are plain functions; sendmail/main.cpp does the rest.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sendmail {

struct Options {
  enum Mode { Deliver, ListQueue, RunQueue };
  Mode mode = Deliver;
  bool fromHeaders = false;  // -t
  bool ignoreDots = false;   // -i, -oi: a lone "." does not end the input
  bool haveSender = false;   // -f or -r given
  std::string sender;        // as given; "" or "<>": the null sender
  std::string fullName;      // -F
  char deliveryMode = 'b';   // -odb (b), -odi (i), -odq (q)
  std::string installDir;    // -C DIR
  std::vector<std::string> recipients;
};

// Parses the arguments after the program's name; `prog` is its name as
// called ("mailq" lists the queue). False with the reason in `error` for
// an option it does not know, one without its value, or a sender, name or
// recipient with a control character.
bool ParseArguments(const std::string& prog, const std::vector<std::string>& args, Options* o,
                    std::string* error);

// True when `text` holds a control character (NUL, CR, LF, DEL, ...): an
// address or name with one would add lines of its own to the envelope of
// the spool entry, or commands to the SMTP conversation it goes into.
bool HasControlCharacter(const std::string& text);

// Whether a settings file in the current directory, of owner `owner` and
// mode `mode`, may choose the installation for the caller of real user id
// `caller`: only one that the caller or root made and others cannot change.
// sendmail is called from any directory (by cron, scripts, mail programs);
// a file another user left there (in /tmp, say) would take the caller's
// mail into an installation that user reads.
bool TrustedSettingsFile(uid_t owner, mode_t mode, uid_t caller);

// The lines of a message as read, without their line ends (LF or CR LF);
// unless `ignoreDots`, a line holding a lone "." ends it.
std::vector<std::string> SplitMessage(const std::string& input, bool ignoreDots);

// The addresses of an address list as a header gives them (RFC 5322:
// display names, quoted strings, comments, groups), bare.
std::vector<std::string> ParseAddressList(const std::string& text);

// What -t and the envelope need from the header block: the recipients of
// To, Cc and Bcc, and which standard fields are present. The header block
// is the leading run of fields and their continuation lines.
struct HeaderInfo {
  std::vector<std::string> recipients;
  bool hasFrom = false, hasDate = false, hasMessageId = false;
  std::size_t headerLines = 0;  // lines of the header block
  bool endsWithEmptyLine = false;
};
HeaderInfo ReadHeader(const std::vector<std::string>& lines);
// The message without its Bcc fields (with their continuation lines).
std::vector<std::string> WithoutBcc(const std::vector<std::string>& lines);

// The recipients without repeats (the first of each stays, in order): an
// address named on the command line and in a header, or twice in the
// header, gets one copy.
std::vector<std::string> WithoutRepeats(const std::vector<std::string>& recipients);

// The envelope sender of an -f value: the address without angle brackets;
// "" for the null sender.
std::string EnvelopeSender(const std::string& value);

// Exit statuses of sysexits.h.
enum Exit {
  EXIT_OK = 0,
  EXIT_USAGE = 64,
  EXIT_DATAERR = 65,
  EXIT_UNAVAILABLE = 69,
  EXIT_SOFTWARE = 70,
  EXIT_OSERR = 71,
  EXIT_CANTCREAT = 73,
  EXIT_IOERR = 74,
  EXIT_TEMPFAIL = 75,
  EXIT_NOPERM = 77,
  EXIT_CONFIG = 78,
};

extern const char kUsage[];

}  // namespace sendmail
