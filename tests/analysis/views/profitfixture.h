#pragma once
// A small deal database for the profit-and-loss views, with the deals of the worked
// examples around one Friday (kDay):
//
//   tickets 1-7, deposits of dealer D1 (desk 3):
//     1 USD given 10,000,000 at 5 %   day-10 .. day+20   dealt day-10
//     2 USD taken  6,000,000 at 4 %   day    .. day+30   dealt day-1
//     3 USD given  1,000,000 at 5 %   day-30 .. day      dealt day-30 (matures on the day)
//     4 EUR given  2,000,000 at 3 %   day    .. day+3    dealt day (over the weekend)
//     5 EUR taken  2,000,000 at 2 %   day    .. day+3    dealt day
//     6 RUB taken 100,000,000 at 12 % day-5  .. day+25   dealt day-5 (taxes on RUB)
//     7 RUB given  50,000,000 at 15 % day-5  .. day+25   dealt day-5
//   ticket 8, dealer D2 (desk 1): spot, a client buys 1,000,000 EUR/USD at 1.08, value day+3
//   ticket 9, dealer D3 (desk 2): swap, sells 1,000,000 EUR at 1.09 value day+3 and buys
//             them back at 1.095 value day+33
//   ticket 10, dealer D2: spot dealt day-40
//
// Rates of the day (units per USD, market / central bank): USD 1 / 1, EUR 0.9 / 0.92,
// RUB 90 / 91; EUR/USD mid 1.10; money-market rates USD 5 %, EUR 3 %, RUB 16 %; RUB
// deposit taxes: 20 % off the given rate, taken rates above 10 % charged again at half.

#include <QDate>
#include <QDir>
#include <QFile>

#include "ado/connection.h"
#include "database/demodata.h"
#include "testenv.h"

