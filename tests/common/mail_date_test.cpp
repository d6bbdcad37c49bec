// Header dates: the local zone's numeric offset where the system knows the
// zone, the configured zone name where it does not.
#include "common/mail_date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Sets TZ for one test and puts the old value back.
class ZoneEnv {
 public:
  explicit ZoneEnv(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    if (tz)
      setenv("TZ", tz, 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ~ZoneEnv() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    pszSystemZoneFile = "/etc/localtime";
  }

 private:
  std::string saved_;
  bool had_ = false;
};

std::string Format(std::time_t t, const char* fallback) {
  char buf[48];
  FormatMailDate(t, fallback, buf, (int)sizeof buf);
  return buf;
}

// 2026-12-24 09:05:07 UTC, a Thursday; 1994-07-04 12:00:00 UTC, a Monday.
constexpr std::time_t kWinter = 1798103107;
constexpr std::time_t kSummer = 773323200;

TEST(MailDateTest, SystemZoneGivesTimeAndOffsetThatAgree) {
  struct Case {
    const char* tz;
    std::time_t when;
    const char* want;
  };
  const Case cases[] = {
      {"America/New_York", kWinter, "Thu, 24 Dec 2026 04:05:07 -0500"},
      {"America/New_York", kSummer, "Mon, 4 Jul 1994 08:00:00 -0400"},
      {"Asia/Kolkata", kWinter, "Thu, 24 Dec 2026 14:35:07 +0530"},
      {"UTC", kWinter, "Thu, 24 Dec 2026 09:05:07 +0000"},
  };
  for (const Case& c : cases) {
    ZoneEnv zone(c.tz);
    // The configured name does not count where the system knows the zone.
    EXPECT_EQ(Format(c.when, "PST"), c.want) << c.tz;
  }
}

TEST(MailDateTest, ConfiguredZoneWhereTheSystemCannotTell) {
  ZoneEnv zone(nullptr);
  pszSystemZoneFile = "/nonexistent/localtime";
  ASSERT_FALSE(SystemKnowsTimeZone());
  const std::pair<const char*, const char*> cases[] = {
      {"EST", "Thu, 24 Dec 2026 04:05:07 -0500"}, {"pdt", "Thu, 24 Dec 2026 02:05:07 -0700"},
      {"GMT", "Thu, 24 Dec 2026 09:05:07 +0000"}, {"+0100", "Thu, 24 Dec 2026 10:05:07 +0100"},
      {"XYZ", "Thu, 24 Dec 2026 09:05:07 +0000"},  // unknown: UTC
      {"", "Thu, 24 Dec 2026 09:05:07 +0000"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(Format(kWinter, name), want) << name;
}

}  // namespace
