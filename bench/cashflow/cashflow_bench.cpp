// Cash-flow benchmark.
//
// 1. cnt_CashFlow with netting and roll-overs over every deal of a demo database of
//    250,000, 500,000 and 1,000,000 live deals (--large; 25,000, 50,000 and 100,000
//    without), both result sets into recordsets, against a bare sqlite3 loop that
//    reads the same deals (the procedure's own deal SELECT, every column copied into
//    plain structs). The cost per deal is printed for each size: it must stay flat.
// 2. The executor's overhead per run: a cnt_CashFlow run that finds no deal, through
//    ExecuteManager (command, parameters, Start, ExComplete, release) against the
//    same procedure as a direct asynchronous command on a connection of its own
//    (open, refresh, execute, completion) and on an open connection. Goal: < 5 ms.
//
// The smaller databases are the largest one with the deals after the first N
// removed (the deals are in random order of trade day, so each is a fair sample).
// The databases go to the temporary folder (TMPDIR): on a busy disk, point it at a
// memory file system so that the figures measure the work and not the disk.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ado/command.h"
#include "ado/connection.h"
#include "bench/support/collector.h"
#include "bench/support/demo_database.h"
#include "bench/support/sqlite_baseline.h"
#include "database/demodata.h"
#include "database/filterstate.h"
#include "database/procedures_cashflow.h"
#include "korvaneexecute/executor.h"

namespace {

const QString kUser = QStringLiteral("bench");
std::vector<int> gSizes = {25000, 50000, 100000};
QTemporaryDir* gDir = nullptr;
std::vector<QString> gPaths;  // one database per size, smallest first

QString connectionString(std::size_t i) {
  return kv::db::connectionStringFor(gPaths[i]) + QStringLiteral(";User ID=") + kUser;
}

void setUpDatabases() {
  gDir = new QTemporaryDir;
  const QString largest = kvbench::buildDemoDatabase(*gDir, QStringLiteral("largest.db"), gSizes.back());
  for (std::size_t i = 0; i + 1 < gSizes.size(); ++i) {
    const QString path = QDir(gDir->path()).filePath(QStringLiteral("deals%1.db").arg(gSizes[i]));
    QFile::copy(largest, path);
    sqlite3* db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    const std::string sql = "DELETE FROM Tickets WHERE DealID > (SELECT MIN(DealID) FROM Tickets) + " +
                            std::to_string(gSizes[i] - 1) + "; VACUUM;";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    gPaths.push_back(path);
  }
  gPaths.push_back(largest);
  // The executor benchmark asks for deals of a day without any (found through the
  // deal-time index): the run is all overhead.
  kv::ado::Connection conn;
  conn.open(connectionString(0));
  kv::db::FilterState(conn).setDates(kUser, kv::db::kDealersReportOwner, 1,
                                     kv::Value(kv::Date::fromQDate(QDate(2099, 1, 1))), kv::Value::null());
}

// --- 1. the procedure over every deal ------------------------------------------------

// The deals cnt_CashFlow reads, stepped through on a connection kept open (opened as
// the project opens its connections): every column is fetched (texts as their bytes,
// numbers as numbers) and nothing copied, the least any reader of these rows must do.
struct BareReader {
  sqlite3* db = nullptr;
  explicit BareReader(std::size_t i) : db(kvbench::openAsTheProject(gPaths[i].toUtf8().constData())) {}
  ~BareReader() { sqlite3_close(db); }
  std::size_t read() const {
    const kv::db::PositionQuery q =
        kv::db::cashFlowDealsQuery(db, kUser, kv::db::kCashFlowOwner, kv::Value::null(), true);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, q.sql.toUtf8().constData(), -1, &st, nullptr);
    std::size_t rows = 0, bytes = 0;
    double sum = 0;
    const int n = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(st, c) == SQLITE_TEXT) {
          benchmark::DoNotOptimize(sqlite3_column_text(st, c));
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
        } else {
          sum += sqlite3_column_double(st, c);
        }
      }
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(sum);
    return rows;
  }
};

