/*
 * Implements the automation Value: a variant over empty, null, boolean, integer, float,
 * fixed-point Currency, serial-day Date, text, object and Array kinds, with its conversions,
 * comparison and arithmetic. Text becomes numbers, Currency and dates through parseNumber,
 * parseCurrency and parseDate. Each scans first in the given locale and then with '.' and ','.
 * Values go back to text through Value::toString, which reads locale date and time patterns from a
 * per-thread memo. Currency, rounding and integer results stay exact by working on 128-bit
 * integers and deciding ties half to even on decimal digits. Add, subtract and multiply pick a
 * result rank from both operands and widen integer results rather than wrap.
 */
#include "automation/value.h"

#include <QHash>
#include <QRegularExpression>
#include <QTime>

#include <charconv>
#include <cfloat>
#include <cmath>
#include <limits>

namespace kv {

namespace {

using i128 = __int128;

// Milliseconds in a day, the unit for turning a day fraction into a time of day and back.
constexpr std::int64_t kMsPerDay = 86400000;
// Serial day 0: a Date's whole part counts days from here, so the day after it is 1 and the day
// before it is -1.
const QDate kEpoch(1899, 12, 30);

// n / d rounded half to even (d != 0).
i128 divRoundHalfEven(i128 n, i128 d) {
  // Flipping both signs leaves the quotient unchanged and lets the tie test below compare against
  // a positive d.
  if (d < 0) {
    n = -n;
    d = -d;
  }
  i128 q = n / d;
  i128 r = n % d;  // same sign as n
  i128 twice = (r < 0 ? -r : r) * 2;
  // Worked: 7/2 gives q=3, r=1, twice=2 equals d and q is odd, so 4; 5/2 stays 2; -7/2 gives q=-3,
  // r=-1, q odd, so it moves away from zero to -4.
  if (twice > d || (twice == d && (q % 2 != 0))) q += (n < 0 ? -1 : 1);
  return q;
}

// Range check before narrowing an i128 result to a 64-bit scaled Currency or LongLong; callers
// raise Overflow when it fails.
bool fitsInt64(i128 v) {
  return v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max();
}

// Rounds d half to even at `digits` decimals, deciding ties on the value's
// 15-significant-digit decimal form (what the user typed, not the binary
// approximation). Returns the result in units of 10^-digits. Caller checks range.
i128 decimalRoundScaled(double d, int digits) {
  // Zero is zero at every scale, so it skips the digit scan.
  if (d == 0.0) return 0;
  char buf[64];
  // Scientific form with 14 fraction digits is 15 significant digits, correctly rounded, so 2.675
  // (binary 2.67499999...) prints as 2.67500000000000e+00 and the tie becomes visible.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, 14);
  *res.ptr = '\0';
  const char* p = buf;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  // Only digits are copied, so the decimal point drops out and mant holds the significant digits
  // in order.
  char mant[16];
  int n = 0;
  for (; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9' && n < 15) mant[n++] = *p;
  // Decimal exponent of the leading digit: for 0.006 it is -3, for 2.675 it is 0.
  int exp = (*p == 'e') ? std::atoi(p + 1) : 0;
  // Worked: 2.675 at 2 decimals has exp 0, so keep = 3; the kept digits are 267 and the fourth
  // digit, 5, decides.
  int keep = exp + 1 + digits;  // digits of the mantissa that stay
  i128 m = 0;
  // When every digit stays, the value is padded with zeros up to the scale; the cap of 38
  // multiplications keeps m inside i128.
  if (keep >= n) {
    for (int i = 0; i < n; ++i) m = m * 10 + (mant[i] - '0');
    for (int i = n; i < keep && i < 38; ++i) m *= 10;
    return neg ? -m : m;
  }
  // keep < 0 means the leading digit lies below the first dropped place, so the value is under a
  // tenth of a unit and rounds to 0. keep == 0 goes on and rounds on the leading digit: 0.006 at 2
  // decimals becomes 1 unit.
  if (keep < 0) return 0;
  for (int i = 0; i < keep; ++i) m = m * 10 + (mant[i] - '0');
  int next = mant[keep] - '0';
  bool restNonZero = false;
  for (int i = keep + 1; i < n; ++i)
    if (mant[i] != '0') restNonZero = true;
  // Half to even: a next digit above 5, or a 5 followed by any nonzero digit, rounds up; a bare 5
  // rounds up only when the last kept digit is odd, so 2.675 gives 268 and 0.125 at 2 decimals
  // gives 12.
  if (next > 5 || (next == 5 && (restNonZero || (m % 2 != 0)))) ++m;
  return neg ? -m : m;
}

// Repeated multiplication, exact for the counts roundHalfEven passes (0 to 15), where every power
// of ten is representable as a double.
double pow10(int n) {
  double r = 1.0;
  for (int i = 0; i < n; ++i) r *= 10.0;
  return r;
}

// ----- number text -----

struct NumberText {
  // Set by a leading '-', a trailing '-' or surrounding parentheses; '+' leaves it false.
  bool negative = false;
  // ASCII digits only, group separators removed; one of them may be empty, but scanNumber never
  // returns both empty.
  QString intDigits, fracDigits;
  // Signed decimal exponent from an 'e' or 'd' part; meaningful only when hasExponent is set.
  int exponent = 0;
  bool hasExponent = false;
};

// Also counts no-break and narrow no-break spaces as blanks, because locales that group digits
// with them need those treated like any space.
bool isSpaceLike(QChar c) { return c.isSpace() || c == QChar(0x00A0) || c == QChar(0x202F); }

// Strips from both ends every character isSpaceLike accepts and returns the middle unchanged.
QString trimAll(const QString& s) {
  qsizetype b = 0, e = s.size();
  while (b < e && isSpaceLike(s[b])) ++b;
  while (e > b && isSpaceLike(s[e - 1])) --e;
  return s.mid(b, e - b);
}

// Splits text into sign, integer digits, fraction digits and exponent under the given decimal and
// group characters, and returns nullopt if anything is left over. Group separators must sit
// between full groups of three: with ',' as group, '1,234,567' scans but '12,34', '1234,567' and
// ',123' do not. A blank group character also accepts any other blank, and an exponent may be
// written with 'd' as well as 'e'.
std::optional<NumberText> scanNumber(const QString& text, QChar decimal, QChar group) {
  QString t = trimAll(text);
  if (t.isEmpty()) return std::nullopt;
  NumberText out;
  // Parentheses mark a negative amount, as in '(12.50)'; the inside is trimmed again so '( 12 )'
  // also scans.
  if (t.startsWith(u'(') && t.endsWith(u')')) {
    out.negative = true;
    t = trimAll(t.mid(1, t.size() - 2));
  } else if (t[0] == u'-' || t[0] == u'+') {
    out.negative = t[0] == u'-';
    t = trimAll(t.mid(1));
  } else if (t.endsWith(u'-')) {  // trailing sign, as some feeds write it
    out.negative = true;
    t = trimAll(t.left(t.size() - 1));
  }
  // A sign or '()' with nothing else has no digits to read.
  if (t.isEmpty()) return std::nullopt;
  const bool groupIsSpace = isSpaceLike(group);
  // The decimal character never counts as a group, even if a locale reports the same character for
  // both.
  auto isGroup = [&](QChar c) { return c != decimal && (c == group || (groupIsSpace && isSpaceLike(c))); };
  qsizetype i = 0;
  const qsizetype n = t.size();
  // groupLen counts the digits since the last separator, so the next separator or the end of the
  // integer part can require exactly 3.
  int groupLen = -1;  // digits since the last group separator; -1 before any
  bool grouped = false;
  while (i < n) {
    QChar c = t[i];
    if (c.isDigit() && c.unicode() < 128) {
      out.intDigits += c;
      if (grouped) ++groupLen;
      ++i;
    } else if (isGroup(c)) {
      // Groups of three: the first group 1-3 digits, every later one exactly 3.
      if (out.intDigits.isEmpty()) return std::nullopt;
      // A separator after an incomplete group fails: '1,23,456' stops here at the second ','.
      if (grouped && groupLen != 3) return std::nullopt;
      // The first group takes at most three digits, so '1234,567' fails.
      if (!grouped && out.intDigits.size() > 3) return std::nullopt;
      grouped = true;
      groupLen = 0;
      ++i;
    } else {
      break;
    }
  }
  // The final group must be complete as well: '1,23' fails here.
  if (grouped && groupLen != 3) return std::nullopt;
  // The fraction takes no separators, so with '.' as decimal '1.234,5' stops at ',' and fails the
  // leftover check below.
  if (i < n && t[i] == decimal) {
    ++i;
    while (i < n && t[i].isDigit() && t[i].unicode() < 128) out.fracDigits += t[i++];
  }
  // A bare decimal point is no number, while '.5' and '5.' both pass.
  if (out.intDigits.isEmpty() && out.fracDigits.isEmpty()) return std::nullopt;
  if (i < n && (t[i] == u'e' || t[i] == u'E' || t[i] == u'd' || t[i] == u'D')) {
    ++i;
    bool eneg = false;
    if (i < n && (t[i] == u'+' || t[i] == u'-')) eneg = t[i++] == u'-';
    QString ed;
    while (i < n && t[i].isDigit() && t[i].unicode() < 128) ed += t[i++];
    // Between 1 and 5 exponent digits are accepted, which also keeps ed.toInt() well inside int.
    if (ed.isEmpty() || ed.size() > 5) return std::nullopt;
    out.exponent = ed.toInt() * (eneg ? -1 : 1);
    out.hasExponent = true;
  }
  // Any trailing text, such as '12abc' or '1.5.2', rejects the whole input.
  if (i != n) return std::nullopt;
  return out;
}

// Rebuilds a C-locale string such as '-0.5e3' from the scanned parts and parses it with
// from_chars. A result out of range gives a signed zero when the written exponent is negative and
// raises Overflow otherwise; any other parse failure gives nullopt.
std::optional<double> toDouble(const NumberText& nt) {
  QString s = (nt.negative ? QStringLiteral("-") : QString()) + (nt.intDigits.isEmpty() ? QStringLiteral("0") : nt.intDigits);
  if (!nt.fracDigits.isEmpty()) s += u'.' + nt.fracDigits;
  if (nt.hasExponent) s += u'e' + QString::number(nt.exponent);
  QByteArray b = s.toLatin1();
  double d = 0;
  auto r = std::from_chars(b.constData(), b.constData() + b.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    if (nt.exponent < 0) return nt.negative ? -0.0 : 0.0;  // too small: underflows to zero
    raise(err::Overflow);
  }
  if (r.ec != std::errc()) return std::nullopt;
  return d;
}

// Reads '&H' hexadecimal and '&O' octal literals, case-insensitive, with an optional trailing '&'.
// Up to 4 hex or 6 octal digits with a value of at most 0xFFFF come back as 16-bit two's
// complement, so '&HFFFF' is -1. Values up to 32 bits come back as 32-bit, so '&HFFFFFFFF' is also
// -1 while '&H10000' is 65536. Wider values raise Overflow, and any other text gives nullopt.
std::optional<std::int64_t> parseRadix(const QString& text) {
  QString t = trimAll(text);
  if (t.size() < 3 || t[0] != u'&') return std::nullopt;
  int base = 0;
  QChar k = t[1].toUpper();
  if (k == u'H') base = 16;
  else if (k == u'O') base = 8;
  else return std::nullopt;
  QString digits = t.mid(2);
  if (digits.endsWith(u'&')) digits.chop(1);  // Long suffix
  bool ok = false;
  quint64 v = digits.toULongLong(&ok, base);
  if (!ok) return std::nullopt;
  // Classic: up to 16 bits read as Integer, up to 32 bits as Long (two's complement).
  if (v <= 0xFFFF && digits.size() <= (base == 16 ? 4 : 6)) return static_cast<std::int16_t>(v);
  if (v <= 0xFFFFFFFFull) return static_cast<std::int32_t>(v);
  raise(err::Overflow);
}

// decimalPoint and groupSeparator are strings; an empty one falls back, and of a longer one only
// the first character is used.
QChar firstChar(const QString& s, QChar fallback) { return s.isEmpty() ? fallback : s[0]; }

// Runs the scanner with the locale's decimal and group characters, then once more with '.' and ','
// when that yields nothing and the locale differs. In a locale with ',' decimal and '.' group,
// '1.500' reads as 1500 on the first pass. '1.5' fails that pass on its one-digit group and then
// reads as 1.5.
template <class F>
auto tryLocales(const QLocale& locale, F&& f) -> decltype(f(QChar(), QChar())) {
  QChar dec = firstChar(locale.decimalPoint(), u'.');
  QChar grp = firstChar(locale.groupSeparator(), u',');
  if (auto r = f(dec, grp)) return r;
  if (dec != u'.' || grp != u',') return f(u'.', u',');
  return std::nullopt;
}

// ----- date text -----

int expandYear(int y, int len) {
  // Two-digit years pivot at 30: 29 becomes 2029 and 30 becomes 1930; a year written with 3 or 4
  // digits stays as written.
  if (len <= 2) return y < 30 ? 2000 + y : 1900 + y;
  return y;
}

// Order of day, month and year in the locale's short date: e.g. "dmy".
QString localeDateOrder(const QLocale& locale) {
  QString f = locale.dateFormat(QLocale::ShortFormat);
  qsizetype d = f.indexOf(u'd'), m = f.indexOf(u'M'), y = f.indexOf(u'y');
  // A pattern missing any of the three fields falls back to month-day-year.
  if (d < 0 || m < 0 || y < 0) return QStringLiteral("mdy");
  QString r;
  // Walking the pattern and emitting a letter at the first position of each field gives 'dmy' for
  // 'dd.MM.yyyy' and 'mdy' for 'M/d/yy'.
  for (qsizetype pos = 0; pos < f.size(); ++pos) {
    if (pos == d) r += u'd';
    else if (pos == m) r += u'm';
    else if (pos == y) r += u'y';
  }
  return r;
}

// Matches a word, ignoring case, against the locale's long and short month names, both formatted
// and standalone and with any trailing period removed, then against US English names. Returns 1 to
// 12, or 0 when nothing matches.
int monthFromName(const QString& w, const QLocale& locale) {
  const QLocale en(QLocale::English, QLocale::UnitedStates);
  for (const QLocale* l : {&locale, &en}) {
    for (int m = 1; m <= 12; ++m) {
      for (auto fmt : {QLocale::LongFormat, QLocale::ShortFormat}) {
        QString a = l->monthName(m, fmt), b = l->standaloneMonthName(m, fmt);
        if (a.endsWith(u'.')) a.chop(1);
        if (b.endsWith(u'.')) b.chop(1);
        if (w.compare(a, Qt::CaseInsensitive) == 0 || w.compare(b, Qt::CaseInsensitive) == 0) return m;
      }
    }
  }
  return 0;
}

// Same lookup for weekday names; a weekday is accepted in date text but adds nothing to the
// result.
bool isDayName(const QString& w, const QLocale& locale) {
  const QLocale en(QLocale::English, QLocale::UnitedStates);
  for (const QLocale* l : {&locale, &en})
    for (int d = 1; d <= 7; ++d)
      for (auto fmt : {QLocale::LongFormat, QLocale::ShortFormat}) {
        QString a = l->dayName(d, fmt);
        if (a.endsWith(u'.')) a.chop(1);
        if (w.compare(a, Qt::CaseInsensitive) == 0) return true;
      }
  return false;
}

}  // namespace

// ===== rounding =====

double roundHalfEven(double x) { return std::nearbyint(x); }

// Infinities and NaN pass through and negative digits raise InvalidProcedureCall. Above 15
// decimals, or once |x|·10^digits reaches 1e17, x is returned unchanged. Otherwise
// decimalRoundScaled decides the tie on the 15-digit text and the units are divided back in long
// double: (2.675, 2) gives 2.68 and (0.125, 2) gives 0.12.
double roundHalfEven(double x, int digits) {
  if (!std::isfinite(x)) return x;
  if (digits < 0) raise(err::InvalidProcedureCall);
  if (digits > 15) return x;
  double scale = pow10(digits);
  if (std::fabs(x) * scale >= 1e17) return x;  // no fraction left at this precision
  i128 m = decimalRoundScaled(x, digits);
  return static_cast<double>(static_cast<long double>(m) / static_cast<long double>(scale));
}

// ===== Currency =====

Currency Currency::fromDouble(double d) {
  // The bound is the 64-bit range divided by the 10^4 scale, so anything whose scaled integer
  // could not fit raises before multiplying.
  if (!std::isfinite(d) || std::fabs(d) >= 922337203685477.58) raise(err::Overflow);
  double y = d * kScale;
  double frac = y - std::floor(y);
  i128 s;
  // Only a scaled fraction within 1e-6 of one half takes the slower decimal path. For example,
  // 1.00005 scales to about 10000.5, and its digits 100005 with an even kept digit round to 10000.
  // Other values round the scaled double to the nearest integer directly.
  if (std::fabs(frac - 0.5) > 1e-6) s = static_cast<i128>(std::nearbyint(y));
  else s = decimalRoundScaled(d, 4);  // a tie or near it: decide on the decimal digits
  if (!fitsInt64(s)) raise(err::Overflow);
  return Currency{static_cast<std::int64_t>(s)};
}

QString Currency::toString() const {
  // An i128 copy lets the 64-bit minimum be negated without overflow.
  i128 v = scaled;
  bool neg = v < 0;
  if (neg) v = -v;
  // Splits into whole units and 0 to 9999 ten-thousandths.
  std::int64_t ip = static_cast<std::int64_t>(v / kScale);
  int fp = static_cast<int>(v % kScale);
  QString s = (neg ? QStringLiteral("-") : QString()) + QString::number(static_cast<qulonglong>(ip));
  // The fraction is padded to four digits and its trailing zeros dropped, with '.' always: scaled
  // 12500 gives '1.25', 10000 gives '1', -5 gives '-0.0005'.
  if (fp) {
    QString f = QStringLiteral("%1").arg(fp, 4, 10, QLatin1Char('0'));
    while (f.endsWith(u'0')) f.chop(1);
    s += u'.' + f;
  }
  return s;
}

// The 64-bit minimum has no positive counterpart, so negating it raises Overflow.
Currency Currency::operator-() const {
  if (scaled == std::numeric_limits<std::int64_t>::min()) raise(err::Overflow);
  return Currency{-scaled};
}

// Adds the scaled integers with a checked builtin, raising Overflow instead of wrapping.
Currency operator+(Currency a, Currency b) {
  std::int64_t r;
  if (__builtin_add_overflow(a.scaled, b.scaled, &r)) raise(err::Overflow);
  return Currency{r};
}

// Same checked scheme as addition, for the difference.
Currency operator-(Currency a, Currency b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a.scaled, b.scaled, &r)) raise(err::Overflow);
  return Currency{r};
}

