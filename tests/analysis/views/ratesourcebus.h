// The profit-and-loss views with the rate source as its own program under a private
// bus: what the tests across those programs share.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "analysis/views/profitloss.h"
#include "analysis/views/serverfilters.h"
#include "analysisservices/services.h"
#include "buildtree.h"
#include "components/dbus.h"
#include "linkitem.h"
#include "probes.h"
#include "testenv.h"
#include "viewfixture.h"

namespace kvtest {

// The next date from today whose item is the spot item.
inline QDate spotDay() {
  const QDate today = QDate::currentDate();
  for (int i = 0; i < 10; ++i)
    if (auto t = kv::ostrel::LinkBuilder::tenorFor(today.addDays(i), today); t && t->isEmpty()) return today.addDays(i);
  return {};
}

// Which of the rows of a run at live rates, each a currency and a value date, the feed
// brings no value for, as seen on `today`: a value date (a weekend's looked up on the
// Friday before) without an item of the feed, which the rate source keeps manual,
// without a rate; or one whose item an earlier value date of the currency carries too
// (two dates mapped to one tenor: only the item's first row, in the rate table's order
// of value dates, receives its values). Rows looked up on one day share its rate.
inline std::vector<bool> unfedRows(const std::vector<std::pair<std::int32_t, QDate>>& rows, const QDate& today) {
  std::vector<std::optional<QString>> tenors;
  std::map<std::pair<std::int32_t, QString>, QDate> fedDay;  // the first day of each item
  for (const auto& [ccy, date] : rows) {
    const QDate day = kv::ostrel::WeekendToFriday(date);
    tenors.push_back(kv::ostrel::LinkBuilder::tenorFor(day, today));
    if (!tenors.back()) continue;
    QDate& first = fedDay[{ccy, *tenors.back()}];
    if (!first.isValid() || day < first) first = day;
  }
  std::vector<bool> unfed;
  for (std::size_t i = 0; i < rows.size(); ++i)
    unfed.push_back(!tenors[i] || fedDay[{rows[i].first, *tenors[i]}] != kv::ostrel::WeekendToFriday(rows[i].second));
  return unfed;
}

// Begins a test that makes rows of the rate source and then tells from the day which
// of them its feed brings values for (unfedRows): when less than `ms` of the day is
// left, waits until the next day has begun, so that the rows are made and checked on
// one day. Across midnight the rate source keeps a row it made without an item manual,
// links its other rows anew for the new day at its day timer's next tick, and a row
// whose item is gone then keeps its last rate: what a day's tenors say no longer holds.
inline void makeAndCheckOnOneDay(qint64 ms) {
  const QDateTime now = QDateTime::currentDateTime();
  const QDate day = now.date();
  const qint64 left = now.msecsTo(day.addDays(1).startOfDay());
  if (left >= ms) return;
  std::printf("[ waiting  ] %lld s for the next day: the test takes up to %lld s\n", static_cast<long long>(left / 1000),
              static_cast<long long>(ms / 1000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return QDate::currentDate() != day; }, static_cast<int>(left) + kHangMs))
      << "no new day: it is " << qPrintable(QDateTime::currentDateTime().toString(Qt::ISODate)) << ", " << left
      << " ms of the day were left at " << qPrintable(now.toString(Qt::ISODate));
}

// The demo database `db` (200 live deals), a rates folder in the sandbox, and a private
// bus that starts this build's servers, which answer their message boxes themselves and
// load the further `probes` (probes.h): `bus` is set to it (call from SetUpTestSuite,
// before the first use of the session bus).
inline void startRateSourceBus(const QString& db, kv::com::PrivateBus*& bus, QStringList probes = {}) {
  useDemoDatabase(db, 200);
  const QString rates = sandboxDir() + QStringLiteral("/rates");
  QDir().mkpath(rates);
  qputenv("KV_RATE_FOLDER", rates.toLocal8Bit());
  probes << answerBoxes();
  useProbes(probes);
  bus = new kv::com::PrivateBus;
  ASSERT_TRUE(bus->start({serviceDir()})) << qPrintable(bus->errorString());
}

// The lines of the views' log that `keep` keeps, in order.
inline QStringList logLines(const std::function<bool(const QString&)>& keep) {
  QStringList lines;
  for (const auto& e : kv::analysisservices::UserContext::instance().logEntries())
    if (keep(e.text)) lines << e.text;
  return lines;
}

// Runs the bound view against the demo database and waits for its end.
inline void runView(BoundView& b) {
  b.base()->setServerFilters(kv::analysis::views::defaultServerFilters());
  b.view->StartAnalyser();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !b.view->IsRunning(); }, kHangMs));
}

// Whether the last run valued a EUR row (at a live rate when the run asked the rate
// source without a failure).
inline bool eurValued(kv::analysis::views::ProfitLossView* view) {
  constexpr std::int32_t kEur = 978;
  kv::ado::RecordsetPtr rs = view->MainRecordset();
  rs->clearFilter();
  for (rs->moveFirst(); !rs->eof(); rs->moveNext())
    if (rs->value(QStringLiteral("Caption")).toInt32() == kEur && !rs->value(QStringLiteral("Summary")).toBool() &&
        rs->value(QStringLiteral("RateFound")).toBool())
      return true;
  return false;
}

}  // namespace kvtest
