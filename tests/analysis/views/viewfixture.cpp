#include "viewfixture.h"

#include <QDate>
#include <QVBoxLayout>

#include "analysis/control/utils.h"
#include "analysisservices/services.h"
#include "components/dispatch.h"
#include "automation/format.h"
#include "fennick/merrow.h"
#include "fennick/tavish.h"
#include "support/demodatabase.h"

namespace kvtest {

using namespace kv::analysis;

QString RecordingFilters::text(const kv::Value& v) {
  if (v.isEmpty()) return QStringLiteral("Empty");
  if (v.isNull()) return QStringLiteral("Null");
  if (v.isArray()) {
    QStringList parts;
    for (const kv::Value& c : v.toArray().cells()) parts << text(c);
    return QStringLiteral("[%1]").arg(parts.join(QLatin1Char(',')));
  }
  if (v.type() == kv::VarType::Date)
    return QDate(1899, 12, 30).addDays(v.toDate().day()).toString(QStringLiteral("yyyy-MM-dd"));
  return v.toString();
}

void RecordingFilters::SetDateFilter(const kv::Value& a, const kv::Value& b, int owner, int kind) {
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
kv::Value RecordingFilters::ResolveCategoryKeys(const kv::Value& keys) {
  calls << QStringLiteral("ResolveCategoryKeys(%1)").arg(text(keys));
  if (keys.isEmpty()) return {};
  return list({kv::Value(QStringLiteral("resolved"))});
}
void RecordingFilters::SetCategoryFilter(const kv::Value& v, int owner) {
  calls << QStringLiteral("SetCategoryFilter(%1, %2)").arg(text(v)).arg(owner);
}
bool RecordingFilters::StoreDealerList(const kv::Value& ids, int owner, const kv::Value& names) {
  calls << QStringLiteral("StoreDealerList(%1, %2, %3)").arg(text(ids)).arg(owner).arg(text(names));
  return storeDealersOk;
}

namespace {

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

void setDirectories() {
  Utils::State& s = Utils::state();
  s.PairList = table({{"EUR/USD", std::int32_t(1)}, {"USD/JPY", std::int32_t(2)}, {"GBP/USD", std::int32_t(3)}});
  s.CurrencyList = table({{"USD", std::int32_t(1)}, {"EUR", std::int32_t(2)}, {"JPY", std::int32_t(3)}});
  s.DealerList = table({{"AVDEEV A.", kv::Value("D1")}, {"BAUER K.", kv::Value("D2")}, {"O'NEIL P.", kv::Value("D9")}});
  s.DeskList = table({{"Spot Desk", std::int32_t(1)}, {"Forward Desk", std::int32_t(2)}});
  s.LocalTCIDList = table({{"T1", kv::Value("T1")}, {"T2", kv::Value("T2")}});
  s.AttributeList = table({{"Hedge", std::int32_t(1)}, {"Internal", std::int32_t(2)}});
}

BoundView::BoundView(AnalysisView* v, bool bind) : view(v) {
  auto* layout = new QVBoxLayout(&window);
  toolbar = new kv::widgets::Toolbar(&window);
  for (const char* key : {"ID_refresh", "ID_undo", "ID_ListParams", "ID_ShowTicket", "ID_WithArchive", "ID_expand",
                          "ID_collapse", "ID_Expand_Selection", "ID_PrintSelection", "ID_PrintAll", "ID_Recalculate"})
    toolbar->addTool(QString::fromLatin1(key), kv::widgets::tkButton, QString::fromLatin1(key).mid(3));
  for (const char* key : {"ID_ShowSummary", "ID_ShowDetails", "ID_WithRecalculate", "ID_DetailWIndow",
                          "ID_WithCommission", "ID_WithTaxe", "ID_ReutersRate", "ID_RateSource"})
    toolbar->addTool(QString::fromLatin1(key), kv::widgets::tkStateButton, QString::fromLatin1(key).mid(3));
  toolbar->addTool(QStringLiteral("ID_AdminRate"), kv::widgets::tkButton, QStringLiteral("AdminRate"));
  // The profit band with its two totals, hidden until a profit view shows it.
  for (const char* key : {"ID_Profit", "ID_ProffitWithCommission"})
    toolbar->addTool(QString::fromLatin1(key), kv::widgets::tkLabel, QString::fromLatin1(key).mid(3));
  toolbar->addBand(QStringLiteral("Profit_Loss"), {QStringLiteral("ID_Profit"), QStringLiteral("ID_ProffitWithCommission")})
      ->setVisible(false);
  layout->addWidget(toolbar);
  auto* panel = new QWidget(&window);
  auto* panelLayout = new QHBoxLayout(panel);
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
  panel->hide();
  grid = new kv::widgets::ReportGrid(&window);
  layout->addWidget(grid);
  window.resize(1100, 520);

  // The control's row read: the row of MainRecordset at the row index, field by
  // the column's data field, then the view's own texts.
  grid->setRowReader([this](int rowIndex, kv::Value& bookmark, kv::widgets::GridRowValues& values) {
    kv::ado::RecordsetPtr rs = view->MainRecordset();
    if (!rs || rs->state() == 0) return;
    rs->setAbsolutePosition(rowIndex);
    bookmark = kv::Value(static_cast<std::int32_t>(rs->bookmark()));
    const auto& columns = grid->columns();
    if (values.count() < columns.count()) values = kv::widgets::GridRowValues(columns.count());
    for (int i = 1; i <= columns.count(); ++i) {
      const int f = rs->fieldIndex(columns.item(i).dataField());
      if (f >= 0) values.setValue(i, rs->value(f));
    }
    RowValues rv(values.count());
    rv.all() = values.raw();
    view->UnboundChangeData(rv);
    values.raw() = rv.all();
  });

  QObject::connect(&util, &EventClass::InitProgress, [this](int) { ++initProgress; });
  QObject::connect(&util, &EventClass::UnActivProgress, [this] { ++unActiv; });
  QObject::connect(&util, &EventClass::ReSelectTabl, [this](QString& pair, int deals, int pairs) {
    ++reselect;
    lastPair = pair;
    lastDeals = deals;
    lastPairs = pairs;
  });

  base()->setServerFilters(filters);
  if (!bind) return;
  view->setMain_Menu(toolbar);
  view->setMain_Table(grid);
  for (int i = 0; i < kFilterSlots; ++i)
    view->setQPControl(i, FilterControl{labels[static_cast<std::size_t>(i)], controls[static_cast<std::size_t>(i)], false});
  AllSettings s;
  view->setViewSetting(s);
  view->SetUtil(&util);
}

BoundView::~BoundView() {
  if (view) view->CancelRun();
}

QString BoundView::cell(int rowIndex, const QString& columnKey) {
  return grid->cellText(rowIndex, grid->columns().item(columnKey).index());
}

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

}  // namespace kvtest
