#include "localclock.h"

#include <QTime>

namespace kv::ostrel {

namespace {

constexpr qint64 kMsPerDay = 86400000;
constexpr qint64 kMsPerMinute = 60000;
constexpr qint64 kSerialOf1970 = 25569;      // days from 1899-12-30 to 1970-01-01
constexpr qint64 kJulianDayOf1970 = 2440588;

// Division rounding towards minus infinity.
qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

void LocalClock::setSource(Source source) {
  source_ = std::move(source);
  validFrom_ = validUntil_ = 0;
}

qint64 LocalClock::localMs() {
  const qint64 utc = source_ ? source_() : QDateTime::currentMSecsSinceEpoch();
  if (utc < validFrom_ || utc >= validUntil_) refresh(utc);
  return utc + offsetMs_;
}

void LocalClock::refresh(qint64 utcMs) {
  ++refreshes_;
  offsetMs_ = static_cast<qint64>(QDateTime::fromMSecsSinceEpoch(utcMs, Qt::LocalTime).offsetFromUtc()) * 1000;
  // The local minute that holds utcMs, in UTC.
  validFrom_ = floorDiv(utcMs + offsetMs_, kMsPerMinute) * kMsPerMinute - offsetMs_;
  validUntil_ = validFrom_ + kMsPerMinute;
}

LocalClock::Reading LocalClock::read() {
  const qint64 local = localMs();
  const qint64 day = floorDiv(local, kMsPerDay);
  // As kv::Date::fromQDateTime counts: the day, and the time of day as its fraction
  // (a day before 1899-12-30 keeps a positive time of day).
  const double serial = static_cast<double>(day + kSerialOf1970);
  const double fraction = static_cast<double>(local - day * kMsPerDay) / kMsPerDay;
  return {kv::Date::fromSerial(serial >= 0 ? serial + fraction : serial - fraction),
          QDate::fromJulianDay(kJulianDayOf1970 + day)};
}

QDateTime LocalClock::dateTime() {
  const qint64 local = localMs();
  const qint64 day = floorDiv(local, kMsPerDay);
  return QDateTime(QDate::fromJulianDay(kJulianDayOf1970 + day),
                   QTime::fromMSecsSinceStartOfDay(static_cast<int>(local - day * kMsPerDay)));
}

}  // namespace kv::ostrel
