#pragma once
// What a value from the market-data feed says: bid and ask (tab-separated, in the
// fixed invariant number format whatever the user's locale), plus forward points
// for a tenor item, or one of the terminal's markers.

#include <QString>

#include <optional>

#include "kv_ostrel_export.h"

namespace kv::ostrel {

struct KV_OSTREL_EXPORT FeedValue {
  enum Outcome {
    Rate,        // bid and ask are set
    Awaited,     // "#N/A": the terminal has no value yet (also numbers that cannot be a rate)
    NotFound,    // empty, "#N/A ..." or "#VALUE!": no data for the item
    NotNumeric,  // not two numbers
  };
  Outcome outcome = NotNumeric;
  double bid = 0, ask = 0;
  QString returnValue;  // the value as stored (a trailing NUL cut off)

  // isError and ErrorStr of the row for this outcome.
  int isError() const;
  QString errorText() const;
};

// Whether a number can be a rate: finite, above zero, and neither it nor its inverse
// beyond the largest amount (922,337,203,685,477.5807), so that an amount of one unit
// converts at it either way.
bool isRate(double value);

// A number in the invariant format ("1.1050", "-3.5", "2e-4"); nullopt for anything
// else (group separators, decimal commas, infinities and blanks inside included).
KV_OSTREL_EXPORT std::optional<double> parseFeedNumber(const QString& text);

// Reads a value for a row with quote scale `rang` (a divisor; 0 or less counts as 1)
// whose value date lies `daysToValue` days after today. With four fields the points
// (in 1/10000) are subtracted from the spot for today and tomorrow and added for later
// dates; an adjustment whose operands are not numbers is skipped. Numbers whose bid or
// ask so read cannot be a rate (isRate) are refused as "#N/A" is: the row waits for a
// value.
KV_OSTREL_EXPORT FeedValue parseFeedValue(const QString& value, double rang, qint64 daysToValue);

}  // namespace kv::ostrel
