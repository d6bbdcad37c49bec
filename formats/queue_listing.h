// The queue as a person reads it (the agent's Show Queues, the listener's
// status, mailq): per entry its name, size, age and sender, and per
// recipient still waiting the last reason it failed and when it is tried
// next. The reason is the entry's "F" line that the agent writes after the
// R line of a recipient that failed for now; a reader that knows no "F"
// line keeps it like any other line of unknown type.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "platform/winapi.h"

// The type letter of a failure line: "F<failed at> <next try> <reason>",
// both times as calendar seconds.
constexpr char SPOOL_FAILURE_LETTER = 'F';

// The failure line for a recipient, cut to the longest header value.
std::string FormatFailureLine(std::time_t failedAt, std::time_t nextTry, const std::string& reason);
// The parts of a failure line (with its letter); false when it is none.
bool ParseFailureLine(const std::string& line, std::time_t* failedAt, std::time_t* nextTry,
                      std::string* reason);

struct QueuedRecipient {
  std::string address;       // the R value
  std::time_t failedAt = 0;  // 0: not tried yet (or tried by an older agent)
  std::time_t nextTry = 0;
  std::string reason;
};

struct QueuedEntry {
  std::string name;  // the header's file name, "QHDR1A2B.SMT"
  bool opened = false;
  long size = -1;           // of the body file; -1 when it is missing
  std::time_t arrival = 0;  // when the body was written; 0 when unknown
  std::string sender;
  std::vector<QueuedRecipient> waiting;  // recipients not delivered yet
};

// Reads every entry of the spool without changing any of them.
std::vector<QueuedEntry> ReadQueue();

// The lines of the listing of `entries` at time `now`, a group of lines per
// entry and an empty line after each.
std::vector<std::string> FormatQueue(const std::vector<QueuedEntry>& entries, std::time_t now);
// A span of time as "3d04h", "2h05m", "12m" or "40s".
std::string FormatSpan(long seconds);

// The listing in the log window; the number of entries that could be read.
unsigned LogSpoolQueue(HWND hWnd);
