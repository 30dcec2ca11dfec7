#pragma once
// A bound report view without the control: a grid that reads its rows as the
// control does, a toolbar with the tools the views touch, the 18 query-panel slots
// with real filter controls, an event bridge whose events are counted, and a
// recorder in place of the server-side filter state.

#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QLabel>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "analysis/control/analysisview.h"
#include "analysis/views/serverfilters.h"
#include "analysis/views/viewbase.h"
#include "automation/value.h"
#include "support/valuelists.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

namespace kvtest {

// A list or dialog-button slot of the query panel: its text and its caption.
class PropertyBox : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString Text READ text WRITE setText)
  Q_PROPERTY(QString Titul READ titul WRITE setTitul)
 public:
  using QWidget::QWidget;
  QString text() const { return text_; }
  void setText(const QString& t) { text_ = t; }
  QString titul() const { return titul_; }
  void setTitul(const QString& t) { titul_ = t; }

 private:
  QString text_, titul_;
};

// Records every filter call as one text line: "Name(arg, arg, ...)".
class RecordingFilters : public kv::analysis::views::ServerFilters {
 public:
  QStringList calls;
  bool storeDealersOk = true;
  bool storeNostroOk = true;

  static QString text(const kv::Value& v);
  void SetDateFilter(const kv::Value& a, const kv::Value& b, int owner, int kind) override;
  void SetFilterText(const QString& t, int owner, int kind) override;
  void SetDealTypeFilter(const kv::Value& v, int owner) override;
  void SetCurrencyFilter(const kv::Value& v, int owner) override;
  void SetPairFilter(const kv::Value& v, int owner) override;
  void SetBankFilter(const kv::Value& v, int owner) override;
  void SetTCIDFilter(const kv::Value& v, int owner) override;
  void SetAttributeFilter(const kv::Value& v, int owner) override;
  void SetDeskFilter(const kv::Value& v, int owner) override;
  kv::Value ResolveCategoryKeys(const kv::Value& keys) override;
  void SetCategoryFilter(const kv::Value& v, int owner) override;
  bool StoreDealerList(const kv::Value& ids, int owner, const kv::Value& names) override;
  bool StoreNostroList(const kv::Value& list, int owner) override;
};

struct BoundView {
  explicit BoundView(kv::analysis::AnalysisView* view, bool bind = true);
  ~BoundView();

  QWidget window;
  kv::widgets::Toolbar* toolbar = nullptr;
  kv::widgets::ReportGrid* grid = nullptr;
  std::array<QLabel*, kv::analysis::kFilterSlots> labels{};
  std::array<QWidget*, kv::analysis::kFilterSlots> controls{};
  kv::analysis::EventClass util;
  std::unique_ptr<kv::analysis::AnalysisView> view;
  std::shared_ptr<RecordingFilters> filters = std::make_shared<RecordingFilters>();

  int initProgress = 0, unActiv = 0, reselect = 0;
  QString lastPair;
  int lastDeals = -1, lastPairs = -1;

  kv::analysis::views::ViewBase* base() const { return static_cast<kv::analysis::views::ViewBase*>(view.get()); }
  // The text the grid shows in a cell of a data row (1-based row index).
  QString cell(int rowIndex, const QString& columnKey);
};

// Values as the results and filters hold them.
inline kv::Value i32(int v) { return kv::Value(std::int32_t(v)); }
inline kv::Value money(double v) { return kv::Value(kv::Currency::fromDouble(v)); }
inline kv::Value day(const char* isoDate) {
  return kv::Value(kv::Date::fromQDate(QDate::fromString(QString::fromLatin1(isoDate), Qt::ISODate)));
}
inline kv::Value at(const char* isoDateTime) {
  return kv::Value(kv::Date::fromQDateTime(QDateTime::fromString(QString::fromLatin1(isoDateTime), Qt::ISODate)));
}
// Today plus some days as ISO text (the recorder's form of a date).
inline QString isoToday(int offset = 0) { return QDate::currentDate().addDays(offset).toString(Qt::ISODate); }

// A result recordset as a procedure returns it.
kv::ado::RecordsetPtr result(std::initializer_list<std::pair<const char*, kv::ado::DataType>> fields,
                             const std::vector<std::vector<kv::Value>>& rows);
// A recordset's rows as maps of field values, in order (its filter cleared).
std::vector<std::map<QString, kv::Value>> rowsOf(const kv::ado::RecordsetPtr& rs);

// Every filter member back to "no restriction", absolute and open dates, and the
// list controls unticked.
void resetFilters(BoundView& b);
// A relative first date range from today + start to `end` (an offset or "All").
void relative(kv::analysis::FilterValues& f, int start, const kv::Value& end);

// One PrepQuery case: the filter set-up, the calls that must reach the server and
// the call prefixes that must not.
struct PrepCase {
  const char* name;
  std::function<void(kv::analysis::FilterValues&, BoundView&)> setup;
  QStringList expected;
  QStringList forbidden{};
};
// Binds the view (directories in its list controls) and runs each case's PrepQuery
// after `reset`.
void runPrepCases(kv::analysis::AnalysisView* view, const std::vector<PrepCase>& cases,
                  const std::function<void(BoundView&)>& reset);

// The directories the filter controls and value lists read (set on the thread).
void setDirectories();

// A tool of the bound view's toolbar by key.
inline kv::widgets::ToolbarTool& tool(BoundView& b, const char* key) { return b.toolbar->item(QLatin1String(key)); }
// A run that completes with a prepared result, as the refresh starts it.
void complete(BoundView& b, const kv::ado::RecordsetPtr& rs);

// One display mode of a view with summary rows and the grid rows it must show.
struct DisplayMode {
  kv::analysis::View mode;
  int rows;
};
// Switches the bound view through the modes in order, each followed by the view's
// rebind (as the control's display tools do): each mode shows its number of grid
// rows, detail mode data rows only and summary mode summary rows only, and
// "ID_PrintSelection" is off in summary mode alone. A failed check ends the test.
void checkDisplayModes(BoundView& b, std::initializer_list<DisplayMode> modes);

// The ground of the tests of views bound without the control over a small
// worked-example database: the user context on the database (user "tester", amounts
// "#,##0.00", rates "0.0000"), the messages the views show collected, filters set to
// a date range and runs against the database.
class WorkedExampleTest : public ::testing::Test {
 protected:
  // Points the user context at the database at `path`; for SetUpTestSuite.
  static void useDatabase(const QString& path);
  void SetUp() override;
  void TearDown() override;
  // Every filter back to no restriction (lists and netting "All", no categories, the
  // list controls ticked "All"); absolute dates from `from` to `to`.
  static void setRange(BoundView& b, const kv::Value& from, const kv::Value& to);
  // Runs the view against the database and waits for its end (the test ends when it
  // does not end).
  static void run(BoundView& b);

  QStringList messages;
};
// Points the user context at the demo database `fileName` in the sandbox, built with
// `liveDeals` live deals on first use, as user "tester" with the grid's formats.
void useDemoDatabase(const QString& fileName, int liveDeals);

}  // namespace kvtest
