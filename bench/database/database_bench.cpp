// Deal database benchmark.
//
// 1. A stored-procedure call (Command, Parameters.Refresh, Execute) returning
//    200,000 deal rows of the 12 columns a position view reads, into a client-side
//    recordset, against a bare sqlite3 prepare/step loop over the same query that
//    keeps every value the lean way (kvbench::readColumns: a vector per column,
//    dates checked and kept as serials, texts widened to UTF-16 in one buffer, null
//    bits), opened as the project opens it.
// 2. Cancel latency: an asynchronous query that would run for about 10 seconds is
//    cancelled after 200 ms; measured from Cancel until the connection is idle
//    again with the completion dropped.
// 3. The report procedures that sum amounts (exactly, kv_amount_sum and
//    kv_amount_add), each called through Command on the demo database of the
//    suite's default size (20,000 live deals): min / median / max of 15 calls.
// 4. The exact sum against SQLite's own: the four amounts of every deal of the large
//    table summed by kv_amount_sum and by SUM, and added in pairs by kv_amount_add and
//    by +, in alternating rounds.
//
// The demo database (200,000 live deals, or 1,000,000 with --large) is built once
// in a temporary folder. Ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ado/catalogue.h"
#include "ado/command.h"
#include "ado/connection.h"
#include "bench/support/collector.h"
#include "bench/support/demo_database.h"
#include "bench/support/sqlite_baseline.h"
#include "database/demodata.h"
#include "database/filterstate.h"
#include "database/procedures_positions.h"

namespace {

constexpr int kRows = 200000;
int gLiveDeals = kRows;

const char* kQuery =
    "SELECT PairCcy, TicketNum, ConfName, Bank1ID, ExchRate1 AS Rate, TCID, DealTime, Status, Volume1 AS Volume,"
    " VolumeP1C2 AS Volume2, ValDateP1C1 AS ValDate, ValDateP1C2 AS ValDate2 FROM Tickets ORDER BY DealID LIMIT ";

QTemporaryDir* gDir = nullptr;
QString gPath;
QString gDemoPath;  // the default demo size

void setUpDatabase() {
  gDir = new QTemporaryDir;
  gPath = kvbench::buildDemoDatabase(*gDir, QStringLiteral("bench.db"), gLiveDeals);
  // The procedure the benchmark calls: one result set of the view columns.
  sqlite3* db = nullptr;
  sqlite3_open(gPath.toUtf8().constData(), &db);
  kv::ado::ProcedureDefinition def;
  def.name = QStringLiteral("bench_PositionRows");
  kv::ado::ProcedureParameter p;
  p.name = QStringLiteral("@Rows");
  p.type = kv::ado::adInteger;
  def.parameters = {p};
  def.body = QString::fromUtf8(kQuery) + QStringLiteral("@Rows");
  kv::ado::Catalogue::install(db, def);
  sqlite3_close(db);
}

QString connectionString() { return kv::db::connectionStringFor(gPath); }

std::size_t bareLoop(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  const kvbench::Columns rows = kvbench::readColumns(st);
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(rows.cols.data());
  return rows.rows;
}

int procedureCall(kv::ado::Connection& conn) {
  kv::ado::Command c;
  c.setCommandType(kv::ado::adCmdStoredProc);
  c.setCommandText(QStringLiteral("bench_PositionRows"));
  c.setActiveConnection(&conn);
  c.parameters().refresh();
  c.parameters()[QStringLiteral("@Rows")].setValue(kv::Value(kRows));
  kv::ado::RecordsetPtr rs = c.execute();
  benchmark::DoNotOptimize(rs.get());
  return rs->recordCount();
}

sqlite3* openBare() {
  return kvbench::openAsTheProject(gPath.toUtf8().constData());
}

void Base_Sqlite3Loop(benchmark::State& state) {
  sqlite3* db = openBare();
  const std::string sql = std::string(kQuery) + std::to_string(kRows);
  for (auto _ : state)
    if (bareLoop(db, sql) != static_cast<std::size_t>(kRows)) state.SkipWithError("wrong row count");
  sqlite3_close(db);
}

void DB_ProcedureToRecordset(benchmark::State& state) {
  kv::ado::Connection conn;
  conn.open(connectionString());
  for (auto _ : state)
    if (procedureCall(conn) != kRows) state.SkipWithError("wrong row count");
}

// The two runs alternate, so that load from other programs falls on both alike;
// the ratio is the median of the per-round ratios (their lowest and highest printed beside it).
double gPairedRatio = -1, gPairedMin = -1, gPairedMax = -1;

void DB_PairedRatio(benchmark::State& state) {
  sqlite3* db = openBare();
  const std::string sql = std::string(kQuery) + std::to_string(kRows);
  kv::ado::Connection conn;
  conn.open(connectionString());
  std::vector<double> ratios;
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    bareLoop(db, sql);
    const double base = static_cast<double>(t.nsecsElapsed());
    t.restart();
    procedureCall(conn);
    const double ours = static_cast<double>(t.nsecsElapsed());
    state.SetIterationTime(ours / 1e9);
    ratios.push_back(ours / base);
  }
  sqlite3_close(db);
  std::sort(ratios.begin(), ratios.end());
  gPairedRatio = ratios[ratios.size() / 2];
  gPairedMin = ratios.front();
  gPairedMax = ratios.back();
  state.counters["median_ratio"] = gPairedRatio;
}

