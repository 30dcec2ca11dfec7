#pragma once
// A small deal database for the counterparty, broker and deposit reports, with the
// deals of the worked examples around one Friday (kDay):
//
//   FX deals (value dates from the day on):
//     1 cpty 1 spot EUR/USD buys 1,000,000 EUR at 1.10, value day+2, dealer D1;
//       broker 1, 8.80 USD
//     2 cpty 1 spot EUR/USD sells 500,000 EUR at 1.10, value day+2, dealer D2;
//       broker 1, 4.00 EUR
//     3 cpty 1 spot USD/RUB buys 100,000 USD at 90, value day+1, dealer D1; broker 1,
//       3.00 USD
//     4 cpty 2 swap EUR/USD sells 2,000,000 EUR at 1.10 value day+2 and buys them back
//       at 1.11 value day+32, dealer D2; broker 2, 20.00 EUR
//     6 cpty 3 outright GBP/USD buys 300,000 GBP at 1.25, value day+60, dealer D1;
//       broker 2, 2.40 GBP
//     7 cpty 1 spot EUR/USD buys 200,000 EUR at 1.09, dealt day-10, value day-8,
//       dealer D1; broker 1, 5.00 USD
//   Deposits (dealer D1 unless told):
//     5 cpty 2 USD given 1,000,000 at 5 % day+2 .. day+32, dealt day
//     8 cpty 3 USD taken 3,000,000 at 4 % day .. day+30, dealt day, dealer D2
//     9 cpty 3 RUB taken 100,000,000 at 12 % day-1 .. day+29, dealt day-1
//    10 cpty 3 RUB given 50,000,000 at 15 % day-1 .. day+29, dealt day-1
//
// Counterparty 1 settles by netting (NETTING 2 on its deals). Brokers: 1 MARSTON
// (tariffs USD with a daily fee of 50, EUR 45), 2 BALLARD (EUR, fee 60; no GBP
// tariff). Rates of the day (units per USD): USD 1, EUR 0.9, RUB 90; none for GBP.
// RUB deposit taxes: 20 % off the given rate, taken rates above 10 % charged again
// at half.

#include <QDate>
#include <QDir>
#include <QFile>

#include <cmath>

#include "ado/connection.h"
#include "database/demodata.h"
#include "testenv.h"