struct Run {
  int rows = 0, deals = 0;
};

Run procedure(kv::ado::Connection& conn) {
  kv::ado::Command c;
  c.setCommandType(kv::ado::adCmdStoredProc);
  c.setCommandText(QStringLiteral("cnt_CashFlow"));
  c.setCommandTimeout(0);
  c.setActiveConnection(&conn);
  c.parameters().refresh();
  c.parameters()[QStringLiteral("@UserName")].setValue(kv::Value(kUser));
  c.parameters()[QStringLiteral("@R1")].setValue(kv::Value(std::int16_t(2)));
  c.parameters()[QStringLiteral("@N1")].setValue(kv::Value(std::int16_t(2)));
  kv::ado::RecordsetPtr rs = c.execute();
  return {rs->recordCount(), rs->nextRecordset() ? rs->nextRecordset()->recordCount() : -1};
}

std::vector<std::size_t> gDeals(3);
std::vector<int> gFlowRows(3);

void Base_BareRead(benchmark::State& state) {
  const auto i = static_cast<std::size_t>(state.range(0));
  const BareReader reader(i);
  for (auto _ : state) gDeals[i] = reader.read();
  state.counters["deals"] = static_cast<double>(gDeals[i]);
}

void CF_Procedure(benchmark::State& state) {
  const auto i = static_cast<std::size_t>(state.range(0));
  kv::ado::Connection conn;
  conn.setCommandTimeout(0);
  conn.open(connectionString(i));
  for (auto _ : state) {
    const Run r = procedure(conn);
    if (static_cast<std::size_t>(r.deals) != gDeals[i]) state.SkipWithError("not the deals of the bare read");
    gFlowRows[i] = r.rows;
  }
  state.counters["rows"] = gFlowRows[i];
}

// The procedure and the bare read of each size in alternating rounds.
std::vector<kvbench::Paired> gPaired(3);

void CF_PairedRounds(benchmark::State& state) {
  const auto i = static_cast<std::size_t>(state.range(0));
  const BareReader reader(i);
  kv::ado::Connection conn;
  conn.setCommandTimeout(0);
  conn.open(connectionString(i));
  for (auto _ : state)
    gPaired[i] = kvbench::pairedRounds(5, [&] { reader.read(); }, [&] { procedure(conn); });
}

// --- 2. the executor's overhead --------------------------------------------------------

// Waits for one signal of `sender` (the benchmark's own wait; the code measured
// never runs the event loop).
template <typename Signal>
void waitFor(const typename QtPrivate::FunctionPointer<Signal>::Object* sender, Signal signal) {
  QEventLoop loop;
  QObject::connect(sender, signal, &loop, &QEventLoop::quit);
  loop.exec();
}

void setParameters(kv::ado::Command& c) {
  c.parameters().refresh();
  c.parameters()[QStringLiteral("@UserName")].setValue(kv::Value(kUser));
  c.parameters()[QStringLiteral("@ownID")].setValue(kv::Value(std::int32_t(kv::db::kDealersReportOwner)));
}

// The procedure as an asynchronous command on an open connection, to its completion.
void openRun(kv::ado::Connection& conn) {
  kv::ado::Command c;
  c.setCommandType(kv::ado::adCmdStoredProc);
  c.setCommandText(QStringLiteral("cnt_CashFlow"));
  c.setActiveConnection(&conn);
  setParameters(c);
  c.execute(nullptr, kv::ado::adAsyncExecute);
  waitFor(&conn, &kv::ado::Connection::ExecuteComplete);
}

// As a view's own connection does it: open, then the command.
void directRun() {
  kv::ado::Connection conn;
  conn.setMode(kv::ado::adModeRead);
  conn.setCursorLocation(kv::ado::adUseClient);
  conn.open(connectionString(0));
  openRun(conn);
}

