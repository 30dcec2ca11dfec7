/*
 * Reads one feed value into a FeedValue. Trailing NULs are cut and the text is split on tabs into
 * views. Marker fields decide NotFound or Awaited before any number is read. Bid and ask are then
 * parsed, moved by forward points when there are exactly four fields, divided by the quote scale
 * and checked with isRate. Numbers go first through a direct reader for plain decimals and
 * otherwise through the C locale with group separators refused.
 */
#include "feedvalue.h"

#include <QLocale>
#include <QStringView>
#include <QVarLengthArray>

#include <charconv>
#include <cmath>
#include <optional>

namespace kv::ostrel {

int FeedValue::isError() const {
  switch (outcome) {
    case Rate: return 0;
    // Awaited rows report 1; NotFound and NotNumeric share 2.
    case Awaited: return 1;
    default: return 2;
  }
}

QString FeedValue::errorText() const {
  switch (outcome) {
    case Rate: return {};
    case Awaited: return QStringLiteral("Query...");
    case NotFound: return QStringLiteral("Data Not Found!");
    default: return QStringLiteral("Input Data Not Numeric");
  }
}

bool isRate(double value) {
  // The inverse is checked as well, so a rate of 1e-16 fails: its inverse, 1e16, is above the
  // bound.
  constexpr double kLargestAmount = 922337203685477.5807;
  return std::isfinite(value) && value > 0 && value <= kLargestAmount && 1.0 / value <= kLargestAmount;
}

namespace {

// Plain decimals ("-1.0850", "25"), as the feed writes its numbers: read directly,
// to the same correctly rounded double as the locale's reading; nullopt for any other
// form, which the locale reads.
std::optional<double> plainDecimal(QStringView t) {
  char buf[40];
  // Text of 40 characters or more goes to the locale reader, so at most 39 characters are copied
  // into buf.
  if (t.size() >= qsizetype(sizeof buf)) return std::nullopt;
  qsizetype i = 0, n = 0;
  // t[0] exists because feedNumber returns before this on empty text; a leading '+' is dropped
  // because from_chars does not accept it.
  if (t[0] == u'+' || t[0] == u'-') {
    if (t[0] == u'-') buf[n++] = '-';
    ++i;
  }
  int before = 0, after = -1;  // digits before the point, and after it (-1: no point)
  for (; i < t.size(); ++i) {
    const char16_t c = t[i].unicode();
    if (c >= u'0' && c <= u'9') {
      (after < 0 ? before : after) += 1;
    } else if (c == u'.' && after < 0) {
      after = 0;
    } else {
      return std::nullopt;
    }
    buf[n++] = static_cast<char>(c);
  }
  // "", "-", ".5" and "5." are left to the locale; "-1.0850" has 1 digit before and 4 after and is
  // read here, and an exponent such as "2e-4" already went to the locale at its 'e'.
  if (before == 0 || after == 0) return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, d);
  if (ec != std::errc() || end != buf + n) return std::nullopt;
  return d;
}

// parseFeedNumber on a part of a value, without copying it.
std::optional<double> feedNumber(QStringView text) {
  static const QLocale c = [] {
    QLocale l = QLocale::c();
    l.setNumberOptions(QLocale::RejectGroupSeparator);
    return l;
  }();
  const QStringView t = text.trimmed();
  if (t.isEmpty()) return std::nullopt;
  if (const auto d = plainDecimal(t)) return d;
  bool ok = false;
  const double d = c.toDouble(t, &ok);
  // A huge exponent can read as infinity, which is refused, so only finite numbers come out.
  if (!ok || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

std::optional<double> parseFeedNumber(const QString& text) { return feedNumber(text); }

FeedValue parseFeedValue(const QString& value, double rang, qint64 daysToValue) {
  FeedValue out;
  QStringView v = value;
  while (v.endsWith(QChar(0))) v.chop(1);
  out.returnValue = v.size() == value.size() ? value : v.toString();
  if (v.isEmpty()) {
    out.outcome = FeedValue::NotFound;
    return out;
  }
  // The fields are read in place: a value costs no copies of its parts.
  QVarLengthArray<QStringView, 8> f;
  for (QStringView field : v.tokenize(u'\t')) f.push_back(field);
  const double divisor = rang > 0 ? rang : 1.0;
  for (QStringView field : f) {
    // Prefix markers are checked across all fields first, so NotFound in any field wins over a
    // bare "#N/A" in another.
    if (field.startsWith(u"#N/A ") || field.startsWith(u"#VALU")) {
      out.outcome = FeedValue::NotFound;
      return out;
    }
  }
  for (QStringView field : f) {
    if (field == u"#N/A") {
      out.outcome = FeedValue::Awaited;
      return out;
    }
  }
  std::optional<double> bid = f.size() > 0 ? feedNumber(f[0]) : std::nullopt;
  std::optional<double> ask = f.size() > 1 ? feedNumber(f[1]) : std::nullopt;
  // With daysToValue 3, "1.1000\t1.1002\t5\t6" gives bid 1.1005 and ask 1.1008; with daysToValue 1
  // the points are subtracted: 1.0995 and 1.0996.
  if (f.size() == 4) {
    const double sign = daysToValue < 2 ? -1.0 : 1.0;
    const auto pb = feedNumber(f[2]);
    const auto pa = feedNumber(f[3]);
    if (bid && pb) *bid += sign * *pb / 10000.0;
    if (ask && pa) *ask += sign * *pa / 10000.0;
  }
  // A points field that fails is only skipped, but a bid or ask that fails, or is absent with
  // fewer than two fields, makes the value NotNumeric.
  if (!bid || !ask) {
    out.outcome = FeedValue::NotNumeric;
    return out;
  }
  out.bid = *bid / divisor;
  out.ask = *ask / divisor;
  // Numbers that parse but fail isRate after scaling, such as a bid of 0, make the row wait rather
  // than report NotNumeric.
  out.outcome = isRate(out.bid) && isRate(out.ask) ? FeedValue::Rate : FeedValue::Awaited;
  return out;
}

}  // namespace kv::ostrel
