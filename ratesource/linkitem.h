#pragma once
// Link items: the DDE item string that names the quote of one currency and value
// date at the market-data terminal, and the weekend rule for value dates.
//
// Forms: "EUR=,[BID,ASK]" for the spot date; "JPY=,[BID,ASK];JPY1M=,[BID,ASK]" for a
// date that matches a tenor (ON, TN, SN, SW, 2W, 1M..11M, 1Y); "R1C1:R1C2" cell pairs
// in the spreadsheet test mode. An empty string means the date has no item.

#include <QDate>
#include <QString>

#include <optional>

#include "automation/value.h"
#include "kv_ostrel_export.h"

namespace kv::ostrel {

// The keys of a rate row, taken alike from the user in the grid and from a client: a
// currency code is three letters A to Z (either case; upper case is returned), a value
// date a calendar day within the date range (100-01-01 to 9999-12-31; a time of day is
// dropped). nullopt for anything else: such a pair is refused and never stored.
std::optional<QString> currencyCode(const QString& text);
std::optional<QDate> valueDateOf(const kv::Date& date);

// The date itself, or the Friday before when it falls on a Saturday or Sunday.
KV_OSTREL_EXPORT QDate WeekendToFriday(const QDate& d);
// The same for a date value; the time of day is kept.
KV_OSTREL_EXPORT kv::Date WeekendToFriday(kv::Date d);

class KV_OSTREL_EXPORT LinkBuilder {
 public:
  // Spreadsheet test mode: every item is the next cell pair.
  bool excelTestMode() const { return excelTestMode_; }
  void setExcelTestMode(bool on) { excelTestMode_ = on; }

  // The item for a currency (taken in upper case) and value date as seen on `today`;
  // empty when the date has none.
  QString BuildLink(const QString& ccy, const QDate& valueDate, const QDate& today);
  // The next cell pair of the test mode: R1C1:R1C2, R1C2:R1C3 ... R1C9:R1C10, R2C1:R2C2.
  QString NextExcelCell();

  // The tenor code of a date ("" spot, "ON", "1M" ...), or nullopt when it has none.
  static std::optional<QString> tenorFor(const QDate& valueDate, const QDate& today);

 private:
  bool excelTestMode_ = false;
  qint16 cellRow_ = 0, cellColumn_ = 0;
};

}  // namespace kv::ostrel
