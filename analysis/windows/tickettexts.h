#pragma once
// Texts of the deal ticket that follow fixed rules: tenor codes, FRA period pairs,
// value dates, broker, dealer and counterparty captions, and the conversation.
// They are kept apart from the window so that the rules can be checked on their own.

#include <QString>

#include <cstdint>

#include "automation/value.h"
#include "kv_analysis_windows_export.h"

namespace kv::analysis::ticket {

// OLE colours the ticket uses.
inline constexpr std::uint32_t kInfoBack = 0x80000018;   // tool-tip background
inline constexpr std::uint32_t kWindowText = 0x80000008;
inline constexpr std::uint32_t kBlack = 0;
inline constexpr std::uint32_t kRed = 255;
inline constexpr std::uint32_t kLightYellow = 0x80FFFF;
inline constexpr std::uint32_t kGreyText = 0x80000011;
inline constexpr std::uint32_t kHighlight = 0x8000000D;
inline constexpr std::uint32_t kGreen = 0x8000;
inline constexpr std::uint32_t kSilver = 0xC0C0C0;

// The text a missing value shows.
inline const QString kErrorText = QStringLiteral("<<Error>>");

// Words of the tenor codes 2 and 3: spot and outright deals say "Tomor" and
// "AftTom", swaps and deposits "O/N" and "T/N".
enum class TenorWords { SpotForward, MoneyMarket };

// Text of a non-Null tenor code: 0 "Brokn", 1 "Today", 2/3 by `words`, 4 "Spot",
// 5 "Sp+1", 11..14 weeks, 21..80 months, 101..199 years, anything else "????".
KV_ANALYSIS_WINDOWS_EXPORT QString tenorText(const kv::Value& code, TenorWords words);

// One half of an FRA period pair: Null "??", 1..5 "<n>D", 11..14 weeks, 21..80
// months, 101..199 years, anything else "??".
KV_ANALYSIS_WINDOWS_EXPORT QString fraPeriodPart(const kv::Value& code);

// The count text of a counted tenor ("3" for code 13): plain decimal digits.
QString countText(double count);

// True when the value is a date, or a text that reads as one.
bool isDateValue(const kv::Value& v);

// The standard text of a date value: the short date, the time only when it is not
// midnight.
QString dateText(const kv::Value& v);

// Broker caption from the broker code and name; a single blank counts as missing.
KV_ANALYSIS_WINDOWS_EXPORT QString brokerCaption(const kv::Value& brokerId, const kv::Value& brokerName);

// " <id> (<name trimmed>)" for dealers and confirmers (leadingBlank), "<id> (<name
// trimmed>)" for the counterparty; a Null part contributes nothing.
KV_ANALYSIS_WINDOWS_EXPORT QString personCaption(const kv::Value& id, const kv::Value& name, bool leadingBlank);

// The conversation as the pane keeps it: every LF becomes CR LF; Null gives
// "No Conversation".
KV_ANALYSIS_WINDOWS_EXPORT QString conversationText(const kv::Value& conversation);

// Colour of a status code (-4 .. 4); false outside that range.
KV_ANALYSIS_WINDOWS_EXPORT bool statusColour(int status, std::uint32_t* colour);

}  // namespace kv::analysis::ticket
