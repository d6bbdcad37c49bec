// The report is a multipart/report of three parts: a text for people, the
// machine-readable message/delivery-status (one block for the message,
// one per failed recipient), and the header of the message it is about
// (text/rfc822-headers: the header alone keeps reports small).
#include "agent/bounce.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "agent/agent_state.h"
#include "agent/compose.h"
#include "agent/smtp_client.h"
#include "common/mail_date.h"
#include "common/startup.h"
#include "formats/spool.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"

namespace agent {

namespace {

// Text a report shows: printable US-ASCII on one line.
std::string Printable(const char* s) {
  std::string out;
  for (const char* p = s; *p; ++p) {
    const unsigned char c = (unsigned char)*p;
    out += (c >= ' ' && c < 0x7f) ? (char)c : (c == '\t' ? ' ' : '?');
  }
  return out;
}

// The header lines of the message in `body`, up to its empty line.
std::vector<std::string> HeaderOf(const char* body) {
  std::vector<std::string> lines;
  DFILE* f = dfopen(body, "r");
  // A body that cannot be opened gives no lines; the report is still written, with its third part
  // empty.
  if (!f) return lines;
  char piece[1024];
  std::string line;
  std::size_t total = 0;
  while (dfgets(piece, (int)sizeof piece, f)) {
    line += piece;
    // dfgets returns at most 1023 characters at a time, so pieces are joined until the line end
    // arrives; only whole lines are looked at below.
    if (line.empty() || line.back() != '\n') continue;
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    total += line.size();
    // The line that passes the limit is itself left out, as the check comes before it is stored.
    if (total > 65536) break;  // a header that long is shown in part
    // A line of mail holds at most 998 characters: a longer one goes on in
    // continuation lines, so that the report itself is well-formed.
    constexpr std::size_t kMaxLine = 998;
    const std::string shown = Printable(line.c_str());
    lines.push_back(shown.substr(0, kMaxLine));
    // Each continuation gives one of its 998 places to the leading blank, hence the step of 997. A
    // line of 2500 characters becomes 998, then a blank with 997, then a blank with the last 505.
    for (std::size_t p = kMaxLine; p < shown.size(); p += kMaxLine - 1)
      lines.push_back(" " + shown.substr(p, kMaxLine - 1));
    line.clear();
  }
  dfclose(f);
  return lines;
}

std::string Qualified(const std::string& address) {
  return MailFromPath(("<" + address + ">").c_str(), szLocalHost);
}

// What a report tells: that recipients failed, that a report itself
// failed (to postmaster), or that recipients are still being tried.
enum class ReportKind { Failed, DoubleBounce, Delayed };

// Returns nothing about write errors: they stay with the stream, and QueueReport asks dferror
// before it commits the entry.
void WriteReport(DFILE* f, const std::string& to, ReportKind kind, const char* sender,
                 const std::vector<BouncedRecipient>& failed, std::time_t arrival, std::time_t retryUntil,
                 const char* body, const char* boundary, unsigned number) {
  // One reading of the clock serves both the Date line and every Last-Attempt-Date.
  const std::time_t now = std::time(nullptr);
  char date[48], arrived[48], until[48];
  FormatMailDate(now, szTZ, date, (int)sizeof date);
  FormatMailDate(arrival, szTZ, arrived, (int)sizeof arrived);
  // Formatted for every kind, but printed only in a Delayed report whose retryUntil is above 0.
  FormatMailDate(retryUntil, szTZ, until, (int)sizeof until);
  const char* subject = kind == ReportKind::Delayed        ? "Delayed Mail (still being retried)"
                        : kind == ReportKind::DoubleBounce ? "Undeliverable delivery report"
                                                           : "Undelivered Mail Returned to Sender";
  dfprintf(f, "Date: %s\n", date);
  dfprintf(f, "From: Mail Delivery System <MAILER-DAEMON@%s>\n", szLocalHost.c_str());
  dfprintf(f, "To: %s\n", Qualified(to).c_str());
  dfprintf(f, "Subject: %s\n", subject);
  dfprintf(f, "Message-Id: %s\n", NewMessageId(number).c_str());
  // Tells automatic responders that a program wrote this mail, so that they do not answer it.
  dfputs("Auto-Submitted: auto-replied\n", f);
  dfputs("Mime-Version: 1.0\n", f);
  // The quotes are needed: the boundary holds "=" and "/", which MIME does not allow in an
  // unquoted parameter value.
  dfprintf(f, "Content-Type: multipart/report; report-type=delivery-status;\n\tboundary=\"%s\"\n", boundary);
  dfputs("\nThis is a MIME-encapsulated message.\n\n", f);

  dfprintf(f, "--%s\n", boundary);
  dfputs("Content-Description: Notification\nContent-Type: text/plain; charset=us-ascii\n\n", f);
  dfprintf(f, "This is the mail system at host %s.\n\n", szLocalHost.c_str());
  if (kind == ReportKind::DoubleBounce) {
    dfprintf(f, "A delivery report could not be delivered. It was about a message from\n%s.\n\n",
             Printable(sender).c_str());
  } else if (kind == ReportKind::Delayed) {
    dfputs("Your message could not be delivered to one or more recipients yet.\n", f);
    if (retryUntil > 0) dfprintf(f, "It is still being tried until %s.\n", until);
    dfputs("You need not send it again. Its header is attached below.\n\n", f);
  } else {
    dfputs(
        "I'm sorry to have to inform you that your message could not\n"
        "be delivered to one or more recipients. Its header is attached below.\n\n",
        f);
  }
  for (const BouncedRecipient& b : failed) {
    std::string why;
    if (b.expired) why += "delivery time expired; the last attempt: ";
    why += FailureText(b.failure);
    dfprintf(f, "<%s>: %s\n", Printable(b.address.c_str()).c_str(), why.c_str());
  }
  dfputs("\n", f);

  dfprintf(f, "--%s\n", boundary);
  dfputs("Content-Description: Delivery report\nContent-Type: message/delivery-status\n\n", f);
  dfprintf(f, "Reporting-MTA: dns; %s\n", szLocalHost.c_str());
  dfprintf(f, "Arrival-Date: %s\n", arrived);
  // The line break that opens each block makes the empty line that separates it from the message's
  // fields or from the recipient before.
  for (const BouncedRecipient& b : failed) {
    dfprintf(f, "\nFinal-Recipient: rfc822; %s\n", Printable(Qualified(b.address).c_str()).c_str());
    dfprintf(f, "Action: %s\n", kind == ReportKind::Delayed ? "delayed" : "failed");
    // 4.4.7 is the standard code for an expired delivery time. It replaces the status of a
    // temporary failure only: an expired 4.4.1 is reported as 4.4.7, while a permanent 5.1.1
    // stays.
    dfprintf(f, "Status: %s\n", b.expired && !b.failure.permanent ? "4.4.7" : b.failure.status.c_str());
    if (!b.failure.remoteHost.empty()) {
      dfprintf(f, "Remote-MTA: dns; %s\n", Printable(b.failure.remoteHost).c_str());
      // strchr also finds the terminating zero of "45", so an empty diagnostic passes the first
      // test and needs the second. A text such as "550 no such user" gets the line; one that does
      // not begin with 4 or 5 appears only in the part for people.
      if (std::strchr("45", b.failure.diagnostic[0]) && b.failure.diagnostic[0])
        dfprintf(f, "Diagnostic-Code: smtp; %s\n", Printable(b.failure.diagnostic).c_str());
    }
    dfprintf(f, "Last-Attempt-Date: %s\n", date);
    if (kind == ReportKind::Delayed && retryUntil > 0) dfprintf(f, "Will-Retry-Until: %s\n", until);
  }
  dfputs("\n", f);

  dfprintf(f, "--%s\n", boundary);
  dfputs("Content-Description: Undelivered Message Headers\nContent-Type: text/rfc822-headers\n\n", f);
  for (const std::string& l : HeaderOf(body)) dfprintf(f, "%s\n", l.c_str());
  // The two hyphens after the boundary mark the end of the last part.
  dfprintf(f, "\n--%s--\n", boundary);
}

// Writes and commits the report as a spool entry with the null sender for
// the one recipient `to`; its header path in `hdr`.
bool QueueReport(ReportKind kind, const std::string& to, const char* body, const char* sender,
                 const std::vector<BouncedRecipient>& recips, std::time_t arrival, std::time_t retryUntil,
                 std::string* hdr) {
  const std::time_t now = std::time(nullptr);
  SpoolEntry e;
  if (!OpenSpoolEntry("OXD", (long)now, &e)) {
    DoWindowPrintf(hWndMain, "[E] can't queue the delivery report for %s", to.c_str());
    return false;
  }
  char boundary[64];
  // Entry number, time and host together make the boundary; entry 31 begins it with "=_001F.". A
  // long host name is cut to fit the buffer, which does no harm because every use takes this same
  // string.
  std::snprintf(boundary, sizeof boundary, "=_%04X.%ld/%s", e.number, (long)now, szLocalHost.c_str());
  WriteReport(e.bdyfp, to, kind, sender, recips, arrival, retryUntil, body, boundary, e.number);
  dfprintf(e.hdrfp, "Q%s\n", e.bdyname.c_str());
  // The null sender is what stops reports from circling: if this entry fails in turn, QueueBounce
  // finds an empty address and turns to postmaster instead of answering.
  dfputs("S<>\n", e.hdrfp);
  dfprintf(e.hdrfp, "R<%s>\n", to.c_str());
  *hdr = e.hdrname.c_str();
  // An error in either file gives up both. hdr was already filled above, so each failure from here
  // on clears it again.
  if (dferror(e.bdyfp) || dferror(e.hdrfp)) {
    AbandonSpoolEntry(&e);
    DoWindowPrintf(hWndMain, "[E] can't queue the delivery report for %s", to.c_str());
    hdr->clear();
    return false;
  }
  if (!CommitSpoolEntry(&e)) {
    DoWindowPrintf(hWndMain, "[E] can't queue the delivery report for %s", to.c_str());
    hdr->clear();
    return false;
  }
  const char* what = kind == ReportKind::Delayed        ? "delay warning:"
                     : kind == ReportKind::DoubleBounce ? "double bounce:"
                                                        : "bounce:";
  DoWindowPrintf(hWndMain, "%s report for %u recipient(s) queued to %s as %s", what, (unsigned)recips.size(),
                 to.c_str(), hdr->c_str());
  return true;
}

}  // namespace

// With every field set the result reads like "host mx1 said: 550 no such user (in reply to RCPT TO
// command)"; an empty host or command drops its phrase.
std::string FailureText(const DeliveryFailure& f) {
  std::string why;
  if (!f.remoteHost.empty()) why.append("host ").append(Printable(f.remoteHost)).append(" said: ");
  why += Printable(f.diagnostic);
  if (!f.command.empty()) why.append(" (in reply to ").append(f.command.c_str()).append(" command)");
  return why;
}

std::string PathAddress(const char* path) {
  std::string a = path ? path : "";
  // "<user@host> SIZE=10" gives "user@host" and "<>" gives an empty text. Without "<" the text is
  // taken whole, and without ">" everything after "<" is kept.
  const std::size_t lt = a.find('<');
  if (lt != std::string::npos) {
    a = a.substr(lt + 1);
    a = a.substr(0, a.find('>'));
  }
  return a;
}

bool IsPostmaster(const char* path) {
  const std::string a = PathAddress(path);
  // Only the part before the first "@" counts, so postmaster at any host matches, as does the bare
  // word in any case.
  const std::string local = a.substr(0, a.find('@'));
  return strcasecmp(local.c_str(), "postmaster") == 0;
}

bool QueueBounce(const char* body, const char* sender, const std::vector<BouncedRecipient>& failed,
                 std::time_t arrival, std::string* hdr) {
  hdr->clear();
  // True with an empty hdr means that no report was needed; false means that one could not be
  // queued.
  if (failed.empty()) return true;
  const std::string from = PathAddress(sender);
  const bool doubleBounce = from.empty();
  if (doubleBounce) {
    // A failed report to postmaster has nobody further to go to. One such recipient is enough to
    // drop the report, which ends the chain.
    for (const BouncedRecipient& b : failed) {
      if (IsPostmaster(b.address.c_str())) {
        DoWindowPrintf(hWndMain, "[x] undeliverable report for %s dropped", b.address.c_str());
        return true;
      }
    }
  }
  // The second arrival only fills the retryUntil parameter; neither of these kinds prints it.
  return QueueReport(doubleBounce ? ReportKind::DoubleBounce : ReportKind::Failed,
                     doubleBounce ? "postmaster" : from, body, sender, failed, arrival, arrival, hdr);
}

bool QueueDelayWarning(const char* body, const char* sender, const std::vector<BouncedRecipient>& delayed,
                       std::time_t arrival, std::time_t retryUntil, std::string* hdr) {
  hdr->clear();
  const std::string from = PathAddress(sender);
  // A message with the null sender is itself a report, so its delay is told to nobody, not even
  // postmaster.
  if (delayed.empty() || from.empty()) return true;
  return QueueReport(ReportKind::Delayed, from, body, sender, delayed, arrival, retryUntil, hdr);
}

}  // namespace agent