namespace profittest {

inline const QDate kDay(2026, 6, 12);  // a Friday

inline QString iso(int offset) { return kDay.addDays(offset).toString(Qt::ISODate); }
inline kv::Value day(int offset) { return kv::Value(kv::Date::fromQDate(kDay.addDays(offset))); }

// The path of the database in the sandbox; built on first use.
inline QString profitDatabase(const QString& fileName) {
  const QString path = QDir(kvtest::sandboxDir()).filePath(fileName);
  if (QFile::exists(path)) return path;
  kv::db::createEmptyDatabase(path);
  kv::ado::Connection c;
  c.open(kv::db::connectionStringFor(path));
  const auto run = [&](const char* sql) { c.execute(QString::fromLatin1(sql)); };
  run("INSERT INTO Roles VALUES (1, 'Dealer')");
  run("INSERT INTO Desks VALUES (1, 'FX Spot'), (2, 'FX Forwards'), (3, 'Money Market')");
  run("INSERT INTO Currencies (CcyID, Ccy, CcyName, InterestRate, YearLength) VALUES "
      "(840, 'USD', 'US Dollar', 5, 360), (978, 'EUR', 'Euro', 3, 360), (643, 'RUB', 'Russian Ruble', 16, 365)");
  run("INSERT INTO CurrencyPairs (PairID, PairName, Ccy1ID, Ccy2ID, Ccy1, Ccy2, MidRate) VALUES "
      "(1, 'EUR/USD', 978, 840, 'EUR', 'USD', 1.10)");
  run("INSERT INTO CurrencyRates VALUES (840, '2026-06-12', 1, 1), (978, '2026-06-12', 0.9, 0.92), "
      "(643, '2026-06-12', 90, 91)");
  run("INSERT INTO DepoTaxes VALUES (643, 0.2, 0.5, 0.10)");
  run("INSERT INTO Staff (StaffID, ShortName, FullName, UserName, RoleID, DeskID, IsTrader) VALUES "
      "('D1', 'AVDEEV A.', 'Andrei Avdeev', 'avdeev', 1, 3, 1), ('D2', 'BAUER K.', 'Katrin Bauer', 'bauer', 1, 1, 1), "
      "('D3', 'CARTER J.', 'James Carter', 'carter', 1, 2, 1)");
  struct Deposit {
    int ticket;
    const char* ccy;
    int ccyId;
    double volume;  // below zero given
    double rate;
    int start, maturity, dealt, yearLength;
  };
  const Deposit deposits[] = {
      {1, "USD", 840, -10000000, 5, -10, 20, -10, 360}, {2, "USD", 840, 6000000, 4, 0, 30, -1, 360},
      {3, "USD", 840, -1000000, 5, -30, 0, -30, 360},   {4, "EUR", 978, -2000000, 3, 0, 3, 0, 360},
      {5, "EUR", 978, 2000000, 2, 0, 3, 0, 360},        {6, "RUB", 643, 100000000, 12, -5, 25, -5, 365},
      {7, "RUB", 643, -50000000, 15, -5, 25, -5, 365},
  };
  const QString deal = QStringLiteral(
      "INSERT INTO Tickets (TCID, TicketNum, Status, DealTime, ConfTime, TradeDate, PureDealType, DealType, PairCcy, Ccy1, "
      "Ccy2, Ccy1ID, Ccy2ID, Volume1, VolumeP1C2, VolumeP2C1, VolumeP2C2, ValDateP1C1, ValDateP1C2, ValDateP2C1, "
      "ValDateP2C2, ExchRate1, ExchRate2, DepoRate, YearLength, DealerID, ClDeal, DeskID, Bank1ID, CounterPartyID) "
      "VALUES ('MSK1', ?, 3, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'BANKRU01', 1)");
  const kv::Value null = kv::Value::null();
  const auto at = [](int offset) { return kv::Value(iso(offset)); };
  const auto time = [](int offset) { return kv::Value(iso(offset) + QStringLiteral(" 10:00:00")); };
  for (const Deposit& d : deposits) {
    const double interest = std::round(std::fabs(d.volume) * d.rate / 100 * (d.maturity - d.start) / d.yearLength * 100) / 100;
    const double back = d.volume < 0 ? -d.volume + interest : -(d.volume + interest);
    c.execute(deal, {kv::Value(d.ticket), time(d.dealt), time(d.dealt), at(d.dealt), kv::Value(16),
                     kv::Value(d.volume < 0 ? 5 : 6), null, kv::Value(d.ccy), null, kv::Value(d.ccyId), null,
                     kv::Value(d.volume), null, kv::Value(back), null, at(d.start), null, at(d.maturity), null, null, null,
                     kv::Value(d.rate), kv::Value(d.yearLength), kv::Value("D1"), kv::Value(1), kv::Value(3)});
  }
  struct Fx {
    int ticket, type, dealType;
    double v1, r1, v2, r2;  // far leg v2 (0: none)
    int near, far, dealt;
    const char* dealer;
    int client, desk;
  };
  const Fx fx[] = {
      {8, 2, 1, 1000000, 1.08, 0, 0, 3, 0, 0, "D2", 2, 1},
      {9, 8, 4, -1000000, 1.09, 1000000, 1.095, 3, 33, 0, "D3", 1, 2},
      {10, 2, 1, 500000, 1.07, 0, 0, -38, 0, -40, "D2", 1, 1},
  };
  for (const Fx& f : fx) {
    const bool swap = f.v2 != 0;
    c.execute(deal, {kv::Value(f.ticket), time(f.dealt), time(f.dealt), at(f.dealt), kv::Value(f.type),
                     kv::Value(f.dealType), kv::Value(1), kv::Value("EUR"), kv::Value("USD"), kv::Value(978),
                     kv::Value(840), kv::Value(f.v1), kv::Value(-f.v1 * f.r1), swap ? kv::Value(f.v2) : null,
                     swap ? kv::Value(-f.v2 * f.r2) : null, at(f.near), at(f.near), swap ? at(f.far) : null,
                     swap ? at(f.far) : null, kv::Value(f.r1), swap ? kv::Value(f.r2) : null, null, null,
                     kv::Value(f.dealer), kv::Value(f.client), kv::Value(f.desk)});
  }
  return path;
}

}  // namespace profittest