Currency operator*(Currency a, Currency b) {
  i128 r = divRoundHalfEven(static_cast<i128>(a.scaled) * b.scaled, Currency::kScale);
  if (!fitsInt64(r)) raise(err::Overflow);
  return Currency{static_cast<std::int64_t>(r)};
}

// 0/0 raises Overflow and x/0 DivisionByZero. Otherwise the dividend is pre-scaled so four
// decimals survive: 1 / 3 is 10000·10000 / 30000 = 3333.33, rounded to 3333 (0.3333).
Currency operator/(Currency a, Currency b) {
  if (b.scaled == 0) raise(a.scaled == 0 ? err::Overflow : err::DivisionByZero);
  i128 r = divRoundHalfEven(static_cast<i128>(a.scaled) * Currency::kScale, b.scaled);
  if (!fitsInt64(r)) raise(err::Overflow);
  return Currency{static_cast<std::int64_t>(r)};
}

// ===== Date =====

Date Date::fromQDate(const QDate& d) {
  // An invalid QDate raises TypeMismatch instead of yielding a serial.
  if (!d.isValid()) raise(err::TypeMismatch);
  return Date{static_cast<double>(kEpoch.daysTo(d))};
}

// Converts to local time, then stores day plus fraction of a day. Before the epoch the fraction is
// subtracted, so 06:00 on the day before kEpoch becomes -1.25. day() truncates that to -1 and
// timeMsecs() reads |−0.25| back as 06:00.
Date Date::fromQDateTime(const QDateTime& dt) {
  if (!dt.isValid()) raise(err::TypeMismatch);
  QDateTime local = dt.toLocalTime();
  double day = static_cast<double>(kEpoch.daysTo(local.date()));
  double frac = static_cast<double>(local.time().msecsSinceStartOfDay()) / kMsPerDay;
  return Date{day >= 0 ? day + frac : day - frac};
}

