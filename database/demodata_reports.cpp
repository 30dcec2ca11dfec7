/*
 * Holds the fixed demo broker tariffs and computes one deal's commission from them.
 */
#include "database/demodata_reports.h"

#include <cmath>

namespace kv::db {

const std::vector<BrokerTariff>& demoBrokerTariffs() {
  static const std::vector<BrokerTariff> tariffs = {
      {1, "USD", 8.0, 50},   {1, "EUR", 7.5, 45},    {2, "USD", 7.5, 40},  {2, "GBP", 7.0, 30},
      {2, "JPY", 7.0, 5000}, {3, "EUR", 10.0, 60},   {3, "CHF", 9.5, 55},  {4, "USD", 6.0, 0},
      {5, "CHF", 9.0, 70},   {5, "EUR", 9.0, 65},    {6, "RUB", 12.0, 3000}, {6, "USD", 11.0, 35},
  };
  return tariffs;
}

BrokerCharge brokerCharge(int broker, const QString& baseCcy, const QString& ccy1, const QString& ccy2,
                          double usdAmount, const std::function<double(const QString& code)>& perUsd) {
  BrokerCharge c;
  c.ccy = baseCcy;
  double bp = 0;
  // The first currency with a tariff: the deal's own, then the base currency.
  bool found = false;
  for (const QString& ccy : {ccy1, ccy2, baseCcy}) {
    for (const BrokerTariff& t : demoBrokerTariffs()) {
      // The found flag makes the first match win. An empty ccy2 is skipped, and when no currency
      // has a tariff the base currency stays with a rate of 0.
      if (found || t.broker != broker || ccy.isEmpty() || ccy != QLatin1String(t.ccy)) continue;
      c.ccy = ccy;
      bp = t.bp;
      found = true;
    }
  }
  // The rate per million is applied to the USD millions, converted by perUsd and rounded to cents.
  // For example, 2,000,000 USD at 8.0 with perUsd 1 gives 16.00.
  c.amount = std::round(usdAmount / 1e6 * bp * perUsd(c.ccy) * 100.0) / 100.0;
  return c;
}

}  // namespace kv::db
