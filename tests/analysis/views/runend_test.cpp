// Every view's run in the real control ends whatever goes wrong: a procedure the
// database lacks (a file made by an older version), a procedure that fails while it
// runs, and a fill that throws half-way. The run then ends with the progress ended,
// IsRunning false, one message and no half-built rows, and the next refresh runs.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <sqlite3.h>

#include "analysis/views/brokersposition.h"
#include "analysis/views/cashflow.h"
#include "analysis/views/currencyposition.h"
#include "analysis/views/dealersreport.h"
#include "analysis/views/deporeport.h"
#include "analysis/views/depoposition.h"
#include "analysis/views/forwardposition.h"
#include "analysis/views/netting.h"
#include "analysis/views/openposition.h"
#include "analysis/views/profitcurrency.h"
#include "analysis/views/profitloss.h"
#include "analysis/views/profitlossdepo.h"
#include "analysis/views/profitlossdeporange.h"
#include "analysis/views/profitlossrange.h"
#include "analysis/views/singlecurrency.h"
#include "automation/error.h"
#include "controlfixture.h"
#include "database/demodata.h"
#include "support/wait.h"
#include "testenv.h"
#include "widgets/toolbar.h"

using namespace kv::analysis;
using kv::analysisservices::UserContext;

namespace {

// Window types a host gives the classes it creates itself.
constexpr int kHostDealersReport = 1072;
constexpr int kHostDepoReport = 1070;

// Whether the fills of the views below throw, and how many fills began.
bool gFillThrows = false;
int gFills = 0;

// A view whose fill, when gFillThrows is set, stops with an error after it has built
// its rows.
template <class V>
class ThrowingFill : public V {
 public:
  using V::V;
  void FillViewRecordset() override {
    ++gFills;
    V::FillViewRecordset();
    if (gFillThrows) throw kv::AutomationError(kv::err::Overflow, QStringLiteral("Fill stopped."));
  }
};

// The view of a window type (or host type).
AnalysisView* createView(int type, QObject* parent) {
  switch (type) {
    case kmOpenPosition: return new ThrowingFill<views::OpenPosition>(parent);
    case kmForwardPosition: return new ThrowingFill<views::ForwardPosition>(parent);
    case kmSingleCurrency: return new ThrowingFill<views::SingleCurrency>(parent);
    case kmDepoPosition: return new ThrowingFill<views::DepoPosition>(parent);
    case kmCashFlow: return new ThrowingFill<views::CashFlow>(parent);
    case kmCurrencyPosition: return new ThrowingFill<views::CurrencyPosition>(parent);
    case kmPairCounterparty: return new ThrowingFill<views::Profit_LossUSDRUB>(parent);
    case kmProffit: return new ThrowingFill<views::Profit_Loss>(parent);
    case kmProfitDepo: return new ThrowingFill<views::Profit_LossDepo>(parent);
    case kmProfitRange: return new ThrowingFill<views::Profit_LossRange>(parent);
    case kmProfitDepoRange: return new ThrowingFill<views::Profit_LossDepoRange>(parent);
    case kmProfitCurrency: return new ThrowingFill<views::ProfitCurrency>(parent);
    case kmNetting: return new ThrowingFill<views::Netting>(parent);
    case kmBrokerPosition: return new ThrowingFill<views::BrokersPosition>(parent);
    case kHostDealersReport: return new ThrowingFill<views::DealersReport>(parent);
    case kHostDepoReport: return new ThrowingFill<views::DepoReport>(parent);
    default: return nullptr;
  }
}

enum class Fault { MissingProcedure, FailingProcedure, FillThrows };

struct RunCase {
  int type;
  const char* name;
  int from;             // the first day of the query, from today
  bool openEnd = true;  // no last day ("All"), else today
  bool pairs = false;   // the counterparty position per currency pair
};

// Each view with a query that brings rows from the demo database.
const RunCase kCases[] = {
    {kmOpenPosition, "currency_pairs", kvtest::lastWorkingDayOffset()},
    {kmCurrencyPosition, "currency_position", kvtest::lastWorkingDayOffset()},
    {kmForwardPosition, "position_history", -6},
    {kmSingleCurrency, "single_currency", -6},
    {kmDepoPosition, "depo_position", 0},
    {kmCashFlow, "cash_flow", 0},
    {kmProffit, "profit_loss", -30, false},
    {kmPairCounterparty, "profit_loss_usd_rub", -30, false},
    {kmProfitDepo, "profit_loss_depo", -30},
    {kmProfitRange, "profit_loss_range", -30, false},
    {kmProfitDepoRange, "profit_loss_depo_range", -3, false},
    {kmProfitCurrency, "profit_currency", -5, false},
    {kmNetting, "counterparty_position", 0},
    {kmNetting, "counterparty_position_per_pair", 0, true, true},
    {kmBrokerPosition, "brokers_position", -10},
    {kHostDealersReport, "dealers_report", 0},
    {kHostDepoReport, "depo_report", -30},
};

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

// A copy of the test database with every report procedure missing or failing.
QString brokenDatabase(const QString& good, Fault fault) {
  const QString path = QDir(kvtest::sandboxDir())
                           .filePath(fault == Fault::MissingProcedure ? QStringLiteral("missing_procs.db")
                                                                      : QStringLiteral("failing_procs.db"));
  if (QFile::exists(path)) return path;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(good.toUtf8().constData(), &db), SQLITE_OK);
  exec(db, QStringLiteral("VACUUM INTO '%1'").arg(path).toUtf8().constData());
  sqlite3_close(db);
  EXPECT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
  const char* reports = "(Name LIKE 'cnt\\_%' ESCAPE '\\' OR Name LIKE 'ncnt\\_%' ESCAPE '\\')";
  if (fault == Fault::MissingProcedure) {
    exec(db, QStringLiteral("DELETE FROM kv_ProcedureParameters WHERE ProcName IN (SELECT Name FROM kv_Procedures WHERE %1);"
                            "DELETE FROM kv_Procedures WHERE %1")
                 .arg(QLatin1String(reports))
                 .toUtf8()
                 .constData());
  } else {
    exec(db, QStringLiteral("UPDATE kv_Procedures SET Native = 0, Body = 'SELECT * FROM kv_NoSuchTable' WHERE %1")
                 .arg(QLatin1String(reports))
                 .toUtf8()
                 .constData());
  }
  sqlite3_close(db);
  return path;
}