// The current local date at midnight, with no fraction.
Date Date::today() { return fromQDate(QDate::currentDate()); }

// Milliseconds are dropped before converting, so the result carries whole seconds only.
Date Date::now() {
  QDateTime n = QDateTime::currentDateTime();
  QTime t = n.time();
  n.setTime(QTime(t.hour(), t.minute(), t.second()));
  return fromQDateTime(n);
}

// Truncates toward zero, matching the layout where the time fraction carries the day's sign.
std::int32_t Date::day() const { return static_cast<std::int32_t>(std::trunc(serial)); }

// True for any nonzero fraction, even one that rounds to 0 ms in timeMsecs.
bool Date::hasTime() const { return serial != std::trunc(serial); }

// Rounds the absolute fraction to milliseconds. A fraction within half a millisecond of a whole
// day gives 0, and calendarDate moves that case to the next day so the two agree.
std::int32_t Date::timeMsecs() const {
  double frac = std::fabs(serial - std::trunc(serial));
  auto ms = static_cast<std::int64_t>(std::llround(frac * kMsPerDay));
  return static_cast<std::int32_t>(ms >= kMsPerDay ? 0 : ms);
}

// The date half of the split: days from kEpoch, one more when the fraction rounds up to a full
// day.
QDate Date::calendarDate() const {
  double frac = std::fabs(serial - std::trunc(serial));
  auto ms = static_cast<std::int64_t>(std::llround(frac * kMsPerDay));
  // A time that rounds up to midnight belongs to the next calendar day.
  return kEpoch.addDays(day() + (ms >= kMsPerDay ? 1 : 0));
}

QTime Date::timeOfDay() const { return QTime::fromMSecsSinceStartOfDay(timeMsecs()); }

QDate Date::toQDate() const { return calendarDate(); }

// Both halves use the same rounding, so a time that rounds to midnight lands at 00:00 of the
// following date.
QDateTime Date::toQDateTime() const { return QDateTime(calendarDate(), timeOfDay()); }

// ===== Array =====

Array::Array(std::int32_t lower, std::int32_t upper) {
  // upper == lower - 1 is allowed and gives an empty array, as in Array(0, -1).
  if (upper < lower - 1) raise(err::SubscriptOutOfRange);
  lower_ = {lower};
  upper_ = {upper};
  // The count is computed in 64 bits so bounds near the 32-bit limits cannot overflow it.
  cells_.resize(static_cast<std::size_t>(static_cast<std::int64_t>(upper) - lower + 1));
}

// Two dimensions stored column-major, with the first index varying fastest; either dimension may
// be empty, which leaves no cells at all.
Array::Array(std::int32_t lower1, std::int32_t upper1, std::int32_t lower2, std::int32_t upper2) {
  if (upper1 < lower1 - 1 || upper2 < lower2 - 1) raise(err::SubscriptOutOfRange);
  lower_ = {lower1, lower2};
  upper_ = {upper1, upper2};
  std::int64_t n1 = static_cast<std::int64_t>(upper1) - lower1 + 1;
  std::int64_t n2 = static_cast<std::int64_t>(upper2) - lower2 + 1;
  cells_.resize(static_cast<std::size_t>(n1 * n2));
}

// Dimensions number from 1; 0 or anything past dims() raises SubscriptOutOfRange.
std::int32_t Array::lbound(int dim) const {
  if (dim < 1 || dim > dims()) raise(err::SubscriptOutOfRange);
  return lower_[dim - 1];
}

std::int32_t Array::ubound(int dim) const {
  if (dim < 1 || dim > dims()) raise(err::SubscriptOutOfRange);
  return upper_[dim - 1];
}

// Checks rank as well as bounds, so one subscript on a 2-D array raises SubscriptOutOfRange; with
// bounds 1..5, index 3 gives cell 2.
std::size_t Array::offset(std::int32_t i) const {
  if (dims() != 1 || i < lower_[0] || i > upper_[0]) raise(err::SubscriptOutOfRange);
  return static_cast<std::size_t>(static_cast<std::int64_t>(i) - lower_[0]);
}

// Column-major: for rows 1..3 and columns 1..2, (2, 2) gives (2-1) + (2-1)·3 = 4.
std::size_t Array::offset(std::int32_t i, std::int32_t j) const {
  if (dims() != 2 || i < lower_[0] || i > upper_[0] || j < lower_[1] || j > upper_[1])
    raise(err::SubscriptOutOfRange);
  std::int64_t n1 = static_cast<std::int64_t>(upper_[0]) - lower_[0] + 1;
  return static_cast<std::size_t>((static_cast<std::int64_t>(i) - lower_[0]) +
                                  (static_cast<std::int64_t>(j) - lower_[1]) * n1);
}

// Every element access goes through offset, so an out-of-range index raises instead of indexing
// cells_.
const Value& Array::at(std::int32_t i) const { return cells_[offset(i)]; }
Value& Array::at(std::int32_t i) { return cells_[offset(i)]; }
const Value& Array::at(std::int32_t i, std::int32_t j) const { return cells_[offset(i, j)]; }
Value& Array::at(std::int32_t i, std::int32_t j) { return cells_[offset(i, j)]; }

// Changes only the upper bound of the last dimension and keeps the existing cells in place.
// Growing appends default (Empty) Values and shrinking drops trailing cells: a 3×2 array grown to
// 3 columns keeps its six cells and gains three. Bounds below lower - 1 and arrays with no
// dimensions raise SubscriptOutOfRange.
void Array::redimPreserve(std::int32_t newUpperLast) {
  if (dims() == 0) raise(err::SubscriptOutOfRange);
  std::int32_t lowerLast = lower_.back();
  if (newUpperLast < lowerLast - 1) raise(err::SubscriptOutOfRange);
  std::int64_t inner = 1;
  if (dims() == 2) inner = static_cast<std::int64_t>(upper_[0]) - lower_[0] + 1;
  // Column-major: the last dimension is the slowest, so its cells stay in place.
  cells_.resize(static_cast<std::size_t>(inner * (static_cast<std::int64_t>(newUpperLast) - lowerLast + 1)));
  upper_.back() = newUpperLast;
}

