// Dates of mail headers (Date:, Received:, delivery reports) in the form
// of RFC 5322: "Thu, 24 Dec 2026 09:15:02 -0500", the local time with the
// numeric offset of the local time zone; and the short local date and time
// of lock files and mailbox separator lines.
#pragma once

#include <ctime>

// The system's zone files, looked at to tell whether the system knows its
// zone (tests point it elsewhere).
extern const char* pszSystemZoneFile;

// True when the system can tell its time zone: a TZ variable or the zone
// file is there.
bool SystemKnowsTimeZone();
// The offset in minutes east of UTC of a zone name of RFC 822 ("UT",
// "GMT", "EST", "EDT", "CST", ... "PDT", "Z") or of a numeric "+hhmm" /
// "-hhmm"; false when the name is not one of them.
bool ZoneOffsetOf(const char* name, int* minutes);
// Formats `when`. The zone is the system's; where the system cannot tell
// it, `fallbackZone` (a setting) names it, and an unknown name counts as
// UTC. `n` of 40 is always enough.
void FormatMailDate(std::time_t when, const char* fallbackZone, char* buf, int n);

// The date and time as "%s %s %02d %02d:%02d:%02d %4d" (local time, English
// three-letter weekday and month), without a line end. buf holds >= 32.
const char* CtimeText(long t, char* buf);
