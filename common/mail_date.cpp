// Mail header dates: the broken-down local time and its offset come from
// the C library where it knows the zone; otherwise the configured zone
// name gives the offset and the clock's UTC time is moved by it, so that
// the time shown and the offset always agree. The short date of lock files
// and mailbox separators is the local time in the C library's form.
#include "common/mail_date.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/files.h"

const char* pszSystemZoneFile = "/etc/localtime";

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Zone {
  const char* name;
  int minutes;
};
constexpr Zone kZones[] = {
    {"UT", 0},     {"UTC", 0},    {"GMT", 0},    {"Z", 0},      {"EST", -300}, {"EDT", -240},
    {"CST", -360}, {"CDT", -300}, {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420},
};

}  // namespace

bool SystemKnowsTimeZone() {
  const char* tz = std::getenv("TZ");
  if (tz && *tz) return true;
  // Every message's date asks: the zone file is looked at once a second.
  static std::mutex lock;
  static const char* lookedAt = nullptr;
  static bool readable = false;
  static FileLook look;
  const std::lock_guard<std::mutex> hold(lock);
  if (lookedAt == pszSystemZoneFile && LookedRecently(look)) return readable;
  lookedAt = pszSystemZoneFile;
  readable = ::access(pszSystemZoneFile, R_OK) == 0;
  look = LookNow();
  return readable;
}

bool ZoneOffsetOf(const char* name, int* minutes) {
  if (!name) return false;
  for (const Zone& z : kZones) {
    if (strcasecmp(name, z.name) == 0) {
      *minutes = z.minutes;
      return true;
    }
  }
  if ((name[0] == '+' || name[0] == '-') && std::strlen(name) == 5) {
    int v = 0;
    for (int i = 1; i < 5; ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
      v = v * 10 + (name[i] - '0');
    }
    const int m = (v / 100) * 60 + v % 100;
    *minutes = name[0] == '-' ? -m : m;
    return true;
  }
  return false;
}

void FormatMailDate(std::time_t when, const char* fallbackZone, char* buf, int n) {
  std::tm t{};
  long offset = 0;  // seconds east of UTC
  if (SystemKnowsTimeZone()) {
    localtime_r(&when, &t);
    offset = t.tm_gmtoff;
  } else {
    int minutes = 0;
    if (!ZoneOffsetOf(fallbackZone, &minutes)) minutes = 0;
    offset = (long)minutes * 60;
    const std::time_t shifted = when + offset;
    gmtime_r(&shifted, &t);
  }
  const long m = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(buf, n, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", kDays[t.tm_wday % 7], t.tm_mday,
                kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec,
                offset < 0 ? '-' : '+', m / 60, m % 60);
}

const char* CtimeText(long t, char* buf) {
  const std::time_t tt = (std::time_t)t;
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) {
    buf[0] = '\0';
    return buf;
  }
  std::snprintf(buf, 32, "%s %s %02d %02d:%02d:%02d %4d", kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12],
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return buf;
}