// Equal only with identical bounds and cell-by-cell sameAs, which compares kinds too, so an
// Integer 1 cell and a Long 1 cell differ.
bool operator==(const Array& a, const Array& b) {
  if (a.lower_ != b.lower_ || a.upper_ != b.upper_ || a.cells_.size() != b.cells_.size()) return false;
  for (std::size_t i = 0; i < a.cells_.size(); ++i)
    if (!a.cells_[i].sameAs(b.cells_[i])) return false;
  return true;
}

// ===== text parsing =====

namespace {
// The locale's currency symbol may stand before or after the number ("$1.50", "1,50 €").
QString withoutCurrencySymbol(const QString& text, const QLocale& locale) {
  const QString sym = locale.currencySymbol();
  // Text without the symbol comes back untrimmed; scanNumber trims it later.
  if (sym.isEmpty() || !text.contains(sym)) return text;
  QString t = trimAll(text);
  if (t.startsWith(sym)) return t.mid(sym.size());
  if (t.endsWith(sym)) return t.left(t.size() - sym.size());
  // A sign or opening parenthesis before the symbol stays in front: '-$1.50' becomes '-1.50' and
  // '($1.50)' becomes '(1.50)'.
  for (const QString& sign : {QStringLiteral("-"), QStringLiteral("+"), QStringLiteral("(")})
    if (t.startsWith(sign + sym)) return sign + t.mid(sign.size() + sym.size());
  // A symbol anywhere else is left in place, so the scan then fails on it.
  return text;
}
}  // namespace

std::optional<double> parseNumber(const QString& input, const QLocale& locale) {
  if (auto r = parseRadix(input)) return static_cast<double>(*r);
  const QString text = withoutCurrencySymbol(input, locale);
  return tryLocales(locale, [&](QChar dec, QChar grp) -> std::optional<double> {
    auto nt = scanNumber(text, dec, grp);
    if (!nt) return std::nullopt;
    return toDouble(*nt);
  });
}

// Uses a default-constructed QLocale.
std::optional<double> parseNumber(const QString& text) { return parseNumber(text, QLocale()); }

// Builds the ten-thousandths straight from the scanned digits, so '0.1' is exact and never passes
// through a double; only exponent forms use Currency::fromDouble.
std::optional<Currency> parseCurrency(const QString& input, const QLocale& locale) {
  // Radix values are scaled like integers: '&HFFFF' gives -1, stored as -10000.
  if (auto r = parseRadix(input)) return Currency{*r * Currency::kScale};
  const QString text = withoutCurrencySymbol(input, locale);
  auto nt = tryLocales(locale, [&](QChar dec, QChar grp) { return scanNumber(text, dec, grp); });
  if (!nt) return std::nullopt;
  if (nt->hasExponent) {
    auto d = toDouble(*nt);
    if (!d) return std::nullopt;
    return Currency::fromDouble(*d);
  }
  QString ip = nt->intDigits;
  while (ip.size() > 1 && ip.startsWith(u'0')) ip.remove(0, 1);
  // The largest Currency has 15 integer digits, so 17 or more raise here and keep the i128 loop
  // small; 16-digit values fail the fitsInt64 check below.
  if (ip.size() > 16) raise(err::Overflow);
  i128 v = 0;
  for (QChar c : ip) v = v * 10 + (c.unicode() - '0');
  QString fp = nt->fracDigits;
  // Exactly four fraction digits are always appended, padding with zeros: '12.5' gives 125000.
  for (int k = 0; k < 4; ++k) v = v * 10 + (k < fp.size() ? fp[k].unicode() - '0' : 0);
  // Extra fraction digits round half to even on the fifth: '0.00005' stays 0 and '0.00015' becomes
  // 2 (0.0002).
  if (fp.size() > 4) {
    int next = fp[4].unicode() - '0';
    bool rest = false;
    for (qsizetype k = 5; k < fp.size(); ++k)
      if (fp[k] != u'0') rest = true;
    if (next > 5 || (next == 5 && (rest || v % 2 != 0))) ++v;
  }
  // Applying the sign after rounding keeps the rounding symmetric about zero.
  if (nt->negative) v = -v;
  if (!fitsInt64(v)) raise(err::Overflow);
  return Currency{static_cast<std::int64_t>(v)};
}

// Reads a date, a time or both from free text. The time is cut out first by pattern, then the rest
// is split into numbers and month or weekday names, whose count and the locale's day-month-year
// order decide the fields. A time alone gives serial 0 plus its fraction and a date alone has no
// fraction. Invalid dates, out-of-range fields, unknown words and stray symbols give nullopt.
std::optional<Date> parseDate(const QString& input, const QLocale& locale) {
  QString t = trimAll(input);
  if (t.isEmpty()) return std::nullopt;
  // ISO "T" between date and time.
  static const QRegularExpression isoT(QStringLiteral("^(\\d{4}-\\d{1,2}-\\d{1,2})T"));
  // Turning the 'T' into a blank leaves no stray letter for the word scan below, which would
  // reject it as neither a month nor a weekday.
  t.replace(isoT, QStringLiteral("\\1 "));

  // The time part.
  int hh = -1, mi = 0, ss = 0, ms = 0;
  static const QRegularExpression timeRe(QStringLiteral(
      "(\\d{1,2})\\s*:\\s*(\\d{1,2})(?:\\s*:\\s*(\\d{1,2})(?:[.,](\\d{1,3})\\d*)?)?(?:\\s*([AaPp])\\.?[Mm]?\\.?)?(?=$|\\s)"));
  auto m = timeRe.match(t);
  bool hasAmPm = false, pm = false;
  if (m.hasMatch()) {
    hh = m.captured(1).toInt();
    mi = m.captured(2).toInt();
    ss = m.captured(3).isEmpty() ? 0 : m.captured(3).toInt();
    // Fraction digits are right-padded to milliseconds: '.5' gives 500 and '.05' gives 50.
    if (!m.captured(4).isEmpty()) ms = m.captured(4).leftJustified(3, u'0').toInt();
    if (!m.captured(5).isEmpty()) {
      hasAmPm = true;
      pm = m.captured(5).toUpper() == QStringLiteral("P");
    }
    // Cutting the time out leaves only the date part for the field scan.
    t.remove(m.capturedStart(), m.capturedLength());
  }
  // Locale AM/PM words not caught above.
  for (const QString& w : {locale.amText(), locale.pmText()}) {
    // Looked for only once a time was found and no A/P marker was read from the pattern.
    if (w.isEmpty() || hh < 0 || hasAmPm) continue;
    qsizetype p = t.indexOf(w, 0, Qt::CaseInsensitive);
    if (p >= 0) {
      hasAmPm = true;
      pm = (w == locale.pmText());
      t.remove(p, w.size());
    }
  }
  if (hh >= 0) {
    if (hasAmPm) {
      // With a marker, hours must be 1 to 12: 12 AM becomes 0 and 12 PM stays 12, so '12:15 am' is
      // 00:15 and '1:00 pm' is 13:00.
      if (hh < 1 || hh > 12) return std::nullopt;
      if (hh == 12) hh = 0;
      if (pm) hh += 12;
    }
    // Checked after the AM/PM shift; '24:00' and '10:60' fail here.
    if (hh > 23 || mi > 59 || ss > 59) return std::nullopt;
  }

  // The date part: numbers and words.
  struct Num {
    int value;
    int len;
  };
  // Each digit run keeps its length, because length decides whether it can be a year: three or
  // four digits always count as one.
  std::vector<Num> nums;
  int month = 0;
  qsizetype i = 0;
  const qsizetype n = t.size();
  QString seps;
  while (i < n) {
    QChar c = t[i];
    if (c.isDigit()) {
      qsizetype b = i;
      while (i < n && t[i].isDigit()) ++i;
      // A run of five or more digits cannot be any field.
      if (i - b > 4) return std::nullopt;
      nums.push_back({t.mid(b, i - b).toInt(), static_cast<int>(i - b)});
    } else if (c.isLetter()) {
      qsizetype b = i;
      while (i < n && (t[i].isLetter() || t[i] == u'.')) ++i;
      QString w = t.mid(b, i - b);
      while (w.endsWith(u'.')) w.chop(1);
      if (int mo = monthFromName(w, locale)) {
        // A second month name makes the text ambiguous.
        if (month) return std::nullopt;
        month = mo;
      } else if (!isDayName(w, locale)) {
        return std::nullopt;
      }
    } else if (isSpaceLike(c) || c == u'/' || c == u'-' || c == u'.' || c == u',') {
      ++i;
    } else {
      return std::nullopt;
    }
  }

  double serial = 0;
  if (!nums.empty() || month) {
    int y = 0, mo = 0, d = 0;
    // Fields the text leaves out take the current year.
    const int currentYear = QDate::currentDate().year();
    if (month) {
      mo = month;
      if (nums.size() == 2) {
        // The number with four digits or above 31 is the year.
        int yi = (nums[0].len >= 3 || nums[0].value > 31) ? 0 : 1;
        y = expandYear(nums[yi].value, nums[yi].len);
        d = nums[1 - yi].value;
      } else if (nums.size() == 1) {
        // A single number with a month name is a year with day 1 when long or above 31, otherwise
        // a day in the current year.
        if (nums[0].len >= 3 || nums[0].value > 31) {
          y = expandYear(nums[0].value, nums[0].len);
          d = 1;
        } else {
          y = currentYear;
          d = nums[0].value;
        }
      } else {
        return std::nullopt;
      }
    } else if (nums.size() == 3) {
      QString order = localeDateOrder(locale);
      // A first number of three or more digits forces year-month-day whatever the locale, so ISO
      // text reads correctly in a day-first locale.
      if (nums[0].len >= 3) order = QStringLiteral("ymd");
      else if (nums[2].len < 3 && order == QStringLiteral("ymd") && nums[0].value > 31) order = QStringLiteral("ymd");
      Num dn{}, mn{}, yn{};
      for (int k = 0; k < 3; ++k) {
        if (order[k] == u'd') dn = nums[k];
        else if (order[k] == u'm') mn = nums[k];
        else yn = nums[k];
      }
      // In a month-first locale '13/5/21' first gives month 13 and day 5; the swap below turns it
      // into day 13 of month 5.
      d = dn.value;
      mo = mn.value;
      y = expandYear(yn.value, yn.len);
      if (mo > 12 && d <= 12) std::swap(mo, d);  // classic leniency: swap an impossible month
    } else if (nums.size() == 2) {
      QString order = localeDateOrder(locale);
      // Two numbers where one has 3+ digits or exceeds 31 are month and year with day 1, as in
      // '3/2021' or '2021-3'; otherwise they are day and month in the current year.
      if (nums[0].len >= 3 || nums[1].len >= 3 || nums[0].value > 31 || nums[1].value > 31) {
        // month and year
        int yi = (nums[0].len >= 3 || nums[0].value > 31) ? 0 : 1;
        y = expandYear(nums[yi].value, nums[yi].len);
        mo = nums[1 - yi].value;
        d = 1;
      } else {
        // dayFirst follows the locale: 'dmy' reads '4/5' as day 4 of month 5, 'mdy' as day 5 of
        // month 4.
        bool dayFirst = order.indexOf(u'd') < order.indexOf(u'm');
        d = dayFirst ? nums[0].value : nums[1].value;
        mo = dayFirst ? nums[1].value : nums[0].value;
        if (mo > 12 && d <= 12) std::swap(mo, d);
        y = currentYear;
      }
    } else {
      return std::nullopt;
    }
    QDate qd(y, mo, d);
    // Years below 100 can only come from three-digit input such as '099', which expandYear leaves
    // unchanged; they and years past 9999 are refused.
    if (!qd.isValid() || y < 100 || y > 9999) return std::nullopt;
    serial = static_cast<double>(kEpoch.daysTo(qd));
  } else if (hh < 0) {
    return std::nullopt;
  }
  if (hh >= 0) {
    double frac = static_cast<double>(((hh * 60 + mi) * 60 + ss) * 1000 + ms) / kMsPerDay;
    // The time fraction follows the day's sign, as in Date::fromQDateTime, so day() and
    // timeMsecs() read it back.
    serial = serial >= 0 ? serial + frac : serial - frac;
  }
  return Date{serial};
}

