#pragma once
// Demo data of the broker tariffs: every broker charges its commission in a few
// currencies, each with a rate per million of the deal's USD amount and a fee for
// every trading day on which it charged in that currency. A deal is charged in the
// first of its own currencies (the first, then the second) that the broker has a
// tariff for, else in the broker's base currency.

#include <QString>

#include <functional>
#include <vector>

namespace kv::db {

struct BrokerTariff {
  int broker;
  const char* ccy;
  double bp;        // per million of the deal's USD amount
  double dailyFee;  // per trading day with commissions in the currency
};

// The tariffs of the demo brokers (ids 1 to 6), base currencies included.
const std::vector<BrokerTariff>& demoBrokerTariffs();

struct BrokerCharge {
  QString ccy;
  double amount = 0;  // rounded to cents
};

// The commission of a deal of `usdAmount` US dollars in the currencies ccy1 and ccy2
// (ccy2 empty for a deposit) through a broker whose base currency is baseCcy;
// `perUsd` gives the units of a currency per US dollar. Draws no random number.
BrokerCharge brokerCharge(int broker, const QString& baseCcy, const QString& ccy1, const QString& ccy2,
                          double usdAmount, const std::function<double(const QString& code)>& perUsd);

}  // namespace kv::db
