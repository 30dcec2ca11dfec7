/*
 * Turns raw deal-record values into the ticket's fixed texts. Numeric tenor and FRA period codes
 * go through numericCode and share the week, month and year classes of countedText. Broker, person
 * and conversation captions put placeholders in for Null or single-blank parts. statusColour maps
 * a status code to an OLE colour by offsetting it into a nine-entry table. The functions keep no
 * state and can be called in any order.
 */
#include "analysis/windows/tickettexts.h"

#include <array>
#include <cmath>

#include "automation/format.h"

namespace kv::analysis::ticket {

namespace {

// The numeric value of a code; nothing for a value that is no number.
bool numericCode(const kv::Value& code, double* out) {
  if (code.isNull() || code.isEmpty() || code.isArray() || code.isObject()) return false;
  if (!code.isNumeric()) return false;
  try {
    *out = code.toDouble();
    return true;
  } catch (const kv::AutomationError&) {
    return false;
  }
}

bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

// Counted classes shared by the tenor and period rules; empty when none matches.
QString countedText(double v) {
  // Each class subtracts its base to get the count: code 13 gives "3 W", 26 gives "6 M", 105 gives
  // "5 Y"; codes between the classes, such as 15 or 90, give an empty string.
  if (within(v, 11, 14)) return countText(v - 10) + QStringLiteral(" W");
  if (within(v, 21, 80)) return countText(v - 20) + QStringLiteral(" M");
  if (within(v, 101, 199)) return countText(v - 100) + QStringLiteral(" Y");
  return {};
}

// A single blank stands for a missing text just as Null does; it is used for the broker name once
// a broker code is present.
bool isMissing(const kv::Value& v) { return v.isNull() || (v.isString() && v.toString() == QStringLiteral(" ")); }

}  // namespace

QString countText(double count) { return kv::Value(count).toString(); }

QString tenorText(const kv::Value& code, TenorWords words) {
  double v = 0;
  if (!numericCode(code, &v)) return QStringLiteral("????");
  const bool mm = words == TenorWords::MoneyMarket;
  // Codes 0 to 5 are matched exactly before the counted classes, and only 2 and 3 depend on the
  // word set: code 2 gives "O/N" for MoneyMarket and "Tomor" for SpotForward.
  if (v == 0) return QStringLiteral("Brokn");
  if (v == 1) return QStringLiteral("Today");
  if (v == 2) return mm ? QStringLiteral("O/N") : QStringLiteral("Tomor");
  if (v == 3) return mm ? QStringLiteral("T/N") : QStringLiteral("AftTom");
  if (v == 4) return QStringLiteral("Spot");
  if (v == 5) return QStringLiteral("Sp+1");
  const QString counted = countedText(v);
  return counted.isEmpty() ? QStringLiteral("????") : counted;
}

QString fraPeriodPart(const kv::Value& code) {
  double v = 0;
  if (!numericCode(code, &v)) return QStringLiteral("??");
  if (within(v, 1, 5)) return kv::Value(v).toString() + QLatin1Char('D');
  const QString counted = countedText(v);
  return counted.isEmpty() ? QStringLiteral("??") : counted;
}

bool isDateValue(const kv::Value& v) {
  // A text counts as a date only when kv::parseDate reads it; numbers are never dates here.
  if (std::holds_alternative<kv::Date>(v.raw())) return true;
  if (v.isString()) return kv::parseDate(v.toString()).has_value();
  return false;
}

QString dateText(const kv::Value& v) { return kv::Value(v.toDate()).toString(); }

QString brokerCaption(const kv::Value& brokerId, const kv::Value& brokerName) {
  // blank tests only for the single blank, because the branches around it handle the Null cases
  // themselves.
  const auto blank = [](const kv::Value& v) { return v.isString() && v.toString() == QStringLiteral(" "); };
  const QString noBroker = QStringLiteral("No Broker");
  // With a Null code the caption always starts with "No Broker"; a Null or blank name also puts
  // "No Broker" inside the parentheses.
  if (brokerId.isNull()) {
    if (brokerName.isNull()) return QStringLiteral("No Broker (No Broker)");
    const QString n = blank(brokerName) ? noBroker : brokerName.toString();
    return QStringLiteral("No Broker (") + n + QLatin1Char(')');
  }
  if (brokerName.isNull())
    return blank(brokerId) ? QStringLiteral("No Broker (No Broker)") : brokerId.toString() + QStringLiteral(" (No Broker)");
  // A blank code with a non-Null name drops the name and shows only "No Broker".
  if (blank(brokerId)) return noBroker;
  const QString n = isMissing(brokerName) ? noBroker : brokerName.toString();
  return brokerId.toString() + QStringLiteral(" (") + n + QLatin1Char(')');
}

QString personCaption(const kv::Value& id, const kv::Value& name, bool leadingBlank) {
  // Only the name is trimmed; a Null name leaves the parentheses empty, so id D07 with a Null name
  // and leadingBlank set gives " D07 ()".
  const QString n = name.isNull() ? QString() : name.toString().trimmed();
  return (leadingBlank ? QStringLiteral(" ") : QString()) + id.toStringOr() + QStringLiteral(" (") + n +
         QLatin1Char(')');
}

QString conversationText(const kv::Value& conversation) {
  if (conversation.isNull()) return QStringLiteral("No Conversation");
  QString text = conversation.toString();
  // Every LF is replaced, so text with LF line ends reads as CR LF lines in the pane.
  text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return text;
}

bool statusColour(int status, std::uint32_t* colour) {
  static const std::array<std::uint32_t, 9> colours = {kGreen, kGreen, kBlack, kRed,   kRed,
                                                        kBlack, kBlack, kSilver, kRed};
  // The offset maps -4 to index 0 and 4 to index 8: status -4 is green, 0 is red (index 4), 3 is
  // silver (index 7).
  const int index = status + 4;
  // Out of range, for example status 5 with index 9, the output is left untouched and false is
  // returned.
  if (index < 0 || index >= static_cast<int>(colours.size())) return false;
  *colour = colours[static_cast<std::size_t>(index)];
  return true;
}

}  // namespace kv::analysis::ticket