std::optional<Date> parseDate(const QString& text) { return parseDate(text, QLocale()); }

namespace {

// Per-thread memo of the two locale patterns, which every date-to-text conversion needs.
struct LocalePatterns {
  QString shortDate, longTime;
};

// Keeps a per-thread memo, keyed by locale name and language, of two patterns: the short-date
// pattern widened to four-digit years and the long-time pattern without its time-zone part. The
// memo is cleared outright once it holds 64 locales. Callers copy a field at once, since a later
// insert or clear may move or drop the entry the reference points to.
const LocalePatterns& patternsOf(const QLocale& locale) {
  thread_local QHash<QString, LocalePatterns> memo;
  const QString key = locale.name() + QChar(0x1F) + QString::number(static_cast<int>(locale.language()));
  auto it = memo.constFind(key);
  if (it != memo.constEnd()) return it.value();
  LocalePatterns p;
  p.shortDate = locale.dateFormat(QLocale::ShortFormat);
  // 'dd/MM/yy' becomes 'dd/MM/yyyy', so general dates show four-digit years; a pattern that
  // already has 'yyyy' is left as it is.
  if (!p.shortDate.contains(QStringLiteral("yyyy")) && p.shortDate.contains(QStringLiteral("yy")))
    p.shortDate.replace(QStringLiteral("yy"), QStringLiteral("yyyy"));
  p.longTime = locale.timeFormat(QLocale::LongFormat);
  // Drop the time-zone part ("t", "tt", ...) and the blanks around it.
  static const QRegularExpression tz(QStringLiteral("\\s*\\(?t+\\)?\\s*"));
  // 'h:mm:ss t' becomes 'h:mm:ss'; replacing with a blank keeps a zone in the middle from joining
  // its neighbours, and trimmed() removes one at either end.
  p.longTime.replace(tz, QStringLiteral(" "));
  p.longTime = p.longTime.trimmed();
  // Clearing instead of evicting keeps the memo bounded without tracking use.
  if (memo.size() >= 64) memo.clear();
  return memo.insert(key, p).value();
}

}  // namespace

QString shortDatePattern(const QLocale& locale) { return patternsOf(locale).shortDate; }

QString longTimePattern(const QLocale& locale) { return patternsOf(locale).longTime; }

// ===== Value =====

namespace {

// Must match the order of the alternatives in Value's variant, since data_.index() is compared
// against these values everywhere below.
enum Kind { kEmpty, kNull, kBool, kByte, kInt16, kInt32, kInt64, kSingle, kDouble, kCurrency, kDate, kString, kObject, kArray };

// Formats with 'g' (15 digits for Double, 7 for Single), a capital E and the locale's decimal
// character: 1e20 gives '1E+20', and 0.5 with a ',' decimal gives '0,5'. Zero, including -0.0,
// returns '0' without a sign.
QString generalNumber(double d, int precision, const QLocale& locale) {
  if (d == 0) return QStringLiteral("0");
  QString s = QString::number(d, 'g', precision);
  s.replace(u'e', u'E');
  QChar dec = firstChar(locale.decimalPoint(), u'.');
  if (dec != u'.') s.replace(u'.', dec);
  return s;
}

// Currency::toString with only the decimal character localised; no grouping or currency symbol is
// added.
QString currencyText(Currency c, const QLocale& locale) {
  QString s = c.toString();
  QChar dec = firstChar(locale.decimalPoint(), u'.');
  if (dec != u'.') s.replace(u'.', dec);
  return s;
}

// Shows the date in the short pattern and the time in the long-time pattern, separated by a blank.
// A value without a time shows only the date, and a time on day 0 shows only the time, so serial
// 0.5 gives just the 12:00 time.
QString generalDate(Date d, const QLocale& locale) {
  const QDate cd = d.calendarDate();
  const bool dayZero = d.day() == 0 && d.timeMsecs() != 0 && cd == kEpoch;
  const bool time = d.timeMsecs() != 0;
  QString out;
  if (!dayZero) out = locale.toString(cd, shortDatePattern(locale));
  if (time) {
    if (!out.isEmpty()) out += u' ';
    out += locale.toString(d.timeOfDay(), longTimePattern(locale));
  }
  return out;
}

// Raises Overflow when r lies outside T's range; the negated test also sends NaN to Overflow.
template <class T>
T checkedIntegral(double r) {
  if (!(r >= static_cast<double>(std::numeric_limits<T>::min()) && r <= static_cast<double>(std::numeric_limits<T>::max())))
    raise(err::Overflow);
  return static_cast<T>(r);
}

}  // namespace

// Maps the variant index to the public VarType; any index past kObject reports Array.
VarType Value::type() const {
  switch (data_.index()) {
    case kEmpty: return VarType::Empty;
    case kNull: return VarType::Null;
    case kBool: return VarType::Boolean;
    case kByte: return VarType::Byte;
    case kInt16: return VarType::Int16;
    case kInt32: return VarType::Int32;
    case kInt64: return VarType::Int64;
    case kSingle: return VarType::Single;
    case kDouble: return VarType::Double;
    case kCurrency: return VarType::Currency;
    case kDate: return VarType::Date;
    case kString: return VarType::String;
    case kObject: return VarType::Object;
    default: return VarType::Array;
  }
}

// Integer kinds use the names Integer, Long and LongLong. An object reports its class name without
// the namespace part, or 'Nothing' for a null reference, and an array reports 'Variant()'.
QString Value::typeName() const {
  switch (data_.index()) {
    case kEmpty: return QStringLiteral("Empty");
    case kNull: return QStringLiteral("Null");
    case kBool: return QStringLiteral("Boolean");
    case kByte: return QStringLiteral("Byte");
    case kInt16: return QStringLiteral("Integer");
    case kInt32: return QStringLiteral("Long");
    case kInt64: return QStringLiteral("LongLong");
    case kSingle: return QStringLiteral("Single");
    case kDouble: return QStringLiteral("Double");
    case kCurrency: return QStringLiteral("Currency");
    case kDate: return QStringLiteral("Date");
    case kString: return QStringLiteral("String");
    case kObject: {
      QObject* o = std::get<ObjectRef>(data_).get();
      if (!o) return QStringLiteral("Nothing");
      QString n = QString::fromLatin1(o->metaObject()->className());
      qsizetype p = n.lastIndexOf(QStringLiteral("::"));
      return p >= 0 ? n.mid(p + 2) : n;
    }
    default: return QStringLiteral("Variant()");
  }
}