void executorRun() {
  using kv::korvaneexecute::ExecuteManager;
  ExecuteManager& m = ExecuteManager::forThread();
  auto cmd = m.GetCommand(QStringLiteral("cnt_CashFlow"));
  cmd->AddParameter(QStringLiteral("@UserName"), kv::Value(kUser));
  cmd->AddParameter(QStringLiteral("@ownID"), kv::Value(std::int32_t(kv::db::kDealersReportOwner)));
  cmd->Start();
  waitFor(cmd.get(), &kv::korvaneexecute::ExecuteCommand::ExComplete);
  m.ReleaseCommand(kv::Value(QStringLiteral("cnt_CashFlow")));
  cmd.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

double gOverheadDirect = -1, gOverheadOpen = -1, gExecutorMs = -1, gDirectMs = -1, gOpenMs = -1;

// The three runs alternate, so that load from other programs falls on each alike;
// the overheads are the medians of the per-round differences.
void EX_Overhead(benchmark::State& state) {
  kv::korvaneexecute::ExecuteManager::forThread().setConnectionString(connectionString(0));
  kv::ado::Connection open;
  open.open(connectionString(0));
  std::vector<double> direct, opened, executor, directMs, openMs;
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    directRun();
    const double d = t.nsecsElapsed() / 1e6;
    t.restart();
    openRun(open);
    const double o = t.nsecsElapsed() / 1e6;
    t.restart();
    executorRun();
    const double e = t.nsecsElapsed() / 1e6;
    state.SetIterationTime(e / 1e3);
    directMs.push_back(d);
    openMs.push_back(o);
    direct.push_back(e - d);
    opened.push_back(e - o);
    executor.push_back(e);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  gOverheadDirect = median(direct);
  gOverheadOpen = median(opened);
  gExecutorMs = median(executor);
  gDirectMs = median(directMs);
  gOpenMs = median(openMs);
}

}  // namespace

BENCHMARK(Base_BareRead)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(CF_Procedure)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(CF_PairedRounds)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(EX_Overhead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(41);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--large")) gSizes = {250000, 500000, kv::db::kBenchmarkLiveDeals};
  benchmark::Initialize(&argc, argv);
  setUpDatabases();
  kvbench::TimeCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ncnt_CashFlow with netting over every deal, against a bare sqlite3 read of the same deals:\n");
  for (std::size_t i = 0; i < gSizes.size(); ++i) {
    std::string arg = "/";
    arg += std::to_string(i);
    const double base = reporter.times["Base_BareRead" + arg + "/iterations:3"];
    const double proc = reporter.times["CF_Procedure" + arg + "/iterations:3"];
    if (base <= 0 || proc <= 0) continue;
    std::printf("  %8d live deals, %8zu with flows, %6d rows: procedure %8.1f ms (%.2f us/deal) vs bare read %8.1f ms"
                "  ratio %5.2fx\n",
                gSizes[i], gDeals[i], gFlowRows[i], proc, proc * 1000.0 / static_cast<double>(gDeals[i]), base,
                proc / base);
    if (gPaired[i].baseMs > 0)
      std::printf("  %8d live deals, alternating rounds: procedure %8.1f ms vs bare read %8.1f ms  median ratio %5.2fx\n",
                  gSizes[i], gPaired[i].oursMs, gPaired[i].baseMs, gPaired[i].ratio);
  }
  std::printf("  (load %s)\n", kvbench::loadAverage().c_str());
  if (gExecutorMs > 0)
    std::printf("\nA run without deals: executor %.2f ms, direct asynchronous command on a new connection %.2f ms,"
                " on an open connection %.2f ms.\nExecutor overhead (median of paired differences): %.2f ms over the"
                " command on a new connection, %.2f ms over the one on an open connection  (goal < 5 ms)\n",
                gExecutorMs, gDirectMs, gOpenMs, gOverheadDirect, gOverheadOpen);
  delete gDir;
  return 0;
}
