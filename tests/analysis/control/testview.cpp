/*
 * Builds a test report view over the demo database and a detail window that records calls. fill()
 * reads the Tickets table into an in-memory recordset: detail rows first, then one summary row per
 * pair. RebindTable() filters that recordset by the view's display setting and sizes the grid to
 * it. SetUtil() builds the grid columns and loads the stored layout, and ClearUtil() saves both
 * back before dropping the grid, menu and util pointers. StartAnalyser() either completes at once,
 * completes later from a 20 ms single-shot timer, or throws, depending on mode. The
 * optional-family members only record or store a value when has() reports that family.
 */
#include "testview.h"

#include <QDir>
#include <QFile>

#include <map>

#include "ado/connection.h"
#include "analysis/control/utils.h"
#include "analysisservices/services.h"
#include "database/demodata.h"
#include "support/demodatabase.h"
#include "testenv.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

namespace kvtest {

using namespace kv::analysis;

// Shared by every TestDetailWindow and never reset in this file, so the counts and log pile up
// over the whole process.
int TestDetailWindow::created = 0;
QStringList TestDetailWindow::log;

void useDemoDatabase() {
  // The flag is set only after every step has run, so an exception while creating the database
  // leaves the next call free to try again.
  static bool done = false;
  if (done) return;
  kv::db::DemoOptions o;
  o.liveDeals = 400;
  o.archiveDeals = 20;
  // A fixed base date, so the generated deals do not depend on the day the tests run.
  o.baseDate = QDate(2024, 6, 14);
  const QString path = sandboxDemoDatabase(QStringLiteral("control.db"), o);
  kv::analysisservices::UserContext::instance().setConnectionString(kv::db::connectionStringFor(path));
  kv::analysisservices::UserContext::instance().setUserName(QStringLiteral("tester"));
  done = true;
}

// Starts with an open recordset holding only the Summary field, so RebindTable has a recordset to
// filter before the first fill.
TestView::TestView(std::set<Family> f, QObject* parent) : AnalysisView(parent), families(std::move(f)) {
  setApp_Name(QStringLiteral("Test/View"));
  // Async mode uses this timer: a single-shot 20 ms wait before complete(), during which
  // IsRunning() reports true.
  pending_.setSingleShot(true);
  pending_.setInterval(20);
  connect(&pending_, &QTimer::timeout, this, &TestView::complete);
  auto rs = kv::ado::Recordset::create();
  rs->appendField(QStringLiteral("Summary"), kv::ado::adBoolean);
  rs->open();
  setMainRecordset(rs);
}

void TestView::fill() {
  useDemoDatabase();
  kv::ado::Connection c;
  c.open(kv::analysisservices::UserContext::instance().ConnectionString());
  // Rows with a null pair are left out because the pair is read with toInt32 below. The ordering
  // keeps each pair's detail rows together and in ticket order.
  auto src = c.execute(QStringLiteral(
      "SELECT PairCcy, TicketNum, DealerID, Volume1, ExchRate1 FROM Tickets WHERE PairCcy IS NOT NULL "
      "ORDER BY PairCcy, TicketNum"));
  auto rs = kv::ado::Recordset::create();
  // The field order must match the value order in the appendRow calls below: Summary, Caption,
  // TicketNum, DealerID, Amount, Rate.
  rs->appendField(QStringLiteral("Summary"), kv::ado::adBoolean);
  // The pair id as text: the grid shows the pair name from its value list.
  rs->appendField(QStringLiteral("Caption"), kv::ado::adVarWChar, 10, kv::ado::adFldIsNullable);
  rs->appendField(QStringLiteral("TicketNum"), kv::ado::adInteger, 0, kv::ado::adFldIsNullable);
  rs->appendField(QStringLiteral("DealerID"), kv::ado::adVarWChar, 10, kv::ado::adFldIsNullable);
  rs->appendField(QStringLiteral("Amount"), kv::ado::adCurrency, 0, kv::ado::adFldIsNullable);
  rs->appendField(QStringLiteral("Rate"), kv::ado::adDouble, 0, kv::ado::adFldIsNullable);
  rs->open();
  // An ordered map, so the summary rows come in ascending pair id after all the detail rows. For
  // example, pair 3 with volumes 100 and 50 gives one summary row with Amount 150.
  std::map<int, double> sums;
  for (src->moveFirst(); !src->eof(); src->moveNext()) {
    const int pair = src->value(0).toInt32();
    rs->appendRow({false, QString::number(pair), src->value(1), src->value(2), src->value(3), src->value(4)});
    sums[pair] += src->value(3).toDoubleOr();
  }
  // Summary rows leave ticket, dealer and rate null. UnboundChangeData keys on the null at index
  // 2.
  for (auto& [pair, sum] : sums) rs->appendRow({true, QString::number(pair), kv::Value::null(), kv::Value::null(), sum, kv::Value::null()});
  // Replaces the empty recordset from the constructor, or the one from an earlier run.
  setMainRecordset(rs);
}

void TestView::SetUtil(EventClass* u) {
  calls << QStringLiteral("SetUtil");
  util = u;
  // Without a grid only util is stored. No columns are built and no rebind is done.
  kv::widgets::ReportGrid* grid = Main_Table();
  if (!grid) return;
  auto& cols = grid->columns();
  cols.clear();
  auto& caption = cols.add(QStringLiteral("Pair"), QStringLiteral("Caption"));
  caption.setDataField(QStringLiteral("Caption"));
  caption.setHasValueList(true);
  // The Caption field holds the pair id as text, so the value list turns that id into the pair
  // name.
  Utils::FillPairValueList(&caption);
  cols.add(QStringLiteral("Ticket"), QStringLiteral("TicketNum")).setDataField(QStringLiteral("TicketNum"));
  cols.add(QStringLiteral("Dealer"), QStringLiteral("DealerID")).setDataField(QStringLiteral("DealerID"));
  auto& amount = cols.add(QStringLiteral("Amount"), QStringLiteral("Amount"));
  amount.setDataField(QStringLiteral("Amount"));
  amount.setFormat(QStringLiteral("#,##0.00"));
  cols.add(QStringLiteral("Rate"), QStringLiteral("Rate")).setDataField(QStringLiteral("Rate"));
  auto& note = cols.add(QStringLiteral("Note"), QStringLiteral("Note"));
  // Note has no data field, so its values come from FitchData.
  note.setFetchData(true);
  // The stored layout is loaded only after every column exists, so stored positions, captions and
  // widths can find their keys.
  Utils::LoadColumnLayout(App_Name(), &cols);
  RebindTable();
}

void TestView::ClearUtil() {
  calls << QStringLiteral("ClearUtil");
  // Settings and layout are written while the grid pointer is still set. Clearing mainTable_ first
  // would skip the layout save.
  Utils::WriteViewSettings(App_Name(), ViewSetting());
  if (Main_Table()) Utils::SaveColumnLayout(App_Name(), &Main_Table()->columns());
  mainTable_ = nullptr;
  mainMenu_ = nullptr;
  util = nullptr;
}

void TestView::StartAnalyser() {
  // Counts every start, including runs that throw or are cancelled later.
  ++runs;
  calls << QStringLiteral("StartAnalyser");
  // Progress is raised before the mode switch, so even a FailAfterInit run reports init progress
  // before it throws.
  if (util) util->RaiseInitProgress(0);
  switch (mode) {
    case Mode::Sync: complete(); break;
    case Mode::Async: pending_.start(); break;
    case Mode::FailAfterInit: throw kv::AutomationError(-2147217900, QStringLiteral("the run failed"));
  }
}

// Each completed run reopens a connection and rebuilds the whole recordset. It then tells util the
// run is over.
void TestView::complete() {
  ++completions;
  fill();
  RebindTable();
  if (util) util->RaiseUnActiv();
}

void TestView::CancelRun() {
  calls << QStringLiteral("CancelRun");
  // Stopping the timer means complete() never runs for this start, so completions stays behind
  // runs.
  pending_.stop();
}

void TestView::RebindTable() {
  auto rs = MainRecordset();
  if (!rs) return;
  // Detail keeps only rows with Summary false, summary keeps only rows with Summary true, and any
  // other setting clears the filter.
  switch (ViewSetting().DisplaySetting) {
    case vwDetail: rs->setFilter(QStringLiteral("Summary = False")); break;
    case vwSummary: rs->setFilter(QStringLiteral("Summary = True")); break;
    default: rs->setFilter(QString()); break;
  }
  if (Main_Table()) {
    // The item count is taken after the filter is set, so it counts only the rows that are
    // visible.
    Main_Table()->setItemCount(rs->recordCount());
    Main_Table()->rebind(false);
  }
}

// Ignores the column and returns "#" plus the bookmark as an integer; bookmark 7 gives "#7".
kv::Value TestView::FitchData(int colIndex, const kv::Value& rowBookmark) {
  Q_UNUSED(colIndex)
  return QStringLiteral("#%1").arg(rowBookmark.toInt32Or());
}

// Changes the row's values in place: when the value at index 2 is null, the value at index 3
// becomes "Total".
void TestView::UnboundChangeData(RowValues& values) {
  // Summary rows show no dealer.
  if (values.count() >= 3 && values.value(2).isNull()) values.value(3) = QStringLiteral("Total");
}

void TestView::Table_DblClick() {
  calls << QStringLiteral("Table_DblClick");
  // Only a view with the CurrentDet family and a menu sets the tool's state to 1. Otherwise only
  // the call is recorded.
  if (has(Family::CurrentDet) && Main_Menu()) Main_Menu()->item(QStringLiteral("ID_DetailWIndow")).setState(1);
}

void TestView::RowChange() {
  if (has(Family::RowChange)) calls << QStringLiteral("RowChange");
}
void TestView::setWithRecalc(bool on) {
  // When the family is absent the value is dropped, so the matching getter stays false.
  if (has(Family::WithRecalc)) withRecalc = on;
}
void TestView::setWithCommission(bool on) {
  if (has(Family::WithCommission)) withCommission = on;
}
void TestView::setWithAdminRate(bool on) {
  if (has(Family::WithAdminRate)) withAdminRate = on;
}
void TestView::ShowReutersRate() {
  if (has(Family::ReutersRate)) calls << QStringLiteral("ShowReutersRate");
}
void TestView::HideReutersRate() {
  if (has(Family::ReutersRate)) calls << QStringLiteral("HideReutersRate");
}
void TestView::setWithTaxe(bool on) {
  if (has(Family::WithTaxe)) withTaxe = on;
}
void TestView::setWithNetting(bool on) {
  if (has(Family::WithNetting)) withNetting = on;
}
void TestView::setWithRollower(bool on) {
  if (has(Family::WithRollower)) withRollower = on;
}
void TestView::SetNewPair(DetailView v) {
  // Records the detail view as its integer value after the colon.
  if (has(Family::SetNewPair)) calls << QStringLiteral("SetNewPair:%1").arg(static_cast<int>(v));
}

}  // namespace kvtest
