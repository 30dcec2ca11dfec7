/*
 * Provides the helpers the view tests share. RecordingFilters writes each server-filter call as
 * one line of text. setDirectories puts small directory lists into the shared Utils state.
 * BoundView gives a view a window with a toolbar, filter slots, a grid and an event source, and
 * binds them to it. The remaining helpers build and read recordsets, set a query's filters
 * (resetFilters, relative, setRange), run PrepQuery cases against the recorder, and start a run or
 * feed it a finished result. A test usually binds a view, sets a database or directories, sets
 * filters, runs, and then reads rows through the grid or rowsOf.
 */
#include "viewfixture.h"

#include <QDate>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "analysis/control/utils.h"
#include "analysisservices/services.h"
#include "components/dispatch.h"
#include "automation/format.h"
#include "fennick/merrow.h"
#include "fennick/tavish.h"
#include "support/demodatabase.h"
#include "support/endtest.h"
#include "support/wait.h"

namespace kvtest {

using namespace kv::analysis;

// Empty is checked before Null, and array cells are rendered recursively, so a two-cell array of
// "All" and 3 prints as "[All,3]".
QString RecordingFilters::text(const kv::Value& v) {
  if (v.isEmpty()) return QStringLiteral("Empty");
  if (v.isNull()) return QStringLiteral("Null");
  if (v.isArray()) {
    QStringList parts;
    for (const kv::Value& c : v.toArray().cells()) parts << text(c);
    return QStringLiteral("[%1]").arg(parts.join(QLatin1Char(',')));
  }
  // Dates are serial day counts from 1899-12-30, so day 2 prints as 1900-01-01.
  if (v.type() == kv::VarType::Date)
    return QDate(1899, 12, 30).addDays(v.toDate().day()).toString(QStringLiteral("yyyy-MM-dd"));
  return v.toString();
}

void RecordingFilters::SetDateFilter(const kv::Value& a, const kv::Value& b, int owner, int kind) {
  // Each call is kept as one text line in call order; tests match these strings exactly, so the
  // format of every line must stay as it is.
  calls << QStringLiteral("SetDateFilter(%1, %2, %3, %4)").arg(text(a), text(b)).arg(owner).arg(kind);
}
void RecordingFilters::SetFilterText(const QString& t, int owner, int kind) {
  calls << QStringLiteral("SetFilterText(%1, %2, %3)").arg(t).arg(owner).arg(kind);
}
void RecordingFilters::SetDealTypeFilter(const kv::Value& v, int owner) {
  calls << QStringLiteral("SetDealTypeFilter(%1, %2)").arg(text(v)).arg(owner);
}
void RecordingFilters::SetCurrencyFilter(const kv::Value& v, int owner) {
  calls << QStringLiteral("SetCurrencyFilter(%1, %2)").arg(text(v)).arg(owner);
}
void RecordingFilters::SetPairFilter(const kv::Value& v, int owner) {
  calls << QStringLiteral("SetPairFilter(%1, %2)").arg(text(v)).arg(owner);
}
void RecordingFilters::SetBankFilter(const kv::Value& v, int owner) {
  calls << QStringLiteral("SetBankFilter(%1, %2)").arg(text(v)).arg(owner);
}
void RecordingFilters::SetTCIDFilter(const kv::Value& v, int owner) {
  calls << QStringLiteral("SetTCIDFilter(%1, %2)").arg(text(v)).arg(owner);
}
void RecordingFilters::SetAttributeFilter(const kv::Value& v, int owner) {
  calls << QStringLiteral("SetAttributeFilter(%1, %2)").arg(text(v)).arg(owner);
}
void RecordingFilters::SetDeskFilter(const kv::Value& v, int owner) {
  calls << QStringLiteral("SetDeskFilter(%1, %2)").arg(text(v)).arg(owner);
}
// An empty key list returns an empty Value; any other list resolves to the same one-cell list
// "resolved", whatever keys it holds.
kv::Value RecordingFilters::ResolveCategoryKeys(const kv::Value& keys) {
  calls << QStringLiteral("ResolveCategoryKeys(%1)").arg(text(keys));
  if (keys.isEmpty()) return {};
  return list({kv::Value(QStringLiteral("resolved"))});
}
void RecordingFilters::SetCategoryFilter(const kv::Value& v, int owner) {
  calls << QStringLiteral("SetCategoryFilter(%1, %2)").arg(text(v)).arg(owner);
}
// The result is storeDealersOk, so a test can make storing fail without changing the recorded
// line.
bool RecordingFilters::StoreDealerList(const kv::Value& ids, int owner, const kv::Value& names) {
  calls << QStringLiteral("StoreDealerList(%1, %2, %3)").arg(text(ids)).arg(owner).arg(text(names));
  return storeDealersOk;
}
bool RecordingFilters::StoreNostroList(const kv::Value& list, int owner) {
  calls << QStringLiteral("StoreNostroList(%1, %2)").arg(text(list)).arg(owner);
  return storeNostroOk;
}

namespace {

// Builds a two-row array with one column per entry: row 0 holds the text and row 1 the id. Three
// entries give columns 0 to 2.
kv::Value table(std::initializer_list<std::pair<const char*, kv::Value>> rows) {
  kv::Array a(0, 1, 0, static_cast<std::int32_t>(rows.size()) - 1);
  std::int32_t i = 0;
  for (const auto& [text, id] : rows) {
    a.at(0, i) = kv::Value(QString::fromLatin1(text));
    a.at(1, i) = id;
    ++i;
  }
  return kv::Value(std::move(a));
}

}  // namespace

// Overwrites the shared Utils lists for every later test in the process. Dealer and TCID ids are
// strings, while the other lists use integer ids.
void setDirectories() {
  Utils::State& s = Utils::state();
  s.PairList = table({{"EUR/USD", std::int32_t(1)}, {"USD/JPY", std::int32_t(2)}, {"GBP/USD", std::int32_t(3)}});
  s.CurrencyList = table({{"USD", std::int32_t(1)}, {"EUR", std::int32_t(2)}, {"JPY", std::int32_t(3)}});
  s.DealerList = table({{"AVDEEV A.", kv::Value("D1")}, {"BAUER K.", kv::Value("D2")}, {"O'NEIL P.", kv::Value("D9")}});
  s.DeskList = table({{"Spot Desk", std::int32_t(1)}, {"Forward Desk", std::int32_t(2)}});
  s.LocalTCIDList = table({{"T1", kv::Value("T1")}, {"T2", kv::Value("T2")}});
  s.AttributeList = table({{"Hedge", std::int32_t(1)}, {"Internal", std::int32_t(2)}});
}

// Each tool's caption is its key with the "ID_" prefix dropped, so "ID_refresh" shows as
// "refresh".
BoundView::BoundView(AnalysisView* v, bool bind) : view(v) {
  auto* layout = new QVBoxLayout(&window);
  toolbar = new kv::widgets::Toolbar(&window);
  for (const char* key : {"ID_refresh", "ID_undo", "ID_ListParams", "ID_ShowTicket", "ID_WithArchive", "ID_expand",
                          "ID_collapse", "ID_Expand_Selection", "ID_PrintSelection", "ID_PrintAll", "ID_Recalculate"})
    toolbar->addTool(QString::fromLatin1(key), kv::widgets::tkButton, QString::fromLatin1(key).mid(3));
  for (const char* key : {"ID_ShowSummary", "ID_ShowDetails", "ID_WithRecalculate", "ID_DetailWIndow",
                          "ID_WithCommission", "ID_WithTaxe", "ID_ReutersRate", "ID_RateSource", "ID_WithRollower",
                          "ID_WithNetting"})
    toolbar->addTool(QString::fromLatin1(key), kv::widgets::tkStateButton, QString::fromLatin1(key).mid(3));
  toolbar->addTool(QStringLiteral("ID_AdminRate"), kv::widgets::tkButton, QStringLiteral("AdminRate"));
  // The profit band with its two totals, and the band of the count of positions they
  // leave out, hidden until a profit view shows them.
  for (const char* key : {"ID_Profit", "ID_ProffitWithCommission"})
    toolbar->addTool(QString::fromLatin1(key), kv::widgets::tkLabel, QString::fromLatin1(key).mid(3));
  // The not-valued count and both bands start hidden; a profit view has to show them itself.
  toolbar->addTool(QStringLiteral("ID_NotValued"), kv::widgets::tkLabel, QString())->setVisible(false);
  toolbar->addBand(QStringLiteral("Profit_Loss"), {QStringLiteral("ID_Profit"), QStringLiteral("ID_ProffitWithCommission")})
      ->setVisible(false);
  toolbar->addBand(QStringLiteral("NotValued"), {QStringLiteral("ID_NotValued")})->setVisible(false);
  layout->addWidget(toolbar);
  auto* panel = new QWidget(&window);
  auto* panelLayout = new QHBoxLayout(panel);
  // The four date slots get a Tavish, the relative, netting, date-type, counterparty and category
  // slots get a PropertyBox, and every other slot gets a Merrow. Each slot has a label "Slot i".
  for (int i = 0; i < kFilterSlots; ++i) {
    labels[static_cast<std::size_t>(i)] = new QLabel(QStringLiteral("Slot %1").arg(i), panel);
    QWidget* c = nullptr;
    if (i == slotStartDate || i == slotEndDate || i == slotStartValDate || i == slotEndValDate)
      c = new kv::fennick::Tavish(panel);
    else if (i == slotRelative || i == slotNetting || i == slotTypeDate || i == slotCounterparty || i == slotCategory)
      c = new PropertyBox(panel);
    else
      c = new kv::fennick::Merrow(panel);
    controls[static_cast<std::size_t>(i)] = c;
    panelLayout->addWidget(labels[static_cast<std::size_t>(i)]);
    panelLayout->addWidget(c);
  }
  // The filter panel stays hidden; tests set slot properties directly instead of through the
  // screen.
  panel->hide();
  grid = new kv::widgets::ReportGrid(&window);
  layout->addWidget(grid);
  window.resize(1100, 520);

  // The control's row read: the row of MainRecordset at the row index, field by
  // the column's data field, then the view's own texts.
  grid->setRowReader([this](int rowIndex, kv::Value& bookmark, kv::widgets::GridRowValues& values) {
    // With no recordset, or a closed one (state 0), the row keeps whatever values it had.
    kv::ado::RecordsetPtr rs = view->MainRecordset();
    if (!rs || rs->state() == 0) return;
    rs->setAbsolutePosition(rowIndex);
    bookmark = kv::Value(static_cast<std::int32_t>(rs->bookmark()));
    const auto& columns = grid->columns();
    if (values.count() < columns.count()) values = kv::widgets::GridRowValues(columns.count());
    // Grid columns are 1-based. A column whose data field is not in the recordset keeps its
    // previous value.
    for (int i = 1; i <= columns.count(); ++i) {
      const int f = rs->fieldIndex(columns.item(i).dataField());
      if (f >= 0) values.setValue(i, rs->value(f));
    }
    // The row goes to UnboundChangeData as a RowValues copy, and the view's edits are copied back,
    // so its own texts override the field values.
    RowValues rv(values.count());
    rv.all() = values.raw();
    view->UnboundChangeData(rv);
    values.raw() = rv.all();
  });

  // These counters let tests check how often the view started progress, ended it, or reselected a
  // table, and with which pair and counts.
  QObject::connect(&util, &EventClass::InitProgress, [this](int) { ++initProgress; });
  QObject::connect(&util, &EventClass::UnActivProgress, [this] { ++unActiv; });
  QObject::connect(&util, &EventClass::ReSelectTabl, [this](QString& pair, int deals, int pairs) {
    ++reselect;
    lastPair = pair;
    lastDeals = deals;
    lastPairs = pairs;
  });

  // The recorder is set even for an unbound view, so PrepQuery calls are recorded either way.
  base()->setServerFilters(filters);
  // Unbound views never get the toolbar, grid, filter slots, settings or util.
  if (!bind) return;
  view->setMain_Menu(toolbar);
  view->setMain_Table(grid);
  for (int i = 0; i < kFilterSlots; ++i)
    view->setQPControl(i, FilterControl{labels[static_cast<std::size_t>(i)], controls[static_cast<std::size_t>(i)], false});
  AllSettings s;
  view->setViewSetting(s);
  view->SetUtil(&util);
}

// Any running query is cancelled first, so no result arrives after the fixture's parts are gone.
BoundView::~BoundView() {
  if (view) view->CancelRun();
  // A shown window lays its grid out as it closes, which reads the view's rows: it
  // closes while the view is there.
  window.hide();
}

// Looks the column up by key, then reads the grid's text at that column's index.
QString BoundView::cell(int rowIndex, const QString& columnKey) {
  return grid->cellText(rowIndex, grid->columns().item(columnKey).index());
}

// Every field is created nullable, and the recordset is opened before rows are appended.
kv::ado::RecordsetPtr result(std::initializer_list<std::pair<const char*, kv::ado::DataType>> fields,
                             const std::vector<std::vector<kv::Value>>& rows) {
  kv::ado::RecordsetPtr rs = kv::ado::Recordset::create();
  for (const auto& [name, type] : fields) rs->appendField(QString::fromLatin1(name), type, 0, kv::ado::adFldIsNullable);
  rs->open();
  for (const std::vector<kv::Value>& r : rows) rs->appendRow(r);
  return rs;
}

// The filter is cleared first so every row is read, not just the visible ones; the cursor is left
// at eof.
std::vector<std::map<QString, kv::Value>> rowsOf(const kv::ado::RecordsetPtr& rs) {
  std::vector<std::map<QString, kv::Value>> out;
  rs->clearFilter();
  for (rs->moveFirst(); !rs->eof(); rs->moveNext()) {
    std::map<QString, kv::Value> r;
    for (int i = 0; i < rs->fieldCount(); ++i) r[rs->fieldName(i)] = rs->value(i);
    out.push_back(std::move(r));
  }
  return out;
}

// Date bounds become "All" and the lists become one-cell "All" lists. Pair2, TCID and Netting keep
// their values. The five multi-select slot controls are also set back to "All".
void resetFilters(BoundView& b) {
  const kv::Value all(QStringLiteral("All"));
  FilterValues& f = b.view->Filters();
  f.Relative = false;
  for (kv::Value* v : {&f.ValDate, &f.ValLong, &f.EndDate, &f.EndLong, &f.ValDate1, &f.ValLong1, &f.EndDate1, &f.EndLong1})
    *v = all;
  for (kv::Value* v : {&f.Dealer, &f.Deal, &f.Bank, &f.Pair, &f.Status, &f.Client, &f.Attributes, &f.LoroNostro})
    *v = list({all});
  f.KeyArray = kv::Value();
  for (int slot : {slotPair, slotCurrency, slotDealer, slotDesk, slotAttributes})
    kv::com::setProperty(b.controls[static_cast<std::size_t>(slot)], QStringLiteral("ArrayChecked"), all);
}

// With start -3, ValLong becomes -3 and ValDate today minus three days. A string end such as "All"
// is stored in both EndLong and EndDate; an end of 0 makes EndDate today.
void relative(FilterValues& f, int start, const kv::Value& end) {
  const auto plus = [](int days) { return kv::Value(kv::Date::fromSerial(kv::Date::today().day() + days)); };
  f.Relative = true;
  f.ValLong = kv::Value(std::int32_t(start));
  f.ValDate = plus(start);
  f.EndLong = end;
  f.EndDate = end.isString() ? end : plus(end.toInt32());
}

// All cases share one bound view, so each case's reset must undo what the case before it set.
void runPrepCases(AnalysisView* view, const std::vector<PrepCase>& cases, const std::function<void(BoundView&)>& reset) {
  BoundView b(view);
  setDirectories();
  // The directory lists are loaded into the slot controls so PrepQuery can map the checked names
  // to ids.
  for (int slot : {slotDealer, slotDesk, slotPair, slotCurrency, slotAttributes}) {
    const Utils::State& u = Utils::state();
    const kv::Value data = slot == slotDealer ? u.DealerList : slot == slotDesk ? u.DeskList
                           : slot == slotPair ? u.PairList : slot == slotCurrency ? u.CurrencyList : u.AttributeList;
    kv::com::setProperty(b.controls[static_cast<std::size_t>(slot)], QStringLiteral("SArrayData"), data);
  }
  for (const PrepCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset(b);
    c.setup(b.view->Filters(), b);
    // The recorder is cleared after setup, so only calls made by PrepQuery are checked. Expected
    // calls may appear in any order; a forbidden entry is a prefix that no call may start with.
    b.filters->calls.clear();
    b.view->PrepQuery();
    const QString all = b.filters->calls.join(QLatin1Char('\n'));
    for (const QString& call : c.expected)
      EXPECT_TRUE(b.filters->calls.contains(call)) << call.toStdString() << "\n in: " << all.toStdString();
    for (const QString& prefix : c.forbidden)
      for (const QString& call : b.filters->calls) EXPECT_FALSE(call.startsWith(prefix)) << call.toStdString();
  }
}

// Builds the demo database in the sandbox with the given number of live deals and 10 archived
// deals, then points the shared user context at it with fixed user and formats.
void useDemoDatabase(const QString& fileName, int liveDeals) {
  kv::db::DemoOptions o;
  o.liveDeals = liveDeals;
  o.archiveDeals = 10;
  const QString path = sandboxDemoDatabase(fileName, o);
  auto& context = kv::analysisservices::UserContext::instance();
  context.setConnectionString(kv::db::connectionStringFor(path));
  context.setUserName(QStringLiteral("tester"));
  context.setValueFormat(QStringLiteral("#,##0.00"));
  context.setRateFormat(kv::analysisservices::UserContext::defaultRateFormat());
}

// kNames is indexed by the mode value, so each mode must be 0, 1 or 2.
void checkDisplayModes(BoundView& b, std::initializer_list<DisplayMode> modes) {
  runOrEndTest("checkDisplayModes", [&] {
    static const char* const kNames[] = {"detail", "summary", "all"};
    for (const DisplayMode& m : modes) {
      SCOPED_TRACE(kNames[m.mode]);
      AllSettings s = b.view->ViewSetting();
      s.DisplaySetting = m.mode;
      b.view->setViewSetting(s);
      b.view->RebindTable();
      EXPECT_EQ(b.grid->itemCount(), m.rows);
      const kv::ado::RecordsetPtr rs = b.view->MainRecordset();
      ASSERT_TRUE(rs);
      EXPECT_EQ(rs->recordCount(), m.rows);
      // In detail or summary mode, every visible row's Summary flag must match the mode, with a
      // missing value taken as false; "all" mode mixes both kinds.
      if (m.mode != vwAll) {
        const int summary = rs->fieldIndex(QStringLiteral("Summary"));
        for (kv::ado::Bookmark bm : rs->visibleRows())
          EXPECT_EQ(rs->valueAt(bm, summary).toBoolOr(false), m.mode == vwSummary) << "row " << bm;
      }
      EXPECT_EQ(tool(b, "ID_PrintSelection").enabled(), m.mode != vwSummary);
    }
  });
}

// The table and deal numbers are reset and the recordset renewed before rs is handed over as if
// the server query had just finished.
void complete(BoundView& b, const kv::ado::RecordsetPtr& rs) {
  b.view->setNumTable(0);
  b.view->setNumDeal(0);
  b.view->RenewRecordset();
  b.base()->QueryComplete(nullptr, rs);
}

// Fixed value and rate formats keep the expected grid texts the same from one run to the next.
void WorkedExampleTest::useDatabase(const QString& path) {
  auto& context = kv::analysisservices::UserContext::instance();
  context.setConnectionString(kv::db::connectionStringFor(path));
  context.setUserName(QStringLiteral("tester"));
  context.setValueFormat(QStringLiteral("#,##0.00"));
  context.setRateFormat(QStringLiteral("0.0000"));
  kv::analysis::Utils::state().GridValueFormat = QStringLiteral("#,##0.00");
}

void WorkedExampleTest::SetUp() {
  messages.clear();
  kv::analysisservices::MessageReporter::setHook([this](const QString& text, const QString&) { messages << text; });
}

// Removing the hook stops later reports from writing into this fixture after it is gone.
void WorkedExampleTest::TearDown() { kv::analysisservices::MessageReporter::setHook(nullptr); }

void WorkedExampleTest::setRange(BoundView& b, const kv::Value& from, const kv::Value& to) {
  using namespace kv::analysis;
  const kv::Value all(QStringLiteral("All"));
  // A date becomes its day offset from today, so a date five days ahead gives 5; strings such as
  // "All" pass through unchanged.
  const auto offset = [&](const kv::Value& d) {
    return d.isString() ? d
                        : kv::Value(std::int32_t(QDate::currentDate().daysTo(d.toDate().toQDate())));
  };
  FilterValues& f = b.view->Filters();
  f.Relative = false;
  f.ValDate = from;
  f.ValLong = offset(from);
  f.EndDate = to;
  f.EndLong = offset(to);
  f.ValDate1 = f.ValLong1 = f.EndDate1 = f.EndLong1 = all;
  for (kv::Value* v : {&f.Dealer, &f.Deal, &f.Bank, &f.Pair, &f.Pair2, &f.Status, &f.Client, &f.Attributes})
    *v = list({all});
  f.Netting = QStringLiteral("All");
  f.KeyArray = kv::Value();
  for (int slot : {slotCurrency, slotPair, slotDealer, slotDesk, slotAttributes})
    kv::com::setProperty(b.controls[static_cast<std::size_t>(slot)], QStringLiteral("ArrayChecked"), all);
}

// The default server filters replace the recorder, so the query really runs; the test ends if the
// run is still going after 20 s.
void WorkedExampleTest::run(BoundView& b) {
  runOrEndTest("run", [&] {
    b.base()->setServerFilters(kv::analysis::views::defaultServerFilters());
    b.view->StartAnalyser();
    KV_ASSERT_WAIT(!b.view->IsRunning(), 20000);
  });
}

}  // namespace kvtest