namespace reportstest {

inline const QDate kDay(2026, 6, 12);  // a Friday

inline QString iso(int offset) { return kDay.addDays(offset).toString(Qt::ISODate); }
inline kv::Value day(int offset) { return kv::Value(kv::Date::fromQDate(kDay.addDays(offset))); }

// The path of the database in the sandbox; built on first use.
inline QString reportsDatabase(const QString& fileName) {
  const QString path = QDir(kvtest::sandboxDir()).filePath(fileName);
  if (QFile::exists(path)) return path;
  kv::db::createEmptyDatabase(path);
  kv::ado::Connection c;
  c.open(kv::db::connectionStringFor(path));
  const auto run = [&](const char* sql) { c.execute(QString::fromLatin1(sql)); };
  run("INSERT INTO Roles VALUES (1, 'Dealer')");
  run("INSERT INTO Desks VALUES (1, 'FX Spot'), (3, 'Money Market')");
  run("INSERT INTO Currencies (CcyID, Ccy, CcyName, InterestRate, YearLength) VALUES "
      "(840, 'USD', 'US Dollar', 5, 360), (978, 'EUR', 'Euro', 3, 360), (643, 'RUB', 'Russian Ruble', 16, 365), "
      "(826, 'GBP', 'Pound Sterling', 5, 365)");
  run("INSERT INTO CurrencyPairs (PairID, PairName, Ccy1ID, Ccy2ID, Ccy1, Ccy2, MidRate) VALUES "
      "(1, 'EUR/USD', 978, 840, 'EUR', 'USD', 1.10), (2, 'USD/RUB', 840, 643, 'USD', 'RUB', 90), "
      "(3, 'GBP/USD', 826, 840, 'GBP', 'USD', 1.25)");
  run("INSERT INTO CurrencyRates VALUES (840, '2026-06-12', 1, 1), (978, '2026-06-12', 0.9, 0.92), "
      "(643, '2026-06-12', 90, 91)");
  run("INSERT INTO DepoTaxes VALUES (643, 0.2, 0.5, 0.10)");
  run("INSERT INTO Staff (StaffID, ShortName, FullName, UserName, RoleID, DeskID, IsTrader) VALUES "
      "('D1', 'AVDEEV A.', 'Andrei Avdeev', 'avdeev', 1, 3, 1), ('D2', 'BAUER K.', 'Katrin Bauer', 'bauer', 1, 1, 1)");
  run("INSERT INTO CounterpartyTypes VALUES (1, 'Banks')");
  run("INSERT INTO Counterparties (CPID, BankCode, ShortName, FullBankName, CpTypeID, Netting) VALUES "
      "(1, 'NORTHGB01', 'North Bank', 'North Trust Bank', 1, 2), (2, 'BALTDE02', 'Baltic Bank', 'Baltic Credit Bank', 1, 0), "
      "(3, 'ALPSCH03', 'Alpine Bank', 'Alpine Savings Bank', 1, 0)");
  run("INSERT INTO Brokers (BrID, ShortName, FullName, CommissionBp, CommissionCcy) VALUES "
      "(1, 'MARSTON', 'Marston FX Ltd', 8, 'USD'), (2, 'BALLARD', 'Ballard & Co', 10, 'EUR')");
  run("INSERT INTO BrokerTariffs VALUES (1, 840, 8, 50), (1, 978, 7.5, 45), (2, 978, 10, 60)");

  const QString insert = QStringLiteral(
      "INSERT INTO Tickets (TCID, TicketNum, Status, DealTime, ConfTime, TradeDate, PureDealType, DealType, PairCcy, "
      "Ccy1, Ccy2, Ccy1ID, Ccy2ID, Volume1, VolumeP1C2, VolumeP2C1, VolumeP2C2, ValDateP1C1, ValDateP1C2, ValDateP2C1, "
      "ValDateP2C2, ExchRate1, ExchRate2, DepoRate, YearLength, DealerID, CounterPartyID, Bank1ID, NETTING, DeskID, "
      "BrokerID, Commission, CommissionCcy) "
      "VALUES ('MSK1', ?, 3, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  const kv::Value null = kv::Value::null();
  const auto at = [](int offset) { return kv::Value(iso(offset)); };
  const auto time = [](int offset, int hour) {
    return kv::Value(iso(offset) + QStringLiteral(" %1:00:00").arg(hour, 2, 10, QLatin1Char('0')));
  };
  const char* const banks[] = {"", "NORTHGB01", "BALTDE02", "ALPSCH03"};
  struct Pair {
    int id, c1, c2;
    const char *code1, *code2;
  };
  const Pair pairs[] = {{0, 0, 0, "", ""}, {1, 978, 840, "EUR", "USD"}, {2, 840, 643, "USD", "RUB"}, {3, 826, 840, "GBP", "USD"}};
  struct Fx {
    int ticket, type, dealType, pair;
    double v1, r1, v2, r2;  // far leg v2 (0: none)
    int near, far, dealt, hour;
    const char* dealer;
    int cpty, broker;
    double commission;
    const char* commissionCcy;
  };
  const Fx fx[] = {
      {1, 2, 1, 1, 1000000, 1.10, 0, 0, 2, 0, 0, 10, "D1", 1, 1, 8.80, "USD"},
      {2, 2, 2, 1, -500000, 1.10, 0, 0, 2, 0, 0, 15, "D2", 1, 1, 4.00, "EUR"},
      {3, 2, 1, 2, 100000, 90, 0, 0, 1, 0, 0, 11, "D1", 1, 1, 3.00, "USD"},
      {4, 8, 4, 1, -2000000, 1.10, 2000000, 1.11, 2, 32, 0, 12, "D2", 2, 2, 20.00, "EUR"},
      {6, 4, 1, 3, 300000, 1.25, 0, 0, 60, 0, 0, 16, "D1", 3, 2, 2.40, "GBP"},
      {7, 2, 1, 1, 200000, 1.09, 0, 0, -8, 0, -10, 9, "D1", 1, 1, 5.00, "USD"},
  };
  for (const Fx& f : fx) {
    const Pair& p = pairs[f.pair];
    const bool swap = f.v2 != 0;
    c.execute(insert, {kv::Value(f.ticket), time(f.dealt, f.hour), time(f.dealt, f.hour), at(f.dealt), kv::Value(f.type),
                       kv::Value(f.dealType), kv::Value(p.id), kv::Value(p.code1), kv::Value(p.code2), kv::Value(p.c1),
                       kv::Value(p.c2), kv::Value(f.v1), kv::Value(-f.v1 * f.r1), swap ? kv::Value(f.v2) : null,
                       swap ? kv::Value(-f.v2 * f.r2) : null, at(f.near), at(f.near), swap ? at(f.far) : null,
                       swap ? at(f.far) : null, kv::Value(f.r1), swap ? kv::Value(f.r2) : null, null, null,
                       kv::Value(f.dealer), kv::Value(f.cpty), kv::Value(banks[f.cpty]),
                       kv::Value(f.cpty == 1 ? 2 : 0), kv::Value(1), kv::Value(f.broker), kv::Value(f.commission),
                       kv::Value(f.commissionCcy)});
  }
  struct Deposit {
    int ticket;
    const char* ccy;
    int ccyId;
    double volume;  // below zero given
    double rate;
    int start, maturity, dealt, yearLength;
    const char* dealer;
    int cpty;
  };
  const Deposit deposits[] = {
      {5, "USD", 840, -1000000, 5, 2, 32, 0, 360, "D1", 2},
      {8, "USD", 840, 3000000, 4, 0, 30, 0, 360, "D2", 3},
      {9, "RUB", 643, 100000000, 12, -1, 29, -1, 365, "D1", 3},
      {10, "RUB", 643, -50000000, 15, -1, 29, -1, 365, "D1", 3},
  };
  for (const Deposit& d : deposits) {
    const double interest =
        std::round(std::fabs(d.volume) * d.rate / 100 * (d.maturity - d.start) / d.yearLength * 100) / 100;
    const double back = d.volume < 0 ? -d.volume + interest : -(d.volume + interest);
    c.execute(insert, {kv::Value(d.ticket), time(d.dealt, 14), time(d.dealt, 14), at(d.dealt), kv::Value(16),
                       kv::Value(d.volume < 0 ? 5 : 6), null, kv::Value(d.ccy), null, kv::Value(d.ccyId), null,
                       kv::Value(d.volume), null, kv::Value(back), null, at(d.start), null, at(d.maturity), null, null,
                       null, kv::Value(d.rate), kv::Value(d.yearLength), kv::Value(d.dealer), kv::Value(d.cpty),
                       kv::Value(banks[d.cpty]), kv::Value(d.cpty == 1 ? 2 : 0), kv::Value(3), null, null, null});
  }
  return path;
}

}  // namespace reportstest
