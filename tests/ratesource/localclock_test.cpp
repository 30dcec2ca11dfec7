// The rate source's local clock: the time and the day it gives agree with the
// system's local time at every instant (day changes, daylight-saving changes of an
// hour and of half an hour, zones with half-hour offsets), while it asks for the time
// zone once a minute.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include <ctime>
#include <vector>

#include "localclock.h"

namespace {

using kv::ostrel::LocalClock;

// Runs the test in a time zone, and puts the process's zone back afterwards.
class InZone {
 public:
  explicit InZone(const char* zone) : had_(qEnvironmentVariableIsSet("TZ")), old_(qgetenv("TZ")) {
    qputenv("TZ", zone);
    tzset();
  }
  ~InZone() {
    if (had_) qputenv("TZ", old_);
    else qunsetenv("TZ");
    tzset();
  }

 private:
  bool had_;
  QByteArray old_;
};

// Instants around the zone's changes of offset in 2026 and around local midnights.
std::vector<qint64> instantsOf(const QByteArray& zone) {
  std::vector<qint64> out;
  const QTimeZone tz(zone);
  QDateTime at(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
  for (int i = 0; i < 2; ++i) {
    const QTimeZone::OffsetData next = tz.nextTransition(at);
    if (!next.atUtc.isValid()) break;
    at = next.atUtc;
    out.push_back(at.toMSecsSinceEpoch());
  }
  // Local midnights of a few days.
  for (int day = 0; day < 3; ++day)
    out.push_back(QDateTime(QDate(2026, 6, 10 + day), QTime(0, 0), tz).toMSecsSinceEpoch());
  std::vector<qint64> all;
  for (qint64 t : out)
    for (qint64 d : {-60001LL, -60000LL, -1001LL, -1LL, 0LL, 1LL, 999LL, 59999LL, 60000LL, 3600000LL})
      all.push_back(t + d);
  return all;
}

TEST(LocalClock, AgreesWithTheSystemsLocalTimeAcrossDaysAndOffsetChanges) {
  for (const char* zone : {"Europe/Berlin", "Australia/Lord_Howe", "Asia/Kolkata", "America/St_Johns", "UTC"}) {
    SCOPED_TRACE(zone);
    const InZone in(zone);
    qint64 now = 0;
    LocalClock clock;
    clock.setSource([&now] { return now; });
    // Forwards, then backwards (the system clock set back).
    std::vector<qint64> instants = instantsOf(zone);
    std::vector<qint64> back(instants.rbegin(), instants.rend());
    instants.insert(instants.end(), back.begin(), back.end());
    for (qint64 t : instants) {
      now = t;
      const QDateTime local = QDateTime::fromMSecsSinceEpoch(t, Qt::LocalTime);
      SCOPED_TRACE(local.toString(Qt::ISODateWithMs).toStdString());
      EXPECT_EQ(clock.now().serial, kv::Date::fromQDateTime(local).serial);
      EXPECT_EQ(clock.today(), local.date());
      EXPECT_EQ(clock.dateTime(), local);
    }
  }
}

TEST(LocalClock, AsksForTheTimeZoneOnceAMinute) {
  const InZone in("Europe/Berlin");
  qint64 now = QDateTime(QDate(2026, 3, 2), QTime(10, 0), Qt::LocalTime).toMSecsSinceEpoch();
  LocalClock clock;
  clock.setSource([&now] { return now; });
  // Three minutes read every 10 ms.
  for (int i = 0; i < 18000; ++i, now += 10) clock.now();
  EXPECT_EQ(clock.refreshes(), 3);
}

}  // namespace
