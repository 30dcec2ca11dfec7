// The profit-and-loss views with the rate source as its own program under a private
// bus: what the tests across those programs share.
#pragma once

#include <QDate>
#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

#include "analysis/views/profitloss.h"
#include "analysis/views/serverfilters.h"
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
