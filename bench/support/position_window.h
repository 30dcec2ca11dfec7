// The "Currency Pairs" view bound the way the control binds it (toolbar, grid, row
// reader, slots), over a deal-date range that the benchmark chooses, and one refresh
// of it from StartAnalyser until the grid holds its rows. Shared by the benchmarks
// that refresh the view on either engine.
#pragma once

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <vector>

#include <algorithm>
#include <memory>

#include "ado/connection.h"
#include "bench/support/wait.h"
#include "analysis/views/openposition.h"
#include "analysis/views/serverfilters.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

namespace kvbench {

// The deal dates (and, when one day holds too many deals, the pairs) a refresh reads.
struct DealRange {
  QDate from, to;
  kv::Value pairs;
};

inline DealRange& range() {
  static DealRange r;
  return r;
}

// The user context, with the deal date widened to the benchmark's range: the query
// panel gives one deal date, the benchmark needs many days of deals.
class RangeFilters : public kv::analysis::views::ServerFilters {
 public:
  std::shared_ptr<ServerFilters> inner = kv::analysis::views::defaultServerFilters();
  void SetDateFilter(const kv::Value& a, const kv::Value& b, int owner, int kind) override {
    if (kind == 1)
      inner->SetDateFilter(kv::Value(kv::Date::fromQDate(range().from)), kv::Value(kv::Date::fromQDate(range().to)), owner, kind);
    else
      inner->SetDateFilter(a, b, owner, kind);
  }
  void SetFilterText(const QString& t, int o, int k) override { inner->SetFilterText(t, o, k); }
  void SetDealTypeFilter(const kv::Value& v, int o) override { inner->SetDealTypeFilter(v, o); }
  void SetCurrencyFilter(const kv::Value& v, int o) override { inner->SetCurrencyFilter(v, o); }
  void SetPairFilter(const kv::Value& v, int o) override { inner->SetPairFilter(range().pairs.isEmpty() ? v : range().pairs, o); }
  void SetBankFilter(const kv::Value& v, int o) override { inner->SetBankFilter(v, o); }
  void SetTCIDFilter(const kv::Value& v, int o) override { inner->SetTCIDFilter(v, o); }
  void SetAttributeFilter(const kv::Value& v, int o) override { inner->SetAttributeFilter(v, o); }
  void SetDeskFilter(const kv::Value& v, int o) override { inner->SetDeskFilter(v, o); }
  kv::Value ResolveCategoryKeys(const kv::Value& k) override { return inner->ResolveCategoryKeys(k); }
  void SetCategoryFilter(const kv::Value& v, int o) override { inner->SetCategoryFilter(v, o); }
  bool StoreDealerList(const kv::Value& i, int o, const kv::Value& n) override { return inner->StoreDealerList(i, o, n); }
};

// A bound view the way the control binds it: toolbar, grid, slots, settings.
struct Window {
  QWidget host;
  kv::widgets::Toolbar* toolbar = new kv::widgets::Toolbar(&host);
  kv::widgets::ReportGrid* grid = new kv::widgets::ReportGrid(&host);
  kv::analysis::EventClass util;
  kv::analysis::views::OpenPosition view;

  Window() {
    for (const char* key : {"ID_undo", "ID_ShowTicket", "ID_WithArchive", "ID_expand", "ID_collapse",
                            "ID_Expand_Selection", "ID_ShowSummary", "ID_ShowDetails", "ID_PrintSelection", "ID_PrintAll"})
      toolbar->addTool(QString::fromLatin1(key), kv::widgets::tkButton);
    grid->setRowReader([this](int rowIndex, kv::Value& bookmark, kv::widgets::GridRowValues& values) {
      kv::ado::RecordsetPtr rs = view.MainRecordset();
      if (!rs || rs->state() == 0) return;
      rs->setAbsolutePosition(rowIndex);
      bookmark = kv::Value(static_cast<std::int32_t>(rs->bookmark()));
      const auto& columns = grid->columns();
      if (values.count() < columns.count()) values = kv::widgets::GridRowValues(columns.count());
      for (int i = 1; i <= columns.count(); ++i) {
        const int f = rs->fieldIndex(columns.item(i).dataField());
        if (f >= 0) values.setValue(i, rs->value(f));
      }
      kv::analysis::RowValues rv(values.count());
      rv.all() = values.raw();
      view.UnboundChangeData(rv);
      values.raw() = rv.all();
    });
    view.setServerFilters(std::make_shared<RangeFilters>());
    view.setMain_Menu(toolbar);
    view.setMain_Table(grid);
    view.SetUtil(&util);
    allOverTheRange(view.Filters());
  }