// An aggregate over a long recursive sequence: about 10 s when left alone.
const char* kTenSeconds =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 40000000) SELECT sum(x) FROM c";

void DB_CancelLatency(benchmark::State& state) {
  kv::ado::Connection conn;
  conn.open(connectionString());
  int completions = 0;
  QObject::connect(&conn, &kv::ado::Connection::ExecuteComplete, [&] { ++completions; });
  for (auto _ : state) {
    conn.execute(QString::fromUtf8(kTenSeconds), {}, nullptr, kv::ado::adAsyncExecute);
    QThread::msleep(200);
    QElapsedTimer t;
    t.start();
    conn.cancel();
    const qint64 ns = t.nsecsElapsed();
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
    QCoreApplication::processEvents();
    if (conn.state() != kv::ado::adStateOpen) state.SkipWithError("still executing");
  }
  QCoreApplication::processEvents();
  if (completions != 0) state.SkipWithError("a cancelled run completed");
}

// The procedures that sum amounts, as the views call them for the user "bench"; the
// currency position with a value-date range, so that it carries legs in.
const char* const kSummingProcedures[] = {"cnt_ProfitLoss",  "cnt_ProfitLossUR",   "cnt_CurrencyPosition",
                                          "cnt_Netting",     "cnt_NettingPair",    "cnt_BrokerPosition",
                                          "ncnt_DepoReport1", "cnt_DepoPosition", "cnt_ProfitLossDepo"};
struct Spread {
  double min = -1, median = -1, max = -1;
  int rows = 0;
};
Spread gSumming[std::size(kSummingProcedures)];

void setUpDemoDatabase() {
  gDemoPath = QDir(gDir->path()).filePath(QStringLiteral("demo.db"));
  kv::db::DemoOptions o;  // the default size
  o.baseDate = QDate(2026, 12, 11);
  o.extraUser = QStringLiteral("bench");
  kv::db::createDemoDatabase(gDemoPath, o);
  kv::ado::Connection conn;
  conn.open(kv::db::connectionStringFor(gDemoPath));
  kv::db::FilterState(conn).setDates(QStringLiteral("bench"), kv::db::kCurrencyPositionOwner, 2,
                                     kv::Value(kv::Date::fromQDate(o.baseDate)), kv::Value::null());
}

void DB_SummingProcedure(benchmark::State& state) {
  const std::size_t which = static_cast<std::size_t>(state.range(0));
  kv::ado::Connection conn;
  conn.open(kv::db::connectionStringFor(gDemoPath) + QStringLiteral(";User ID=bench"));
  std::vector<double> ms;
  int rows = 0;
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    kv::ado::Command c;
    c.setCommandType(kv::ado::adCmdStoredProc);
    c.setCommandText(QLatin1String(kSummingProcedures[which]));
    c.setActiveConnection(&conn);
    c.parameters().refresh();
    c.parameters()[QStringLiteral("@UserName")].setValue(kv::Value(QStringLiteral("bench")));
    rows = 0;
    for (kv::ado::RecordsetPtr rs = c.execute(); rs; rs = rs->nextRecordset())
      if (rs->state() == kv::ado::adStateOpen) rows += rs->recordCount();
    ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    state.SetIterationTime(ms.back() / 1e3);
  }
  std::sort(ms.begin(), ms.end());
  gSumming[which] = {ms.front(), ms[ms.size() / 2], ms.back(), rows};
  state.SetLabel(kSummingProcedures[which]);
}

kvbench::Paired gExactSum, gExactAdd;