class RunEndTest : public kvtest::PositionWindowsTest, public ::testing::WithParamInterface<std::tuple<RunCase, Fault>> {
 protected:
  void SetUp() override {
    PositionWindowsTest::SetUp();
    good = UserContext::instance().ConnectionString();
    QObject::connect(control, &Pendrel::UnActivProgress, [this] { ++ends; });
  }
  void TearDown() override {
    gFillThrows = false;
    UserContext::instance().setConnectionString(good);
    PositionWindowsTest::TearDown();
  }
  // The query of the case: every list "All", relative days from `from` on.
  void setQuery(const RunCase& c) {
    AnalysisView* view = control->BoundView();
    FilterValues& f = view->Filters();
    for (kv::Value* v : {&f.Dealer, &f.Deal, &f.Bank, &f.Pair, &f.Pair2, &f.Status, &f.TCID, &f.Client, &f.Attributes,
                         &f.LoroNostro})
      *v = kvtest::listOfAll();
    f.KeyArray = kv::Value();
    f.Relative = true;
    f.ValLong = kv::Value(std::int32_t(c.from));
    f.ValDate = kv::Value(kv::Date::fromSerial(kv::Date::today().day() + c.from));
    if (c.openEnd) {
      f.EndLong = f.EndDate = kv::Value(QStringLiteral("All"));
    } else {
      f.EndLong = kv::Value(std::int32_t(0));
      f.EndDate = todayValue();
    }
    f.ValLong1 = f.ValDate1 = f.EndLong1 = f.EndDate1 = kv::Value(QStringLiteral("All"));
    view->WriteQueryPar(QStringLiteral("Query"));
    view->InitQuPar(QStringLiteral("Query"));
    if (c.pairs) view->SetNewPair(dvCurrencyPair);
  }
  // The refresh tool, then the run's end (the test ends when it does not end).
  void refreshAndWait() {
    kvtest::runOrEndTest("refreshAndWait", [&] {
      AnalysisView* view = control->BoundView();
      ends = 0;
      messages.clear();
      control->ExecuteToolCommand(control->mainMenu()->tool(QStringLiteral("ID_refresh")));
      KV_ASSERT_WAIT(!view->IsRunning(), 30000);
      QTest::qWait(50);
    });
  }
  static kv::Value todayValue() { return kv::Value(kv::Date::fromSerial(kv::Date::today().day())); }