// Only stored numeric kinds; unlike isNumeric, Empty, Boolean, Date and numeric text do not count.
bool Value::isNumberType() const {
  switch (data_.index()) {
    case kByte: case kInt16: case kInt32: case kInt64: case kSingle: case kDouble: case kCurrency:
      return true;
    default:
      return false;
  }
}

// Text counts when parseNumber accepts it in the default locale.
bool Value::isNumeric() const {
  switch (data_.index()) {
    case kEmpty: case kBool: case kDate: return true;  // IsNumeric(Empty) is True classically
    case kString:
      try {
        return parseNumber(std::get<QString>(data_)).has_value();
      } catch (const AutomationError&) {
        return true;  // a number, only too large for a Double
      }
    default:
      return isNumberType();
  }
}

// True is -1, Empty is 0 and a Date gives its serial. Null raises InvalidUseOfNull. Text goes
// through parseNumber and raises TypeMismatch when it is not a number, and objects and arrays
// raise TypeMismatch.
double Value::toDouble() const {
  switch (data_.index()) {
    case kEmpty: return 0.0;
    case kNull: raise(err::InvalidUseOfNull);
    case kBool: return std::get<bool>(data_) ? -1.0 : 0.0;
    case kByte: return std::get<std::uint8_t>(data_);
    case kInt16: return std::get<std::int16_t>(data_);
    case kInt32: return std::get<std::int32_t>(data_);
    case kInt64: return static_cast<double>(std::get<std::int64_t>(data_));
    case kSingle: return std::get<float>(data_);
    case kDouble: return std::get<double>(data_);
    case kCurrency: return std::get<Currency>(data_).toDouble();
    case kDate: return std::get<Date>(data_).serial;
    case kString: {
      const QString& s = std::get<QString>(data_);
      if (auto d = parseNumber(s)) return *d;
      raise(err::TypeMismatch);
    }
    default: raise(err::TypeMismatch);
  }
}

bool Value::toBool() const {
  switch (data_.index()) {
    case kBool: return std::get<bool>(data_);
    case kString: {
      const QString s = trimAll(std::get<QString>(data_));
      if (s.compare(QStringLiteral("True"), Qt::CaseInsensitive) == 0) return true;
      if (s.compare(QStringLiteral("False"), Qt::CaseInsensitive) == 0) return false;
      if (auto d = parseNumber(s)) return *d != 0.0;
      raise(err::TypeMismatch);
    }
    case kCurrency: return std::get<Currency>(data_).scaled != 0;
    default: return toDouble() != 0.0;
  }
}

namespace {
// Shared by the narrow integer conversions. Stored integers are range-checked exactly, and
// Currency rounds its ten-thousandths half to even: 2.5 gives 2 and 3.5 gives 4. Floats, dates and
// text round with nearbyint (ties to even in the default mode) before the range check.
template <class T>
T toIntegral(const Value& v) {
  const auto& d = v.raw();
  switch (d.index()) {
    case kEmpty: return 0;
    case kBool: return std::get<bool>(d) ? static_cast<T>(-1) : 0;
    case kByte: return checkedIntegral<T>(std::get<std::uint8_t>(d));
    case kInt16: return checkedIntegral<T>(std::get<std::int16_t>(d));
    case kInt32: return checkedIntegral<T>(std::get<std::int32_t>(d));
    case kInt64: {
      std::int64_t x = std::get<std::int64_t>(d);
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) raise(err::Overflow);
      return static_cast<T>(x);
    }
    case kCurrency: {
      i128 r = divRoundHalfEven(std::get<Currency>(d).scaled, Currency::kScale);
      if (r < std::numeric_limits<T>::min() || r > std::numeric_limits<T>::max()) raise(err::Overflow);
      return static_cast<T>(r);
    }
    default: {
      double x = v.toDouble();
      if (!std::isfinite(x)) raise(err::Overflow);
      return checkedIntegral<T>(std::nearbyint(x));
    }
  }
}
}  // namespace

std::uint8_t Value::toByte() const { return toIntegral<std::uint8_t>(*this); }
std::int16_t Value::toInt16() const { return toIntegral<std::int16_t>(*this); }
std::int32_t Value::toInt32() const { return toIntegral<std::int32_t>(*this); }

// Floats, dates and text get their own bound check, because the 64-bit maximum becomes 2^63 as a
// double and checkedIntegral's <= test would let 2^63 through.
std::int64_t Value::toInt64() const {
  switch (data_.index()) {
    case kInt64: return std::get<std::int64_t>(data_);
    case kDouble: case kSingle: case kDate: case kString: {
      double x = toDouble();
      double r = std::nearbyint(x);
      // 2^63 is exactly representable; anything at or beyond it overflows.
      if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) raise(err::Overflow);
      return static_cast<std::int64_t>(r);
    }
    default: return toIntegral<std::int64_t>(*this);
  }
}

// Finite values beyond FLT_MAX raise Overflow, while infinities and NaN pass through as float.
float Value::toSingle() const {
  double d = toDouble();
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) raise(err::Overflow);
  return static_cast<float>(d);
}

// Integers scale exactly without a double and text goes through parseCurrency, so '0.1' stays
// exact; True becomes -1.0000, and other kinds use fromDouble.
Currency Value::toCurrency() const {
  switch (data_.index()) {
    case kCurrency: return std::get<Currency>(data_);
    case kBool: return Currency{std::get<bool>(data_) ? -Currency::kScale : 0};
    case kByte: case kInt16: case kInt32: case kInt64: {
      i128 s = static_cast<i128>(toInt64()) * Currency::kScale;
      if (!fitsInt64(s)) raise(err::Overflow);
      return Currency{static_cast<std::int64_t>(s)};
    }
    case kString: {
      if (auto c = parseCurrency(std::get<QString>(data_), QLocale())) return *c;
      raise(err::TypeMismatch);
    }
    default: return Currency::fromDouble(toDouble());
  }
}

Date Value::toDate() const {
  switch (data_.index()) {
    case kDate: return std::get<Date>(data_);
    case kString: {
      if (auto d = parseDate(std::get<QString>(data_))) return *d;
      raise(err::TypeMismatch);
    }
    default: {
      double s = toDouble();
      if (!(s >= Date::kMinSerial && s < Date::kMaxSerial + 1e-6)) raise(err::Overflow);
      return Date{s};
    }
  }
}

QString Value::toString() const {
  // A text needs no locale (making one for every cell of a column shows).
  if (const auto* s = std::get_if<QString>(&data_)) return *s;
  return toString(QLocale());
}

// Empty gives an empty string and Null raises InvalidUseOfNull. Booleans give unlocalised
// 'True'/'False' and integers plain digits. Floats and Currency use the locale's decimal character
// and dates the general date form. Objects and arrays raise TypeMismatch.
QString Value::toString(const QLocale& locale) const {
  switch (data_.index()) {
    case kEmpty: return QString();
    case kNull: raise(err::InvalidUseOfNull);
    case kBool: return std::get<bool>(data_) ? QStringLiteral("True") : QStringLiteral("False");
    case kByte: return QString::number(std::get<std::uint8_t>(data_));
    case kInt16: return QString::number(std::get<std::int16_t>(data_));
    case kInt32: return QString::number(std::get<std::int32_t>(data_));
    case kInt64: return QString::number(std::get<std::int64_t>(data_));
    case kSingle: return generalNumber(std::get<float>(data_), 7, locale);
    case kDouble: return generalNumber(std::get<double>(data_), 15, locale);
    case kCurrency: return currencyText(std::get<Currency>(data_), locale);
    case kDate: return generalDate(std::get<Date>(data_), locale);
    case kString: return std::get<QString>(data_);
    default: raise(err::TypeMismatch);
  }
}

QObject* Value::toObject() const {
  if (!isObject()) raise(err::TypeMismatch);
  return std::get<ObjectRef>(data_).get();
}

const Array& Value::toArray() const {
  if (!isArray()) raise(err::TypeMismatch);
  return *std::get<std::shared_ptr<Array>>(data_);
}

// Copies of a Value share one Array; before handing out a mutable reference this makes a private
// copy when another Value still holds it, so writes never show through other copies.
Array& Value::toArray() {
  if (!isArray()) raise(err::TypeMismatch);
  auto& p = std::get<std::shared_ptr<Array>>(data_);
  if (p.use_count() > 1) p = std::make_shared<Array>(*p);  // copy on write
  return *p;
}

