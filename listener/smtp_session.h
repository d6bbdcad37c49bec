// The SMTP server session of the listener: what happens on one connection
// from accept to close, the command table, the recipient check and the
// spool entry each message becomes. The socket side is the shared server
// skeleton; the handlers here are plain functions of a slot and a line.
#pragma once

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "common/mx_lookup.h"
#include "formats/spool.h"
#include "platform/text.h"
#include "server/skeleton.h"

namespace listener {

// The listener skeleton this server is built on.
using namespace server;

// States of a conversation (connect_head::flags).
enum SmtpFlags : short {
  SMTP_COMMAND = 0,      // command phase, nothing recorded
  SMTP_DATA = 1,         // data phase: every line goes to the body file
  SMTP_HAVE_SENDER = 2,  // MAIL accepted
  SMTP_HAVE_RCPT = 4,    // a RCPT accepted
  SMTP_READY = 6,        // both: DATA may start
};

// Where a conversation stands in SMTP AUTH: no exchange, or waiting for
// the response to the PLAIN mechanism's empty challenge, for the LOGIN
// mechanism's user name or its password.
enum class AuthStep : unsigned char { None, PlainResponse, LoginUser, LoginPassword };

// One slot. The entry's hdrfp, bdyfp, hdrname and bdyname are those of
// `spool`; its files are open from the moment the entry is created until
// the message is saved or abandoned.
struct connect_info : connect_head {
  SpoolEntry spool;
  bool bWriteFailed = false;     // a record could not be written: the message is not saved
  std::time_t tFresh = 0;        // when the entry's files were last given the time (TouchSpoolEntry)
  unsigned long lDataBytes = 0;  // bytes of the message so far, CR LF counted as two
  // For the Received record: the name the client gave with HELO or EHLO
  // (cleaned), whether it greeted with EHLO, and the recipients accepted
  // for the current message (the first one's path, and how many).
  Text<68> szHeloName;
  bool bEhlo = false;
  unsigned nRcpts = 0;
  Text<INBUF_SIZE> szFirstRcpt;
  // The recipients recorded for the current message (each once).
  std::set<std::string> recorded;
  // The data phase: whether the last line ended in CR LF (only CR LF "."
  // CR LF ends a message), a CR held back at the end of a piece (it may be
  // the first half of the line end), whether the header part is still
  // going on, and the Received lines counted in it.
  bool bAfterCrlf = true;
  bool bPendingCr = false;
  bool bInHeader = true;
  unsigned nHops = 0;
  // Submission: the connection came to SUBMISSIONPORT or SUBMISSIONSPORT.
  // MAIL needs an authenticated user there, who may then send to any host
  // from addresses of their own. The user once AUTH succeeded (empty
  // before), the step of an AUTH exchange, and the LOGIN mechanism's user
  // name between its two steps.
  bool bSubmission = false;
  Text<16> szAuthUser;
  AuthStep authStep = AuthStep::None;
  std::string authName;
};

// The largest message accepted, in bytes (setting _SMTP MAXSIZE; 0: no
// limit). Announced as SIZE in the EHLO reply; a MAIL that declares more,
// or a message that turns out longer, is refused with 552.
extern unsigned long lMaxMessageSize;
// Seconds between two settings of the times of an entry being written, as
// its commands and data arrive (tests shorten it): far less than the hour
// after which a queue run takes an entry for one whose writer ended.
extern long nEntryFreshSeconds;
extern connect_info CONNECTS[MAX_CONNECTS];

// Text a recipient check leaves for the R record (the given text, an alias
// target or a rewritten address); it never shares the input buffer.
using RcptText = Text<INBUF_SIZE>;

extern const char* szSmtpVersion;  // "94.02.07"
// The listener's number in the Received record: the process id, cut to
// five decimal digits.
extern unsigned nWindowNumber;

// Host lookup and program start used by the session (tests replace them).
extern bool (*pfnLookupHost)(const char* name, std::vector<in_addr>* addrs);
// The host lookup of the recipient checks: addresses found are kept for a
// second, so that a burst of messages for the same domains looks each name
// up once rather than twice per recipient.
bool CachedLookupHost(const char* name, std::vector<in_addr>* addrs);
// The mail hosts of a domain that has no address of its own.
extern MxResult (*pfnLookupMx)(const char* domain, std::vector<MxHost>* hosts);
extern unsigned (*pfnStartProgram)(const char* cmdLine, int nCmdShow);

// Limits read from the configuration at start (section _SMTP).
extern unsigned nIdleTimeout;  // IDLETIMEOUT: seconds waiting for a command (300)
extern unsigned nDataTimeout;  // DATATIMEOUT: seconds waiting for data lines (600)
extern unsigned nMaxRcpt;      // MAXRCPT: recipients of one message (1000)
extern unsigned nMaxHops;      // MAXHOPS: Received lines a message may carry (50)
// The submission ports: SUBMISSIONPORT (587, STARTTLS) and SUBMISSIONSPORT
// (465, TLS from the first byte); 0 turns one off. A failed AUTH is
// answered after the POP3 server's delay (_POP3 FAILDELAY, 2 seconds).
extern unsigned short nSubmissionPort;
extern unsigned short nSubmissionsPort;
extern unsigned nAuthFailDelay;
void ReadSmtpLimits();

// AUTH is offered and taken on a submission connection under TLS, or in
// the clear from this machine only: a password never crosses the network
// unprotected.
bool AuthAllowed(const connect_info& c);
// The PLAIN mechanism's response (RFC 4616), decoded: an authorization
// identity (empty, or the user's own), the user name and the password,
// separated by NUL bytes. False when it has another form.
bool SplitPlainResponse(const std::string& decoded, std::string* user, std::string* password);
// True when `path` ("<address>") names an address of local user `user`:
// their MAILADDR, user@thishost (or the bare name), or an alias of this
// host whose target is the user.
bool SenderBelongsTo(const char* user, const char* path);

// Skeleton hooks.
void SmtpAccept(int slot);
void SmtpLine(int slot, char* line);
void SmtpClose(int slot);
unsigned SmtpIdleLimit(int slot);
void SmtpTimeout(int slot);

// The recipient check of RCPT and VRFY. `lpszUser` is the text from the
// "<" to the end of the line. Sends the reply itself; returns 1 when the
// address is accepted (with the R record's text in `out`), 0 when refused.
int VerifyUser(SOCKET skt, const char* lpszUser, RcptText& out);

struct CommitResult;
// The result of a message's commit: the client's 250 (or 451) and the start
// of the agent for the entry; then the client's next lines.
void MessageCommitted(const CommitResult& result);

// Ends every unfinished message (program end): its files are removed.
void AbandonOpenEntries();

}  // namespace listener
