/*
 * Builds an in-memory recordset of twelve typed columns holding eight fixed deal rows, for tests
 * to filter, sort and walk. The day and cur helpers turn calendar dates and decimal amounts into
 * the Date and Currency values the rows store. ids reads one integer column back by moving from
 * the first record until end of file. Each call to deals creates a new recordset with
 * Recordset::create, so tests do not share one.
 */
#pragma once
// A small deals table shared by the recordset tests.
#include <QDate>

#include <cmath>

#include "ado/recordset.h"

namespace adotest {

inline kv::Date day(int y, int m, int d, double hours = 0) {
  // Serial day count from 30 December 1899, plus the hours as a fraction of a day: day(2026, 3, 2,
  // 9.5) gives 46083 + 9.5 / 24, about 46083.396.
  return kv::Date::fromSerial(static_cast<double>(QDate(1899, 12, 30).daysTo(QDate(y, m, d))) + hours / 24.0);
}

// Currency is held scaled by 10000 and rounded with llround, half away from zero: cur(12.3456)
// gives 123456 and cur(-250000.5) gives -2500005000.
inline kv::Value cur(double amount) { return kv::Value(kv::Currency::fromScaled(std::llround(amount * 10000))); }

// TradeID 1..8; Del and Bank1ID have nulls; UserName and LinkStr carry quotes,
// brackets and case differences.
inline kv::ado::RecordsetPtr deals() {
  using namespace kv::ado;
  auto rs = Recordset::create();
  rs->appendField("TradeID", adInteger, 4, adFldFixed);
  rs->appendField("Ccy", adSmallInt, 2, adFldFixed);
  rs->appendField("Summary", adBoolean, 2, adFldFixed);
  rs->appendField("ValDate", adDate, 8, adFldFixed);
  rs->appendField("DealTime", adDate, 8, adFldFixed);
  rs->appendField("Bank1ID", adVarWChar, 20, adFldIsNullable);
  rs->appendField("Volume", adCurrency, 8, adFldFixed | adFldIsNullable);
  rs->appendField("Rate", adDouble, 8, adFldFixed);
  rs->appendField("Del", adInteger, 4, adFldIsNullable);
  rs->appendField("UserName", adVarWChar, 50);
  rs->appendField("LinkStr", adVarWChar, 50);
  rs->appendField("Big", adBigInt, 8, adFldIsNullable);
  // The fields are all appended before open, and the rows are appended only after it.
  rs->open();
  const kv::Value N = kv::Value::null();
  struct Row {
    int id, ccy;
    bool summary;
    kv::Date val, time;
    kv::Value bank, volume;
    double rate;
    kv::Value del;
    const char* user;
    const char* link;
    kv::Value big;
  };
  // Row 1's Big value is beyond the 32-bit range. Bank1ID holds both empty text and Null. Row 2's
  // DealTime of 23.99 hours falls just before midnight, and rows 4 and 8 have a DealTime on a
  // different day from their ValDate.
  const Row rows[] = {
      {1, 840, false, day(2026, 3, 2), day(2026, 3, 2, 9.5), "DEUT", cur(1000000), 1.0841, kv::Value(1), "O'Brien", "EUR=,[BID,ASK]", kv::Value(std::int64_t{5000000000})},
      {2, 978, false, day(2026, 3, 2), day(2026, 3, 2, 23.99), "", cur(-250000.5), 0.92, kv::Value(2), "smith", "USD=", N},
      {3, 840, true, day(2026, 3, 3), day(2026, 3, 3, 0), N, cur(0), 1.5, N, "Smith", "GBP=,[BID]", kv::Value(std::int64_t{-1})},
      {4, 5, false, day(2026, 3, 2), day(2026, 3, 1, 12), "barc", cur(12.3456), 2.25, N, "jones", "", N},
      {5, 5, true, day(2026, 3, 4), day(2026, 3, 4, 8), "Barc", N, -1.5, kv::Value(3), "o'brien", "eur=", kv::Value(std::int64_t{0})},
      {6, 3, false, day(2026, 3, 2), day(2026, 3, 2, 0), "DEUT", cur(75), 100.0, kv::Value(2), "Jones", "JPY=", N},
      {7, 3, false, day(2026, 2, 27), day(2026, 2, 27, 17), "", cur(-75), 100.25, kv::Value(0), "", "CHF=", N},
      {8, 840, false, day(2026, 3, 2), day(2026, 3, 3, 0), "CITI", cur(1), 1.0, N, "Brown", "EUR=,[BID,ASK]", N},
  };
  for (const auto& r : rows) {
    // Values follow the field order above. Ccy is narrowed to 16 bits for the small-integer
    // column, and bank, volume, del and big pass through as Values, so their Nulls are kept.
    rs->appendRow({kv::Value(r.id), kv::Value(static_cast<std::int16_t>(r.ccy)), kv::Value(r.summary), kv::Value(r.val),
                   kv::Value(r.time), r.bank, r.volume, kv::Value(r.rate), r.del, kv::Value(r.user), kv::Value(r.link),
                   r.big});
  }
  return rs;
}

// TradeIDs (or another field's numbers) of the rows under the filter, in view order,
// walking with MoveNext.
inline std::vector<int> ids(const kv::ado::RecordsetPtr& rs, const char* field = "TradeID") {
  std::vector<int> out;
  // An empty view returns at once, without calling moveFirst.
  if (rs->recordCount() == 0) return out;
  rs->moveFirst();
  while (!rs->eof()) {
    out.push_back(rs->value(field).toInt32());
    rs->moveNext();
  }
  return out;
}

}  // namespace adotest