// Empty and Null give the fallback, as does any AutomationError from the conversion, such as an
// array's TypeMismatch.
QString Value::toStringOr(const QString& fallback) const {
  if (isEmpty() || isNull()) return fallback;
  try {
    return toString();
  } catch (const AutomationError&) {
    return fallback;
  }
}

// Same fallback rule as toStringOr: '12abc' gives the fallback instead of raising.
double Value::toDoubleOr(double fallback) const {
  if (isEmpty() || isNull()) return fallback;
  try {
    return toDouble();
  } catch (const AutomationError&) {
    return fallback;
  }
}

std::int32_t Value::toInt32Or(std::int32_t fallback) const {
  if (isEmpty() || isNull()) return fallback;
  try {
    return toInt32();
  } catch (const AutomationError&) {
    return fallback;
  }
}

bool Value::toBoolOr(bool fallback) const {
  if (isEmpty() || isNull()) return fallback;
  try {
    return toBool();
  } catch (const AutomationError&) {
    return fallback;
  }
}

// Null converts only to Variant or Null. Object, Array and Variant return the value itself after a
// kind check. Every other type uses the matching toX conversion and raises what that raises.
Value Value::convertTo(VarType t) const {
  if (isNull() && t != VarType::Variant && t != VarType::Null) raise(err::InvalidUseOfNull);
  switch (t) {
    case VarType::Empty: return Value();
    case VarType::Null: return Value::null();
    case VarType::Int16: return Value(toInt16());
    case VarType::Int32: return Value(toInt32());
    case VarType::Int64: return Value(toInt64());
    case VarType::Single: return Value(toSingle());
    case VarType::Double: return Value(toDouble());
    case VarType::Currency: return Value(toCurrency());
    case VarType::Date: return Value(toDate());
    case VarType::String: return Value(toString());
    case VarType::Boolean: return Value(toBool());
    case VarType::Byte: return Value(toByte());
    case VarType::Object:
      if (!isObject()) raise(err::TypeMismatch);
      return *this;
    case VarType::Variant: return *this;
    case VarType::Array:
      if (!isArray()) raise(err::TypeMismatch);
      return *this;
    default: raise(err::TypeMismatch);
  }
}

// Same kind and equal content. Arrays are compared cell by cell through operator==, because the
// variant's own == would compare the shared pointers.
bool Value::sameAs(const Value& other) const {
  if (data_.index() != other.data_.index()) return false;
  if (isArray()) return toArray() == other.toArray();
  return data_ == other.data_;
}

// Null becomes a nullptr QVariant and Currency a double. A Date becomes a QDate without a fraction
// and a QDateTime with one. An Array becomes a flat QVariantList in column-major cell order,
// dropping bounds and shape.
QVariant Value::toQVariant() const {
  switch (data_.index()) {
    case kEmpty: return QVariant();
    case kNull: return QVariant::fromValue(nullptr);
    case kBool: return QVariant(std::get<bool>(data_));
    case kByte: return QVariant::fromValue(static_cast<uchar>(std::get<std::uint8_t>(data_)));
    case kInt16: return QVariant::fromValue(static_cast<short>(std::get<std::int16_t>(data_)));
    case kInt32: return QVariant(static_cast<int>(std::get<std::int32_t>(data_)));
    case kInt64: return QVariant(static_cast<qlonglong>(std::get<std::int64_t>(data_)));
    case kSingle: return QVariant(std::get<float>(data_));
    case kDouble: return QVariant(std::get<double>(data_));
    case kCurrency: return QVariant(std::get<Currency>(data_).toDouble());
    case kDate: {
      Date d = std::get<Date>(data_);
      if (!d.hasTime()) return QVariant(d.toQDate());
      return QVariant(d.toQDateTime());
    }
    case kString: return QVariant(std::get<QString>(data_));
    case kObject: return QVariant::fromValue(std::get<ObjectRef>(data_).get());
    default: {
      const Array& a = toArray();
      QVariantList list;
      list.reserve(static_cast<qsizetype>(a.size()));
      for (const Value& c : a.cells()) list.append(c.toQVariant());
      return list;
    }
  }
}

// Invalid gives Empty, a wrapped kv::Value is unwrapped, and a null QVariant gives Null. Integer
// types widen one step (UShort to Long, UInt to LongLong) so unsigned values fit, and 64-bit
// unsigned values past the signed maximum become Double. QTime becomes a fraction on day 0 and
// lists become a 0-based one-dimensional Array. Anything else becomes an object if it points to a
// QObject, else text if it converts to QString, else TypeMismatch.
Value Value::fromQVariant(const QVariant& v) {
  if (!v.isValid()) return Value();
  const int id = v.metaType().id();
  if (id == qMetaTypeId<kv::Value>()) return v.value<kv::Value>();
  if (id == QMetaType::Nullptr || v.isNull()) return Value::null();
  switch (id) {
    case QMetaType::Bool: return Value(v.toBool());
    case QMetaType::UChar: return Value(static_cast<std::uint8_t>(v.value<uchar>()));
    case QMetaType::Char: case QMetaType::SChar: case QMetaType::Short:
      return Value(static_cast<std::int16_t>(v.toInt()));
    case QMetaType::UShort: case QMetaType::Int: return Value(static_cast<std::int32_t>(v.toInt()));
    case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::Long:
      return Value(static_cast<std::int64_t>(v.toLongLong()));
    case QMetaType::ULongLong: case QMetaType::ULong: {
      qulonglong u = v.toULongLong();
      if (u > static_cast<qulonglong>(std::numeric_limits<std::int64_t>::max())) return Value(static_cast<double>(u));
      return Value(static_cast<std::int64_t>(u));
    }
    case QMetaType::Float: return Value(v.toFloat());
    case QMetaType::Double: return Value(v.toDouble());
    case QMetaType::QString: return Value(v.toString());
    case QMetaType::QByteArray: return Value(QString::fromUtf8(v.toByteArray()));
    case QMetaType::QChar: return Value(QString(v.toChar()));
    case QMetaType::QDate: return Value(Date::fromQDate(v.toDate()));
    case QMetaType::QDateTime: return Value(Date::fromQDateTime(v.toDateTime()));
    case QMetaType::QTime:
      return Value(Date{static_cast<double>(v.toTime().msecsSinceStartOfDay()) / kMsPerDay});
    case QMetaType::QObjectStar: return Value::object(v.value<QObject*>());
    case QMetaType::QStringList: case QMetaType::QVariantList: {
      const QVariantList list = v.toList();
      Array a(0, static_cast<std::int32_t>(list.size()) - 1);
      for (qsizetype i = 0; i < list.size(); ++i) a.at(static_cast<std::int32_t>(i)) = fromQVariant(list[i]);
      return Value(std::move(a));
    }
    default:
      if (v.metaType().flags() & QMetaType::PointerToQObject) return Value::object(v.value<QObject*>());
      if (v.canConvert<QString>()) return Value(v.toString());
      raise(err::TypeMismatch);
  }
}

// ===== comparison =====

