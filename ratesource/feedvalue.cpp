#include "feedvalue.h"

#include <QLocale>
#include <QStringList>

#include <cmath>
#include <optional>

namespace kv::ostrel {

int FeedValue::isError() const {
  switch (outcome) {
    case Rate: return 0;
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
  constexpr double kLargestAmount = 922337203685477.5807;
  return std::isfinite(value) && value > 0 && value <= kLargestAmount && 1.0 / value <= kLargestAmount;
}

std::optional<double> parseFeedNumber(const QString& text) {
  static const QLocale c = [] {
    QLocale l = QLocale::c();
    l.setNumberOptions(QLocale::RejectGroupSeparator);
    return l;
  }();
  const QString t = text.trimmed();
  if (t.isEmpty()) return std::nullopt;
  bool ok = false;
  const double d = c.toDouble(t, &ok);
  if (!ok || !std::isfinite(d)) return std::nullopt;
  return d;
}

FeedValue parseFeedValue(const QString& value, double rang, qint64 daysToValue) {
  FeedValue out;
  QString v = value;
  while (v.endsWith(QChar(0))) v.chop(1);
  out.returnValue = v;
  if (v.isEmpty()) {
    out.outcome = FeedValue::NotFound;
    return out;
  }
  const QStringList f = v.split(QLatin1Char('\t'));
  const double divisor = rang > 0 ? rang : 1.0;
  for (const QString& field : f) {
    const QString head = field.left(5);
    if (head == QLatin1String("#N/A ") || head == QLatin1String("#VALU")) {
      out.outcome = FeedValue::NotFound;
      return out;
    }
  }
  for (const QString& field : f) {
    if (field == QLatin1String("#N/A")) {
      out.outcome = FeedValue::Awaited;
      return out;
    }
  }
  std::optional<double> bid = f.size() > 0 ? parseFeedNumber(f[0]) : std::nullopt;
  std::optional<double> ask = f.size() > 1 ? parseFeedNumber(f[1]) : std::nullopt;
  if (f.size() == 4) {
    const double sign = daysToValue < 2 ? -1.0 : 1.0;
    const auto pb = parseFeedNumber(f[2]);
    const auto pa = parseFeedNumber(f[3]);
    if (bid && pb) *bid += sign * *pb / 10000.0;
    if (ask && pa) *ask += sign * *pa / 10000.0;
  }
  if (!bid || !ask) {
    out.outcome = FeedValue::NotNumeric;
    return out;
  }
  out.bid = *bid / divisor;
  out.ask = *ask / divisor;
  out.outcome = isRate(out.bid) && isRate(out.ask) ? FeedValue::Rate : FeedValue::Awaited;
  return out;
}

}  // namespace kv::ostrel
