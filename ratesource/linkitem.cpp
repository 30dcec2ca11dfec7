/*
 * Turns a currency and value date into the DDE item that quotes them, and checks the keys of a
 * rate row. tenorFor measures the distance from today, moved back to Friday at a weekend, to the
 * value date in whole years, months, weeks and business days, and maps only exact matches to a
 * tenor; BuildLink puts that tenor after the spot item. In test mode BuildLink ignores the dates
 * and hands out consecutive spreadsheet cell pairs, its row and column kept in the LinkBuilder.
 */
#include "linkitem.h"

#include <cmath>

namespace kv::ostrel {

namespace {

// Number of dates after a and up to and including b that fall on `weekday` (1 Monday
// .. 7 Sunday); negative when b is before a.
qint64 weekStarts(const QDate& a, const QDate& b, int weekday) {
  // A Julian day that falls on the weekday: day 0 is a Monday.
  const qint64 ref = weekday - 1;
  // Floor division counts the weekday's occurrences up to jd, for days before ref as well; the
  // difference counts those in (a, b]: a Friday to the next Monday with weekday 1 gives 1.
  auto upTo = [ref](qint64 jd) { return static_cast<qint64>(std::floor(double(jd - ref) / 7.0)); };
  return upTo(b.toJulianDay()) - upTo(a.toJulianDay());
}

qint64 days(const QDate& a, const QDate& b) { return a.daysTo(b); }

}  // namespace

std::optional<QString> currencyCode(const QString& text) {
  if (text.size() != 3) return std::nullopt;
  for (const QChar c : text)
    if (!((c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))))
      return std::nullopt;
  return text.toUpper();
}

std::optional<QDate> valueDateOf(const kv::Date& date) {
  // NaN fails both comparisons.
  if (!(date.serial >= kv::Date::kMinSerial && date.serial < kv::Date::kMaxSerial + 1e-6)) return std::nullopt;
  const QDate day = date.toQDate();
  if (!day.isValid()) return std::nullopt;
  return day;
}

QDate WeekendToFriday(const QDate& d) {
  if (!d.isValid()) return d;
  const int w = d.dayOfWeek();
  // Saturday (6) moves back 1 day and Sunday (7) moves back 2, both to the Friday.
  return w > 5 ? d.addDays(5 - w) : d;
}

kv::Date WeekendToFriday(kv::Date d) {
  const QDate day = d.toQDate();
  if (!day.isValid()) return d;
  const int w = day.dayOfWeek();
  return w > 5 ? kv::Date::fromSerial(d.serial + (5 - w)) : d;
}

std::optional<QString> LinkBuilder::tenorFor(const QDate& valueDate, const QDate& today) {
  QDate vd = valueDate;
  if (!vd.isValid() || !today.isValid()) return std::nullopt;
  if (vd.dayOfWeek() > 5) return std::nullopt;
  const QDate start = WeekendToFriday(today);

  // Whole years first: when going back y years lands before start, one year fewer is counted and
  // the date stays put.
  qint64 y = vd.year() - start.year();
  if (y < 0) return std::nullopt;
  if (y != 0) {
    const QDate d = vd.addYears(static_cast<int>(-y));
    if (!d.isValid()) return std::nullopt;
    if (days(start, d) < 0) --y;
    else vd = d;
  }
  qint64 m = 12 * (vd.year() - start.year()) + vd.month() - start.month();
  if (m != 0) {
    const QDate d = vd.addMonths(static_cast<int>(-m));
    if (!d.isValid()) return std::nullopt;
    if (days(start, d) < 0) --m;
    else vd = d;
  }
  // Mondays crossed count weeks; moving back whole weeks leaves the remainder in n, and the same
  // weekday as start returns to start with n 0.
  qint64 w = weekStarts(start, vd, 1);
  qint64 n = days(start, vd);
  if (w > 0) {
    if (start.dayOfWeek() < vd.dayOfWeek()) {
      vd = vd.addDays(-7 * w);
      n = days(start, vd);
    } else if (start.dayOfWeek() > vd.dayOfWeek()) {
      --w;
      vd = vd.addDays(-7 * w);
      n = days(start, vd);
    } else {
      vd = start;
      n = 0;
    }
  }
  // One weekend in between leaves n counting business days: today Thursday to the next Monday in
  // the same month gives n 4, then 2, the spot date.
  if (weekStarts(start, vd, 7) == 1) n -= 2;

  if (y == 1 && n == 2 && m == 0 && w == 0) return QStringLiteral("1Y");
  if (y != 0) return std::nullopt;
  if (m > 0) {
    if (m < 12 && w == 0 && n == 2) return QString::number(m) + QLatin1Char('M');
    return std::nullopt;
  }
  if (m < 0) return std::nullopt;
  if (w == 1 && n == 2) return QStringLiteral("SW");
  if (w == 2 && n == 0) return QStringLiteral("2W");
  if (w != 0) return std::nullopt;
  switch (n) {
    case 0: return QStringLiteral("ON");
    case 1: return QStringLiteral("TN");
    case 2: return QString();
    case 3: return QStringLiteral("SN");
    default: return std::nullopt;
  }
}

QString LinkBuilder::BuildLink(const QString& ccy, const QDate& valueDate, const QDate& today) {
  if (excelTestMode_) return NextExcelCell();
  const auto tenor = tenorFor(valueDate, today);
  if (!tenor) return {};
  const QString code = ccy.toUpper();
  const QString spot = code + QStringLiteral("=,[BID,ASK]");
  if (tenor->isEmpty()) return spot;
  return spot + QLatin1Char(';') + code + *tenor + QStringLiteral("=,[BID,ASK]");
}

QString LinkBuilder::NextExcelCell() {
  if (cellColumn_ < 9) {
    ++cellColumn_;
  } else {
    cellColumn_ = 1;
    ++cellRow_;
  }
  // Rows start at 1 on the first call, which also takes the column from 0 to 1.
  if (cellRow_ == 0) cellRow_ = 1;
  return QStringLiteral("R%1C%2:R%1C%3").arg(cellRow_).arg(cellColumn_).arg(cellColumn_ + 1);
}

}  // namespace kv::ostrel