int compareStrings(const QString& a, const QString& b, CompareMode mode) {
  // Text mode ignores case and binary mode compares code units; the result is clamped to -1, 0 or
  // 1.
  int r = QString::compare(a, b, mode == CompareMode::Text ? Qt::CaseInsensitive : Qt::CaseSensitive);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

namespace {

// Boolean counts as integral, so it compares exactly as -1 or 0.
bool isIntegralKind(std::size_t k) { return k == kBool || k == kByte || k == kInt16 || k == kInt32 || k == kInt64; }

template <class T>
int sign3(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Scaled by 10^4 for exact compares of Currency against integers.
i128 scaledOf(const Value& v) {
  if (v.raw().index() == kCurrency) return std::get<Currency>(v.raw()).scaled;
  // Integers scale to ten-thousandths in i128, so a LongLong near its limit cannot overflow the
  // product.
  return static_cast<i128>(v.toInt64()) * Currency::kScale;
}

}  // namespace

// Three-way comparison that returns nullopt when either side is Null and raises TypeMismatch for
// objects and arrays. Two texts compare as strings. Text against anything else is parsed and
// compared as a double. Remaining pairs compare exactly as int64 or scaled Currency where both
// sides allow it, and as doubles otherwise.
std::optional<int> compare(const Value& a, const Value& b, CompareMode mode) {
  if (a.isNull() || b.isNull()) return std::nullopt;
  if (a.isArray() || b.isArray() || a.isObject() || b.isObject()) raise(err::TypeMismatch);
  const std::size_t ka = a.raw().index(), kb = b.raw().index();
  if (ka == kString && kb == kString) return compareStrings(a.toString(), b.toString(), mode);
  if (ka == kEmpty && kb == kEmpty) return 0;
  if (ka == kString || kb == kString) {
    const Value& s = ka == kString ? a : b;
    const Value& o = ka == kString ? b : a;
    const int flip = ka == kString ? -1 : 1;  // result is "o vs s", flipped when s is on the left
    // Empty against text is the empty string against that text, so it is less than any nonempty
    // text.
    if (o.isEmpty()) return compareStrings(a.toStringOr(), b.toStringOr(), mode);
    std::optional<double> sv;
    // Against a Date the text is tried as a date first, so '10:30' compares as a time of day
    // rather than failing as a number.
    if (o.raw().index() == kDate) {
      if (auto d = parseDate(s.toString())) sv = d->serial;
    }
    if (!sv) {
      // Text too large for a Double raises inside parseNumber; the catch leaves sv empty, so that
      // text ranks like any non-numeric text.
      try {
        sv = parseNumber(s.toString());
      } catch (const AutomationError&) {
      }
    }
    // A number is less than any text that is no number.
    if (!sv) return -1 * flip;
    return sign3(o.toDouble(), *sv) * flip;
  }
  // Integers and Empty compare as int64, so LongLong values above 2^53 keep their exact order.
  if ((isIntegralKind(ka) || ka == kEmpty) && (isIntegralKind(kb) || kb == kEmpty))
    return sign3(a.toInt64(), b.toInt64());
  // Currency against Currency or an integer compares scaled integers, so 0.0001 against 0 gives 1
  // without going through a double.
  if ((ka == kCurrency || isIntegralKind(ka) || ka == kEmpty) && (kb == kCurrency || isIntegralKind(kb) || kb == kEmpty))
    return sign3(scaledOf(a), scaledOf(b));
  // Everything else, including Single, Double and Date, compares as doubles.
  return sign3(a.toDouble(), b.toDouble());
}

// ===== arithmetic =====

namespace {

// Numeric rank for result types; Currency sits between Single and Double.
enum Rank { rByte = 1, rInt16, rInt32, rInt64, rSingle, rCurrency, rDouble, rDate };

// Empty and Boolean rank as Integer and text as Double, so '1' * 2 gives the Double 2; Null never
// gets here, and other kinds raise TypeMismatch.
Rank rankOf(const Value& v) {
  switch (v.raw().index()) {
    case kEmpty: case kBool: case kInt16: return rInt16;
    case kByte: return rByte;
    case kInt32: return rInt32;
    case kInt64: return rInt64;
    case kSingle: return rSingle;
    case kCurrency: return rCurrency;
    case kDate: return rDate;
    case kDouble: case kString: return rDouble;
    default: raise(err::TypeMismatch);
  }
}

// The wider rank wins: Byte with Integer gives Integer, and Long with Currency gives Currency.
Rank resultRank(Rank a, Rank b) {
  Rank r = std::max(a, b);
  // Single with a Long or LongLong needs a Double to hold the result.
  if (r == rSingle && (a == rInt32 || b == rInt32 || a == rInt64 || b == rInt64)) r = rDouble;
  return r;
}

// An integer result in the narrowest type at or above `rank` that holds it
// (Variant arithmetic widens on overflow: Byte -> Integer -> Long -> Double).
Value integralResult(i128 v, Rank rank) {
  // Each test only admits types at or above rank: with rank Integer, 200 stays Integer rather than
  // Byte, and 40000 widens to Long.
  if (rank <= rByte && v >= 0 && v <= 255) return Value(static_cast<std::uint8_t>(v));
  if (rank <= rInt16 && v >= INT16_MIN && v <= INT16_MAX) return Value(static_cast<std::int16_t>(v));
  if (rank <= rInt32 && v >= INT32_MIN && v <= INT32_MAX) return Value(static_cast<std::int32_t>(v));
  // LongLong results never widen to Double; they raise Overflow instead.
  if (rank == rInt64) {
    if (!fitsInt64(v)) raise(err::Overflow);
    return Value(static_cast<std::int64_t>(v));
  }
  // Results of Long rank or lower that exceed Long become Double: Long 2147483647 + 1 gives the
  // Double 2147483648.
  return Value(static_cast<double>(v));
}

// Infinite or NaN results raise Overflow; a Single-rank result too big for float widens to Double
// instead of raising.
Value floatResult(double d, Rank rank) {
  if (!std::isfinite(d)) raise(err::Overflow);
  if (rank == rSingle && std::fabs(d) <= FLT_MAX) return Value(static_cast<float>(d));
  return Value(d);
}

// Same range and tolerance as Value::toDate, raising Overflow outside it.
Value dateResult(double serial) {
  if (!(serial >= Date::kMinSerial && serial < Date::kMaxSerial + 1e-6)) raise(err::Overflow);
  return Value(Date{serial});
}

enum class Op { Add, Sub, Mul };

// Shared core of add, subtract and multiply: text joining, then date arithmetic, then integer,
// Currency or floating arithmetic by result rank.
Value arith(const Value& a, const Value& b, Op op) {
  if (a.isArray() || b.isArray() || a.isObject() || b.isObject()) raise(err::TypeMismatch);
  // Null propagates only after the object and array check, so Null with an array still raises.
  if (a.isNull() || b.isNull()) return Value::null();
  const std::size_t ka = a.raw().index(), kb = b.raw().index();
  if (op == Op::Add) {
    // Only '+' joins text, and only text with text or Empty; text with a number falls through to
    // numeric addition, so '1' + 2 is 3.
    if (ka == kString && (kb == kString || kb == kEmpty)) return Value(a.toString() + b.toStringOr());
    if (kb == kString && ka == kEmpty) return Value(b.toString());
  }
  // Empty with Empty gives Integer 0 for every operation.
  if (ka == kEmpty && kb == kEmpty) return Value(std::int16_t(0));
  const Rank ra = rankOf(a), rb = rankOf(b);
  // Any Date operand makes a sum or difference a Date, except Date - Date, which gives a Double
  // count of days; a product involving a Date is a plain Double.
  if (ra == rDate || rb == rDate) {
    double x = a.toDouble(), y = b.toDouble();
    if (op == Op::Add) return dateResult(x + y);
    if (op == Op::Sub) {
      if (ra == rDate && rb == rDate) return Value(x - y);
      return dateResult(x - y);
    }
    return floatResult(x * y, rDouble);
  }
  const Rank r = resultRank(ra, rb);
  // Integer ranks compute in i128, where even the product of two 64-bit values fits, and
  // integralResult then picks or checks the type.
  if (r <= rInt64) {
    i128 x = a.toInt64(), y = b.toInt64();
    i128 v = op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y;
    return integralResult(v, r);
  }
  // Currency rank converts both sides to Currency and raises Overflow rather than widening.
  if (r == rCurrency) {
    Currency x = a.toCurrency(), y = b.toCurrency();
    return Value(op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y);
  }
  // Single and Double ranks compute in double, and floatResult narrows back to Single when the
  // rank allows.
  double x = a.toDouble(), y = b.toDouble();
  return floatResult(op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y, r);
}

}  // namespace

Value add(const Value& a, const Value& b) { return arith(a, b, Op::Add); }
Value subtract(const Value& a, const Value& b) { return arith(a, b, Op::Sub); }
Value multiply(const Value& a, const Value& b) { return arith(a, b, Op::Mul); }

// Always gives a floating result, even for 6 / 3. 0/0 raises Overflow and x/0 DivisionByZero;
// Empty divides as 0, and Currency and Date operands divide as doubles.
Value divide(const Value& a, const Value& b) {
  if (a.isArray() || b.isArray() || a.isObject() || b.isObject()) raise(err::TypeMismatch);
  if (a.isNull() || b.isNull()) return Value::null();
  const Rank ra = rankOf(a), rb = rankOf(b);
  double x = a.toDouble(), y = b.toDouble();
  if (y == 0.0) raise(x == 0.0 ? err::Overflow : err::DivisionByZero);
  // A Single divided by a Single, Byte or Integer stays Single; everything else gives a Double.
  auto small = [](Rank r) { return r == rByte || r == rInt16 || r == rSingle; };
  // Single / Integer stays Single, while Single / Long and Integer / Integer give Double.
  const bool single = small(ra) && small(rb) && (ra == rSingle || rb == rSingle);
  return floatResult(x / y, single ? rSingle : rDouble);
}

// Integers negate in i128 so a type's minimum widens instead of wrapping: -(Integer -32768) gives
// Long 32768, while the LongLong minimum raises Overflow. Empty gives Integer 0, Boolean and Byte
// give Integer, and text gives a negated Double. A Date stays a Date only within the date range.
Value negate(const Value& a) {
  switch (a.raw().index()) {
    case kNull: return Value::null();
    case kEmpty: return Value(std::int16_t(0));
    case kBool: case kByte: case kInt16: return integralResult(-static_cast<i128>(a.toInt64()), rInt16);
    case kInt32: return integralResult(-static_cast<i128>(a.toInt64()), rInt32);
    case kInt64: return integralResult(-static_cast<i128>(a.toInt64()), rInt64);
    case kSingle: return Value(-std::get<float>(a.raw()));
    case kDouble: return Value(-std::get<double>(a.raw()));
    case kCurrency: return Value(-std::get<Currency>(a.raw()));
    case kDate: return dateResult(-std::get<Date>(a.raw()).serial);
    case kString: return Value(-a.toDouble());
    default: raise(err::TypeMismatch);
  }
}

}  // namespace kv
