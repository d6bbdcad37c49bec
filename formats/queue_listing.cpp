// The readable queue listing: ReadQueue parses each header as the agent
// writes it (Q, S, R lines, the "F" line of a recipient's last failure and
// the "+delivered" records of a processing cut short) without taking the
// entry's lock or changing a file, so a listing never stands in the way of
// a delivery; FormatQueue lays the result out.
#include "formats/queue_listing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "common/startup.h"
#include "formats/spool.h"
#include "logwindow/logwindow.h"
#include "platform/files.h"

// Line breaks in `reason` become blanks, since a CR or LF would end the header line early and
// leave the rest as a line of its own. Times 100 and 400 with "no\r\nroute" give "F100 400 no
// route". The cut allows one character beyond SPOOL_VALUE_MAX for the type letter.
std::string FormatFailureLine(std::time_t failedAt, std::time_t nextTry, const std::string& reason) {
  char head[48];
  std::snprintf(head, sizeof head, "%c%ld %ld", SPOOL_FAILURE_LETTER, (long)failedAt, (long)nextTry);
  std::string line = head;
  if (!reason.empty()) line += ' ';
  for (const char c : reason) line += (c == '\r' || c == '\n') ? ' ' : c;
  if (line.size() > SPOOL_VALUE_MAX + 1) line.resize(SPOOL_VALUE_MAX + 1);
  return line;
}

// The outputs are written only after both numbers have parsed, so a false return leaves the
// caller's values as they were. "F100 400" is accepted with an empty reason; "F100" is not,
// because a blank must follow the first number.
bool ParseFailureLine(const std::string& line, std::time_t* failedAt, std::time_t* nextTry,
                      std::string* reason) {
  if (line.empty() || line[0] != SPOOL_FAILURE_LETTER) return false;
  const char* p = line.c_str() + 1;
  char* end = nullptr;
  const long at = std::strtol(p, &end, 10);
  if (end == p || *end != ' ') return false;
  p = end + 1;
  const long next = std::strtol(p, &end, 10);
  if (end == p || (*end != ' ' && *end != '\0')) return false;
  *failedAt = (std::time_t)at;
  *nextTry = (std::time_t)next;
  *reason = *end ? end + 1 : "";
  return true;
}

std::vector<QueuedEntry> ReadQueue() {
  std::vector<QueuedEntry> entries;
  for (const SpoolListing& listed : ListSpoolQueue()) {
    QueuedEntry& e = entries.emplace_back();
    const std::size_t slash = listed.path.find_last_of("\\/");
    e.name = slash == std::string::npos ? listed.path : listed.path.substr(slash + 1);
    // The header as the agent reads it: whole lines, and the records that
    // hold (those of a batch whose commit mark is gone do not).
    SpoolHeader header;
    // An entry that fails here stays in the result with `opened` false, so the listing can still
    // show its name.
    e.opened = listed.opened && PeekSpoolHeader(listed.path.c_str(), &header);
    std::vector<QueuedRecipient> recipients;
    bool lastWasR = false;
    for (const std::string& line : header.lines) {
      const bool isR = !line.empty() && line[0] == 'R';
      // Once a Q line has given a size, later Q lines are passed over; while the size is still
      // negative the next one is tried.
      if (line[0] == 'Q' && e.size < 0) {
        const std::string body = line.substr(1);
        e.size = FileSize(body.c_str());
        e.arrival = FileTime(body.c_str());
      } else if (line[0] == 'S') {
        e.sender = line.substr(1);
      } else if (isR) {
        recipients.push_back({line.substr(1), 0, 0, ""});
      } else if (lastWasR) {
        // Only the line directly after an R line can be its failure line. `lastWasR` also
        // guarantees that `recipients` is not empty here. A line of another type fails to parse
        // and leaves `failedAt` at 0.
        QueuedRecipient& r = recipients.back();
        ParseFailureLine(line, &r.failedAt, &r.nextTry, &r.reason);
      }
      lastWasR = isR;
    }
    // `delivered` holds positions among the R lines, counted from 0, so the filter runs only after
    // all of them are collected. With three R lines and 1 in the set, the first and third are
    // still waiting.
    for (unsigned i = 0; i < recipients.size(); ++i)
      if (!header.delivered.count(i)) e.waiting.push_back(std::move(recipients[i]));
  }
  return entries;
}

// Smaller units are cut off, not rounded: 97200 gives "1d03h", 7500 gives "2h05m" and 119 gives
// "1m". A negative span, as when a file time lies ahead of the clock, shows as "0s".
std::string FormatSpan(long seconds) {
  if (seconds < 0) seconds = 0;
  char buf[32];
  if (seconds >= 86400)
    std::snprintf(buf, sizeof buf, "%ldd%02ldh", seconds / 86400, seconds % 86400 / 3600);
  else if (seconds >= 3600)
    std::snprintf(buf, sizeof buf, "%ldh%02ldm", seconds / 3600, seconds % 3600 / 60);
  else if (seconds >= 60)
    std::snprintf(buf, sizeof buf, "%ldm", seconds / 60);
  else
    std::snprintf(buf, sizeof buf, "%lds", seconds);
  return buf;
}

namespace {

std::string ClockTime(std::time_t t) {
  std::tm lt{};
  localtime_r(&t, &lt);
  char buf[32];
  std::strftime(buf, sizeof buf, "%a %b %d %H:%M", &lt);
  return buf;
}

}  // namespace

std::vector<std::string> FormatQueue(const std::vector<QueuedEntry>& entries, std::time_t now) {
  std::vector<std::string> out;
  // Bounds the entry's head line, so a very long sender is cut; the recipient lines are built as
  // strings and keep their full length.
  char line[400];
  for (const QueuedEntry& e : entries) {
    if (!e.opened) {
      std::snprintf(line, sizeof line, "%s  (cannot be read)", e.name.c_str());
      out.emplace_back(line);
      out.emplace_back("");
      continue;
    }
    const std::string size = e.size < 0 ? std::string("body missing") : std::to_string(e.size) + " bytes";
    const std::string age = e.arrival > 0 ? FormatSpan((long)(now - e.arrival)) : std::string("?");
    std::snprintf(line, sizeof line, "%s  %s  age %s  from %s", e.name.c_str(), size.c_str(), age.c_str(),
                  e.sender.empty() ? "?" : e.sender.c_str());
    out.emplace_back(line);
    for (const QueuedRecipient& r : e.waiting) {
      out.push_back("  to " + r.address);
      if (r.failedAt == 0) {
        out.emplace_back("     not tried yet");
        continue;
      }
      out.push_back("     failed " + FormatSpan((long)(now - r.failedAt)) + " ago: " + r.reason);
      // A time that is already due, or equal to `now`, gets no clock time.
      if (r.nextTry > now)
        out.push_back("     next try in " + FormatSpan((long)(r.nextTry - now)) + ", " +
                      ClockTime(r.nextTry));
      else
        out.emplace_back("     next try at the next queue run");
    }
    out.emplace_back("");
  }
  return out;
}

unsigned LogSpoolQueue(HWND hWnd) {
  const std::vector<QueuedEntry> entries = ReadQueue();
  // The text goes through "%s" because addresses and reasons may contain percent signs.
  for (const std::string& line : FormatQueue(entries, std::time(nullptr)))
    DoWindowPrintf(hWnd, "%s", line.c_str());
  unsigned count = 0;
  for (const QueuedEntry& e : entries) count += e.opened ? 1 : 0;
  return count;
}
