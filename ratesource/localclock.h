#pragma once
// The local wall clock of the rate source. Reading the local time asks the system
// for its time zone each time (a look at the zone file); at thousands of feed values
// a second that was most of a value's cost. This clock keeps the zone's offset from
// UTC for the current local minute and asks again only once that minute has passed
// (offsets change, and days begin, on whole minutes) or the system clock went back,
// so a reading costs a read of the system clock and an addition.

#include <QDate>
#include <QDateTime>

#include <functional>

#include "automation/value.h"
#include "kv_ostrel_export.h"

namespace kv::ostrel {

class KV_OSTREL_EXPORT LocalClock {
 public:
  // Milliseconds since 1970-01-01 UTC; the system's clock when empty.
  using Source = std::function<qint64()>;
  void setSource(Source source);

  // Now, local time, as a day serial (1899-12-30 = 0, the fraction the time of day),
  // to the millisecond, and its day: one reading of the clock.
  struct Reading {
    kv::Date time;
    QDate day;
  };
  Reading read();
  kv::Date now() { return read().time; }
  QDate today() { return read().day; }
  QDateTime dateTime();

  // Times the offset was asked from the system (tests).
  int refreshes() const { return refreshes_; }

 private:
  // The local time now, in milliseconds since 1970-01-01 local.
  qint64 localMs();
  void refresh(qint64 utcMs);

  Source source_;
  qint64 offsetMs_ = 0;
  qint64 validFrom_ = 0, validUntil_ = 0;  // UTC ms: the offset holds in [from, until)
  int refreshes_ = 0;
};

}  // namespace kv::ostrel