  // Every filter "All", deals of the benchmark's range of days.
  static void allOverTheRange(kv::analysis::FilterValues& f) {
    f.Relative = false;
    f.ValDate = kv::Value(kv::Date::fromQDate(range().to));
    f.ValLong = kv::Value(std::int32_t(0));
    f.EndDate = f.EndLong = kv::Value(QStringLiteral("All"));
    kv::Array all(0, 0);
    all.at(0) = kv::Value(QStringLiteral("All"));
    for (kv::Value* v : {&f.Dealer, &f.Deal, &f.Bank, &f.Pair, &f.Status, &f.TCID, &f.Client}) *v = kv::Value(all);
    f.KeyArray = kv::Value();
  }
};

// One refresh: StartAnalyser until the grid holds the rows. Returns nanoseconds and
// the longest gap between two ticks of a 5 ms timer meanwhile.
struct RunResult {
  double ns = 0;
  double longestStallMs = 0;
};

inline RunResult refresh(Window& w) {
  QElapsedTimer gap;
  double longest = 0;
  QTimer tick;
  tick.setInterval(5);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    longest = std::max(longest, gap.nsecsElapsed() / 1e6);
    gap.restart();
  });
  QElapsedTimer t;
  t.start();
  gap.start();
  tick.start();
  w.view.StartAnalyser();
  waitUntil([&] { return !w.view.IsRunning(); });
  w.grid->ensureLayout();
  RunResult r;
  r.ns = static_cast<double>(t.nsecsElapsed());
  tick.stop();
  longest = std::max(longest, gap.nsecsElapsed() / 1e6);
  r.longestStallMs = longest;
  return r;
}

// Chooses the latest deal days that together hold about `targetRows` currency deal
// rows (near legs and swap far legs), over an SQLite connection.
inline void chooseRange(kv::ado::Connection& c, long long targetRows) {
  const long long kTargetRows = targetRows;
  auto iso = [](const QDate& d) { return d.toString(QStringLiteral("yyyy-MM-dd")); };
  kv::ado::RecordsetPtr days = c.execute(QStringLiteral(
      "SELECT substr(DealTime, 1, 10) AS d, COUNT(*) + SUM(PureDealType = 8) FROM Tickets WHERE PairCcy IS NOT NULL "
      "GROUP BY d ORDER BY d DESC"));
  long long rows = 0;
  for (; !days->eof() && rows < kTargetRows; days->moveNext()) {
    const QDate d = QDate::fromString(days->value(0).toString(), Qt::ISODate);
    if (!range().to.isValid()) range().to = d;
    range().from = d;
    rows += days->value(1).toInt64();
  }
  if (rows > kTargetRows + kTargetRows / 5) {
    // One day holds more: take its pairs, the largest first, up to the target.
    kv::ado::RecordsetPtr pairs = c.execute(
        QStringLiteral("SELECT PairCcy, COUNT(*) + SUM(PureDealType = 8) AS n FROM Tickets WHERE PairCcy IS NOT NULL "
                       "AND DealTime >= ? AND DealTime < ? GROUP BY PairCcy ORDER BY n DESC"),
        {kv::Value(iso(range().from)), kv::Value(iso(range().to.addDays(1)))});
    std::vector<kv::Value> chosen;
    rows = 0;
    for (; !pairs->eof() && rows < kTargetRows; pairs->moveNext()) {
      chosen.push_back(kv::Value(pairs->value(0).toInt32()));
      rows += pairs->value(1).toInt64();
    }
    kv::Array a(0, static_cast<std::int32_t>(chosen.size()) - 1);
    a.cells() = chosen;
    range().pairs = kv::Value(std::move(a));
    std::printf("%zu pairs of those days\n", chosen.size());
  }
  std::printf("deal dates %s .. %s: about %lld rows\n", qPrintable(iso(range().from)), qPrintable(iso(range().to)), rows);
}

}  // namespace kvbench