  QString good;
  int ends = 0;
};

TEST_P(RunEndTest, TheRunEndsWithOneMessageAndTheNextRefreshRuns) {
  const auto& [c, fault] = GetParam();
  Pendrel::setViewFactory(createView);
  gFills = 0;
  gFillThrows = fault == Fault::FillThrows;
  if (fault != Fault::FillThrows) {
    const QString goodPath = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("windows.db"));
    UserContext::instance().setConnectionString(kv::db::connectionStringFor(brokenDatabase(goodPath, fault)));
  }
  control->setWindowType(c.type);
  AnalysisView* view = control->BoundView();
  ASSERT_NE(view, nullptr);
  setQuery(c);
  refreshAndWait();

  // The run ended: progress off, the control usable again, one message, no rows.
  EXPECT_FALSE(view->IsRunning());
  EXPECT_GE(ends, 1);
  EXPECT_TRUE(control->isEnabled());
  EXPECT_EQ(messages.size(), 1) << messages.join(QLatin1Char('\n')).toStdString();
  // The message each view gives where its run broke down: the profit-and-loss views
  // a procedure that cannot start as its number and description on two lines, the
  // counterparty, broker and deposit reports rows that cannot be built as "Error
  // Start Analyser" with the number, every other failure as "Error Return
  // Information".
  const bool profitLoss = c.type == kmProffit || c.type == kmPairCounterparty;
  const bool reports = c.type == kmNetting || c.type == kmBrokerPosition || c.type == kHostDepoReport;
  const QString pattern = fault == Fault::MissingProcedure && profitLoss ? QStringLiteral("^-?\\d+\r\n\\S")
                          : fault == Fault::FillThrows && reports        ? QStringLiteral("^Error Start Analyser\\. Error number: -?\\d+\r\\S")
                                                                         : QStringLiteral("^Error Return Information\\. Error number: -?\\d+\r");
  if (!messages.isEmpty()) {
    EXPECT_TRUE(QRegularExpression(pattern).match(messages.front()).hasMatch()) << messages.front().toStdString();
  }
  if (fault == Fault::FillThrows) {
    EXPECT_GT(gFills, 0) << "the query brought no rows to fill";
    if (!messages.isEmpty()) {
      EXPECT_TRUE(messages.front().contains(QStringLiteral("Fill stopped."))) << messages.front().toStdString();
    }
  }
  EXPECT_EQ(view->NumTable(), 0);
  EXPECT_EQ(control->mainTable()->itemCount(), 0);
  EXPECT_FALSE(control->mainMenu()->tool(QStringLiteral("ID_PrintAll"))->enabled());
  if (auto* base = qobject_cast<views::ViewBase*>(view)) {
    EXPECT_EQ(base->run().connection(), nullptr);
  }

  // The next refresh of the same window, on a sound database with a sound fill,
  // brings rows.
  UserContext::instance().setConnectionString(good);
  gFillThrows = false;
  refreshAndWait();
  EXPECT_FALSE(view->IsRunning());
  EXPECT_TRUE(control->isEnabled());
  EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
  EXPECT_GT(control->mainTable()->itemCount(), 0);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<RunCase, Fault>>& info) {
  const Fault fault = std::get<1>(info.param);
  const char* kind = fault == Fault::MissingProcedure   ? "missing_procedure"
                     : fault == Fault::FailingProcedure ? "failing_procedure"
                                                        : "fill_throws";
  return std::string(std::get<0>(info.param).name) + "_" + kind;
}

INSTANTIATE_TEST_SUITE_P(ServerFaults, RunEndTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Fault::MissingProcedure, Fault::FailingProcedure)),
                         caseName);

// The depo range report folds its days apart from FillViewRecordset: no fill to break.
std::vector<RunCase> casesWithAFill() {
  std::vector<RunCase> out;
  for (const RunCase& c : kCases)
    if (c.type != kmProfitDepoRange) out.push_back(c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(FillFaults, RunEndTest,
                         ::testing::Combine(::testing::ValuesIn(casesWithAFill()), ::testing::Values(Fault::FillThrows)),
                         caseName);

}  // namespace