void DB_ExactSumAgainstSum(benchmark::State& state) {
  sqlite3* db = openBare();
  kv::ado::registerAmountFunctions(db);
  const auto run = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (sqlite3_step(st) != SQLITE_ROW) state.SkipWithError(sqlite3_errmsg(db));
    benchmark::DoNotOptimize(sqlite3_column_double(st, 0));
    sqlite3_finalize(st);
  };
  const auto sums = [](const char* sum) {
    return std::string("SELECT ") + sum + "(Volume1), " + sum + "(VolumeP1C2), " + sum + "(VolumeP2C1), " + sum +
           "(VolumeP2C2) FROM Tickets";
  };
  // One row's amounts added, as a deal's flows are: the additions counted.
  const auto adds = [](const char* a, const char* b) {
    return std::string("SELECT count(") + a + "Volume1" + b + "VolumeP1C2)), count(" + a + "VolumeP2C1" + b +
           "VolumeP2C2)) FROM Tickets";
  };
  for (auto _ : state) {
    gExactSum = kvbench::pairedRounds(11, [&] { run(sums("SUM")); }, [&] { run(sums("kv_amount_sum")); });
    gExactAdd = kvbench::pairedRounds(11, [&] { run(adds("(", " + ")); }, [&] { run(adds("kv_amount_add(", ", ")); });
    state.SetIterationTime(gExactSum.oursMs / 1e3);
  }
  sqlite3_close(db);
}

void DB_TenSecondQueryUncancelled(benchmark::State& state) {
  kv::ado::Connection conn;
  conn.open(connectionString());
  conn.setCommandTimeout(0);
  for (auto _ : state) benchmark::DoNotOptimize(conn.execute(QString::fromUtf8(kTenSeconds)).get());
}

}  // namespace

BENCHMARK(Base_Sqlite3Loop)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(DB_ProcedureToRecordset)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(DB_PairedRatio)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(11);
BENCHMARK(DB_CancelLatency)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(DB_TenSecondQueryUncancelled)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(DB_ExactSumAgainstSum)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(DB_SummingProcedure)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15)
    ->DenseRange(0, static_cast<int>(std::size(kSummingProcedures)) - 1);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--large")) gLiveDeals = kv::db::kBenchmarkLiveDeals;
  benchmark::Initialize(&argc, argv);
  setUpDatabase();
  setUpDemoDatabase();
  kvbench::TimeCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto find = [&](const char* prefix) -> double {
    for (const auto& [name, v] : reporter.times)
      if (name.rfind(prefix, 0) == 0) return v;
    return -1;
  };
  const double base = find("Base_Sqlite3Loop"), proc = find("DB_ProcedureToRecordset");
  const double cancel = find("DB_CancelLatency"), full = find("DB_TenSecondQueryUncancelled");
  std::printf("\nDeal database, %d rows x 12 columns from a table of %d deals:\n", kRows, gLiveDeals);
  if (base > 0 && proc > 0)
    std::printf("  procedure call into a recordset %9.2f ms vs bare sqlite3 loop %9.2f ms  ratio %5.2fx  (goal <= 1.1x)\n",
                proc, base, proc / base);
  if (gPairedRatio > 0)
    std::printf("  the same, alternating in 11 rounds: median ratio %5.2fx (min %.2fx, max %.2fx)  (goal <= 1.1x)\n",
                gPairedRatio, gPairedMin, gPairedMax);
  if (cancel >= 0)
    std::printf("  cancel to idle, completion dropped: %.2f ms  (goal < 100 ms; the query alone runs %.0f ms)\n", cancel, full);
  if (gExactSum.baseMs > 0) {
    std::printf("  4 x %d amounts summed exactly (kv_amount_sum) %8.2f ms vs SUM %8.2f ms  median ratio of 11 rounds %5.2fx\n",
                gLiveDeals, gExactSum.oursMs, gExactSum.baseMs, gExactSum.ratio);
    std::printf("  2 x %d pairs added exactly (kv_amount_add)    %8.2f ms vs +   %8.2f ms  median ratio of 11 rounds %5.2fx\n",
                gLiveDeals, gExactAdd.oursMs, gExactAdd.baseMs, gExactAdd.ratio);
  }
  std::printf("\nProcedures that sum amounts, %d live deals (the default demo), 15 calls each (ms):\n",
              kv::db::DemoOptions().liveDeals);
  for (std::size_t i = 0; i < std::size(kSummingProcedures); ++i)
    if (gSumming[i].median >= 0)
      std::printf("  %-22s min %8.2f  median %8.2f  max %8.2f  (%d rows)\n", kSummingProcedures[i], gSumming[i].min,
                  gSumming[i].median, gSumming[i].max, gSumming[i].rows);
  delete gDir;
  return 0;
}
