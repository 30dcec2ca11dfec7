// The deal database on a PostgreSQL server, against the bare work and against the
// embedded database:
//  1. A stored-procedure call (Command, Parameters.Refresh, Execute) returning
//     200,000 deal rows into a client-side recordset, against a bare libpq read of
//     the same query kept the lean way (a vector per column, dates as serials, texts
//     in one buffer per column).
//  2. The "Currency Pairs" view (OpenPosition) refreshed from StartAnalyser until the
//     grid holds its rows, over the large demo data (1,000,000 live deals) on the
//     server and in an SQLite file built from the same seed.
//  3. Dealers refreshing at once: each logs on as a dealer role of its own, stores its
//     own deal-date filter and runs the position procedure, again and again, first
//     alone, then with the others for a minute. Checked on every refresh: no error,
//     the filter state read back is the dealer's own, no other dealer's rows are
//     visible, and every deal returned lies in the dealer's own dates.
//
// The server is a throwaway cluster that the benchmark starts and stops
// (scripts/pgcluster.sh), also when the run fails or is killed, unless KV_PG_TEST_HOST
// names one that runs; it is filled by kvdemodb --server, and the time that takes is
// printed.
//
// Options: --deals N (default 1,000,000), --dealers N (20), --seconds S (60).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ado/command.h"
#include "ado/connection.h"
#include "analysisservices/services.h"
#include "bench/support/collector.h"
#include "bench/support/demo_database.h"
#include "bench/support/position_window.h"
#include "bench/support/sqlite_baseline.h"
#include "database/demodata.h"
#include "database/filterstate.h"
#include "tests/support/exitguard.h"
#include "tests/support/buildtree.h"

namespace {

using kv::analysisservices::UserContext;

constexpr int kRows = 200000;
constexpr int kOwner = 2;  // the owner code of the "Currency Pairs" view's filters
int gLiveDeals = kv::db::kBenchmarkLiveDeals;
int gDealers = 20;
int gSeconds = 60;

QTemporaryDir* gDir = nullptr;    // the SQLite twin (its folder becomes the user's alone)
QTemporaryDir* gPgDir = nullptr;  // the own cluster, in a folder nothing else writes into
QString gHost, gPort, gAdmin, gDatabase, gSqlitePath;
bool gOwnCluster = false;
// Stops the own cluster and removes the benchmark's folder should the run end before
// tearDown (a failure, a signal, a kill).
kvtest::ExitGuard* gGuard = nullptr;
double gFillSeconds = 0;

QString serverString(const QString& role) {
  return QStringLiteral("Provider=PostgreSQL;Host=%1;Port=%2;Database=%3;User ID=%4").arg(gHost, gPort, gDatabase, role);
}

bool cluster(const QString& cmd) {
  QProcess p;
  kvtest::endWithThisProcess(p);
  p.start(QStringLiteral("bash"), {kvtest::sourceTreeDir() + QStringLiteral("/scripts/pgcluster.sh"), cmd,
                                   QDir(gPgDir->path()).filePath(QStringLiteral("pg"))});
  const bool ok = p.waitForFinished(180000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  if (!ok) std::fprintf(stderr, "pgcluster %s: %s\n", qPrintable(cmd), p.readAllStandardError().constData());
  if (ok && cmd == QLatin1String("start")) {
    const QString env = QString::fromLocal8Bit(p.readAllStandardOutput());
    const auto m = QRegularExpression(QStringLiteral("KV_PG_TEST_HOST='([^']*)' KV_PG_TEST_PORT=(\\d+) KV_PG_TEST_USER=(\\S+)")).match(env);
    if (!m.hasMatch()) return false;
    gHost = m.captured(1);
    gPort = m.captured(2);
    gAdmin = m.captured(3);
  }
  return ok;
}

const char* kSelect =
    "SELECT pairccy AS \"PairCcy\", ticketnum AS \"TicketNum\", confname AS \"ConfName\", bank1id AS \"Bank1ID\","
    " exchrate1 AS \"Rate\", tcid AS \"TCID\", dealtime AS \"DealTime\", status AS \"Status\", volume1 AS \"Volume\","
    " volumep1c2 AS \"Volume2\", valdatep1c1 AS \"ValDate\", valdatep1c2 AS \"ValDate2\" FROM tickets ORDER BY dealid LIMIT ";

bool setUp() {
  gDir = new QTemporaryDir;
  if (!qEnvironmentVariableIsEmpty("KV_PG_TEST_HOST")) {
    gHost = qEnvironmentVariable("KV_PG_TEST_HOST");
    gPort = qEnvironmentVariable("KV_PG_TEST_PORT", QStringLiteral("5432"));
    gAdmin = qEnvironmentVariable("KV_PG_TEST_USER", QStringLiteral("postgres"));
  } else {
    gPgDir = new QTemporaryDir;
    // The cluster's owner must reach its folder inside the temporary one.
    ::chmod(QFile::encodeName(gPgDir->path()).constData(), 0755);
    gGuard = new kvtest::ExitGuard({"bash", "-c", "bash \"$0\" stop \"$1/pg\"; rm -rf \"$1\" \"$2\"",
                                    QFile::encodeName(kvtest::sourceTreeDir() + QStringLiteral("/scripts/pgcluster.sh")).toStdString(),
                                    QFile::encodeName(gPgDir->path()).toStdString(),
                                    QFile::encodeName(gDir->path()).toStdString()});
    gOwnCluster = true;
    if (!cluster(QStringLiteral("start"))) return false;
  }
  gDatabase = QStringLiteral("kvbench_%1").arg(QCoreApplication::applicationPid());
  {
    kv::ado::Connection admin;
    admin.open(QStringLiteral("Provider=PostgreSQL;Host=%1;Port=%2;Database=postgres;User ID=%3").arg(gHost, gPort, gAdmin));
    admin.execute(QStringLiteral("CREATE DATABASE \"%1\" TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'").arg(gDatabase));
  }
  // The server, filled as an administrator would fill it.
  QElapsedTimer t;
  t.start();
  QProcess fill;
  fill.setProcessChannelMode(QProcess::ForwardedChannels);
  kvtest::endWithThisProcess(fill);
  fill.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kvdemodb")),
             {QStringLiteral("--server"), serverString(gAdmin), QStringLiteral("--deals"), QString::number(gLiveDeals),
              QStringLiteral("--archive"), QStringLiteral("1000"), QStringLiteral("--date"), QStringLiteral("2026-12-11"),
              QStringLiteral("--user"), QStringLiteral("bench")});
  if (!fill.waitForFinished(3600000) || fill.exitCode() != 0) return false;
  gFillSeconds = t.elapsed() / 1000.0;
  std::printf("server: %d live deals filled by kvdemodb --server in %.1f s\n", gLiveDeals, gFillSeconds);

  kv::ado::Connection admin;
  admin.open(serverString(gAdmin));
  admin.execute(QStringLiteral(
                    "CREATE FUNCTION \"bench_PositionRows\"(\"@Rows\" integer, OUT \"@RETURN_VALUE\" integer,"
                    " OUT \"@RESULTS\" refcursor[]) LANGUAGE plpgsql AS $$ DECLARE c1 refcursor; BEGIN"
                    " OPEN c1 FOR %1 \"@Rows\"; \"@RESULTS\" := ARRAY[c1]; \"@RETURN_VALUE\" := 0; END $$")
                    .arg(QString::fromUtf8(kSelect)));
  admin.execute(QStringLiteral("GRANT EXECUTE ON FUNCTION \"bench_PositionRows\"(integer) TO korvane_dealer"));
  for (int i = 0; i < gDealers; ++i)
    admin.execute(QStringLiteral("CREATE ROLE kvbench_dealer_%1 LOGIN IN ROLE korvane_dealer").arg(i));
  admin.execute(QStringLiteral("ANALYZE"));

  gSqlitePath = kvbench::buildDemoDatabase(*gDir, QStringLiteral("pgserver-bench.db"), gLiveDeals);
  kv::ado::Connection lite;
  lite.open(kv::db::connectionStringFor(gSqlitePath));
  kvbench::chooseRange(lite, 100000);
  return true;
}

void tearDown() {
  if (gOwnCluster) {
    if (cluster(QStringLiteral("stop"))) {
      if (gGuard) gGuard->dismiss();
    } else {
      gPgDir->setAutoRemove(false);  // the guard stops the cluster and removes the folder
    }
  } else if (!gDatabase.isEmpty()) {
    try {
      kv::ado::Connection admin;
      admin.open(QStringLiteral("Provider=PostgreSQL;Host=%1;Port=%2;Database=postgres;User ID=%3").arg(gHost, gPort, gAdmin));
      admin.execute(QStringLiteral("DROP DATABASE IF EXISTS \"%1\" WITH (FORCE)").arg(gDatabase));
      for (int i = 0; i < gDealers; ++i) admin.execute(QStringLiteral("DROP ROLE IF EXISTS kvbench_dealer_%1").arg(i));
      admin.execute(QStringLiteral("DROP ROLE IF EXISTS bench"));
    } catch (const kv::AutomationError& e) {
      std::fprintf(stderr, "clean-up: %s\n", qPrintable(e.description()));
    }
  }
  delete gDir;
  delete gPgDir;
  delete gGuard;  // runs its clean-up now when the stop above failed
  gGuard = nullptr;
}

// ---------------------------------------------------------------- 1. 200,000 rows

long procedure200k(kv::ado::Connection& c) {
  kv::ado::Command cmd;
  cmd.setCommandType(kv::ado::adCmdStoredProc);
  cmd.setCommandText(QStringLiteral("bench_PositionRows"));
  cmd.setActiveConnection(&c);
  cmd.parameters().refresh();
  cmd.parameters()[QStringLiteral("@Rows")].setValue(kv::Value(std::int32_t(kRows)));
  kv::ado::RecordsetPtr rs = cmd.execute();
  benchmark::DoNotOptimize(rs.get());
  return rs->recordCount();
}

void Server_Procedure200k(benchmark::State& state) {
  kv::ado::Connection c;
  c.setCursorLocation(kv::ado::adUseClient);
  c.open(serverString(QStringLiteral("bench")));
  long rows = 0;
  for (auto _ : state) rows = procedure200k(c);
  state.counters["rows"] = static_cast<double>(rows);
}

// A result read the lean way by hand (as kvbench::readColumns does for SQLite): a vector
// per column, numbers parsed, dates as day serials, texts widened to UTF-16 in one buffer per column.
kvbench::Columns readColumns(PGresult* r) {
  kvbench::Columns out;
  const int n = PQnfields(r), rows = PQntuples(r);
  out.cols.resize(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) {
    auto& col = out.cols[static_cast<std::size_t>(c)];
    switch (PQftype(r, c)) {
      case 21: case 23: col.kind = kvbench::Columns::Int; col.i32.reserve(static_cast<std::size_t>(rows)); break;
      case 20: col.kind = kvbench::Columns::BigInt; col.i64.reserve(static_cast<std::size_t>(rows)); break;
      case 700: case 701: case 1700: col.kind = kvbench::Columns::Real; col.f64.reserve(static_cast<std::size_t>(rows)); break;
      case 1082: case 1114: case 1184: col.kind = kvbench::Columns::Date; col.f64.reserve(static_cast<std::size_t>(rows)); break;
      default: col.kind = kvbench::Columns::Text; col.ends.reserve(static_cast<std::size_t>(rows)); break;
    }
  }
  for (int i = 0; i < rows; ++i) {
    for (int c = 0; c < n; ++c) {
      auto& col = out.cols[static_cast<std::size_t>(c)];
      const char* v = PQgetvalue(r, i, c);
      switch (col.kind) {
        case kvbench::Columns::Int: col.i32.push_back(static_cast<std::int32_t>(std::strtol(v, nullptr, 10))); break;
        case kvbench::Columns::BigInt: col.i64.push_back(std::strtoll(v, nullptr, 10)); break;
        case kvbench::Columns::Real: col.f64.push_back(std::strtod(v, nullptr)); break;
        case kvbench::Columns::Date: {
          double serial = 0;
          kvbench::serialFromText(reinterpret_cast<const unsigned char*>(v), PQgetlength(r, i, c), &serial);
          col.f64.push_back(serial);
          break;
        }
        default: col.appendText(v, static_cast<std::size_t>(PQgetlength(r, i, c))); break;
      }
    }
  }
  out.rows = static_cast<std::size_t>(rows);
  return out;
}

void Base_Libpq200k(benchmark::State& state) {
  const QByteArray info = QStringLiteral("host=%1 port=%2 dbname=%3 user=bench").arg(gHost, gPort, gDatabase).toUtf8();
  PGconn* conn = PQconnectdb(info.constData());
  const QByteArray sql = QByteArray(kSelect) + QByteArray::number(kRows);
  std::size_t rows = 0;
  for (auto _ : state) {
    PGresult* r = PQexec(conn, sql.constData());
    const kvbench::Columns out = readColumns(r);
    PQclear(r);
    rows = out.rows;
    benchmark::DoNotOptimize(out.cols.data());
  }
  PQfinish(conn);
  state.counters["rows"] = static_cast<double>(rows);
}

// Both in alternating rounds.
kvbench::Paired gPaired200k;

void Paired_200k(benchmark::State& state) {
  kv::ado::Connection c;
  c.setCursorLocation(kv::ado::adUseClient);
  c.open(serverString(QStringLiteral("bench")));
  const QByteArray info = QStringLiteral("host=%1 port=%2 dbname=%3 user=bench").arg(gHost, gPort, gDatabase).toUtf8();
  PGconn* conn = PQconnectdb(info.constData());
  const QByteArray sql = QByteArray(kSelect) + QByteArray::number(kRows);
  for (auto _ : state)
    gPaired200k = kvbench::pairedRounds(
        7,
        [&] {
          PGresult* r = PQexec(conn, sql.constData());
          benchmark::DoNotOptimize(readColumns(r).rows);
          PQclear(r);
        },
        [&] { procedure200k(c); });
  PQfinish(conn);
}

// ---------------------------------------------------------------- 2. OpenPosition

void refreshView(benchmark::State& state, const QString& connectionString) {
  UserContext::instance().setConnectionString(connectionString);
  UserContext::instance().setUserName(QStringLiteral("bench"));
  kvbench::Window w;
  for (auto _ : state) {
    const kvbench::RunResult r = kvbench::refresh(w);
    state.SetIterationTime(r.ns / 1e9);
  }
  state.counters["deal_rows"] = w.view.NumDeal();
  state.counters["pairs"] = w.view.NumTable();
}

void View_OpenPosition_Server(benchmark::State& state) { refreshView(state, serverString(QStringLiteral("bench"))); }
void View_OpenPosition_SQLite(benchmark::State& state) {
  refreshView(state, kv::db::connectionStringFor(gSqlitePath) + QStringLiteral(";User ID=bench"));
}

// ---------------------------------------------------------------- 3. dealers at once

struct DealerFigures {
  std::vector<double> ms;                 // every refresh
  std::map<int, std::vector<double>> byDealer;  // each dealer's refreshes
  long errors = 0, foreignState = 0, foreignRows = 0;
  QStringList firstErrors;
};

// The deal days the dealers filter on, the latest first: dealer i takes day i.
std::vector<QDate> dealerDays() {
  kv::ado::Connection c;
  c.open(serverString(gAdmin));
  kv::ado::RecordsetPtr rs = c.execute(QStringLiteral(
      "SELECT d FROM (SELECT DISTINCT dealtime::date AS d FROM tickets WHERE pairccy IS NOT NULL) x ORDER BY d DESC LIMIT ?"),
      {kv::Value(std::int32_t(gDealers))});
  std::vector<QDate> days;
  for (; !rs->eof(); rs->moveNext()) days.push_back(rs->value(0).toDate().toQDate());
  return days;
}

void dealer(int i, QDate day, std::chrono::steady_clock::time_point until, DealerFigures& f, std::mutex& m) {
  const QString role = QStringLiteral("kvbench_dealer_%1").arg(i);
  std::vector<double> ms;
  long errors = 0, foreignState = 0, foreignRows = 0;
  QStringList firstErrors;
  try {
    kv::ado::Connection c;
    c.setCursorLocation(kv::ado::adUseClient);
    c.open(serverString(role));
    kv::db::FilterState state(c);
    const kv::Value from(kv::Date::fromQDate(day)), to(kv::Date::fromQDate(day));
    const QString other = QStringLiteral("kvbench_dealer_%1").arg((i + 1) % std::max(2, gDealers));
    while (std::chrono::steady_clock::now() < until) {
      QElapsedTimer t;
      t.start();
      try {
        // What a refresh sends: the dealer's filters, then the view's procedure.
        state.setDates(role, kOwner, 1, from, to);
        kv::ado::Command cmd;
        cmd.setCommandType(kv::ado::adCmdStoredProc);
        cmd.setCommandText(QStringLiteral("cnt_OpenPosition"));
        cmd.setActiveConnection(&c);
        cmd.parameters().refresh();
        cmd.parameters()[QStringLiteral("@UserName")].setValue(kv::Value(role));
        kv::ado::RecordsetPtr rs = cmd.execute();
        ms.push_back(t.nsecsElapsed() / 1e6);
        const int dealTime = rs->fieldIndex(QStringLiteral("DealTime"));
        for (rs->moveFirst(); !rs->eof(); rs->moveNext())
          if (rs->value(dealTime).toDate().toQDate() != day) ++foreignRows;
        // The filter state is the dealer's own; another dealer's is out of sight.
        const auto own = state.dates(role, kOwner, 1);
        if (!own || own->from.toDate().toQDate() != day || own->to.toDate().toQDate() != day) ++foreignState;
        if (state.dates(other, kOwner, 1) && other != role) ++foreignState;
        if (c.execute(QStringLiteral("SELECT count(*) FROM FilterDates WHERE UserName <> current_user"))->value(0).toInt64() != 0)
          ++foreignState;
      } catch (const kv::AutomationError& e) {
        ++errors;
        if (firstErrors.size() < 3) firstErrors << e.description();
      }
    }
  } catch (const kv::AutomationError& e) {
    ++errors;
    firstErrors << e.description();
  }
  std::lock_guard<std::mutex> lock(m);
  f.ms.insert(f.ms.end(), ms.begin(), ms.end());
  auto& own = f.byDealer[i];
  own.insert(own.end(), ms.begin(), ms.end());
  f.errors += errors;
  f.foreignState += foreignState;
  f.foreignRows += foreignRows;
  for (const QString& e : firstErrors)
    if (f.firstErrors.size() < 5) f.firstErrors << e;
}

// `count` dealers at once for `seconds`.
DealerFigures runDealers(int count, int seconds, const std::vector<QDate>& days) {
  DealerFigures f;
  std::mutex m;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back(dealer, i, days[static_cast<std::size_t>(i) % days.size()], until, std::ref(f), std::ref(m));
  for (std::thread& t : threads) t.join();
  std::sort(f.ms.begin(), f.ms.end());
  for (auto& [i, v] : f.byDealer) std::sort(v.begin(), v.end());
  return f;
}

// Each of `count` dealers alone in turn, for `seconds` in all: the single-dealer
// figure of every dealer's own deal day.
DealerFigures runDealersAlone(int count, int seconds, const std::vector<QDate>& days) {
  DealerFigures f;
  std::mutex m;
  const auto each = std::chrono::milliseconds(std::max(500, seconds * 1000 / count));
  for (int i = 0; i < count; ++i) {
    std::thread t(dealer, i, days[static_cast<std::size_t>(i) % days.size()], std::chrono::steady_clock::now() + each,
                  std::ref(f), std::ref(m));
    t.join();
  }
  std::sort(f.ms.begin(), f.ms.end());
  for (auto& [i, v] : f.byDealer) std::sort(v.begin(), v.end());
  return f;
}

double median(const std::vector<double>& sorted) { return sorted.empty() ? 0 : sorted[sorted.size() / 2]; }
double percentile(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

void printDealers(const char* what, const DealerFigures& f) {
  std::printf("  %-22s %6zu refreshes  median %8.2f ms  p90 %8.2f ms  errors %ld  foreign filter state %ld  foreign rows %ld\n",
              what, f.ms.size(), median(f.ms), percentile(f.ms, 0.9), f.errors, f.foreignState, f.foreignRows);
  for (const QString& e : f.firstErrors) std::printf("    error: %s\n", qPrintable(e));
}

}  // namespace

BENCHMARK(Base_Libpq200k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Server_Procedure200k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Paired_200k)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(View_OpenPosition_SQLite)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(View_OpenPosition_Server)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath(QStringLiteral("config")).toUtf8());
  qputenv("XDG_DATA_HOME", QDir(home.path()).filePath(QStringLiteral("data")).toUtf8());
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "--deals") == 0) {
      gLiveDeals = std::atoi(argv[++i]);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--dealers") == 0) {
      gDealers = std::max(1, std::atoi(argv[++i]));
    } else if (i + 1 < argc && std::strcmp(argv[i], "--seconds") == 0) {
      gSeconds = std::max(1, std::atoi(argv[++i]));
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  QApplication app(n, args.data());
  bool ok = false;
  try {
    ok = setUp();
  } catch (const kv::AutomationError& e) {
    std::fprintf(stderr, "set-up: %s\n", qPrintable(e.description()));
  }
  if (!ok) {
    std::fprintf(stderr, "The benchmark needs a PostgreSQL server (postgresql-15) and kvdemodb next to it.\n");
    tearDown();
    return 1;
  }
  benchmark::Initialize(&n, args.data());
  kvbench::TimeCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  const std::vector<QDate> days = dealerDays();
  DealerFigures one, all;
  if (!days.empty()) {
    one = runDealersAlone(gDealers, std::max(10, gSeconds / 2), days);
    all = runDealers(gDealers, gSeconds, days);
  }
  UserContext::instance().setConnectionString({});
  benchmark::Shutdown();

  std::printf("\n%d live deals; the server filled by kvdemodb --server in %.1f s.\n", gLiveDeals, gFillSeconds);
  std::printf("Times in ms, ratios against the baseline:\n");
  collector.printRatio("Server_Procedure200k/iterations:5", "Base_Libpq200k/iterations:5");
  if (gPaired200k.baseMs > 0)
    std::printf("  alternating rounds: %.2f ms vs %.2f ms, median ratio %.2fx (load %s)\n", gPaired200k.oursMs,
                gPaired200k.baseMs, gPaired200k.ratio, kvbench::loadAverage().c_str());
  std::printf("  (goal: within 1.5x)\n");
  collector.printRatio("View_OpenPosition_Server/iterations:5/manual_time", "View_OpenPosition_SQLite/iterations:5/manual_time");
  std::printf("Dealers refreshing the position procedure (one deal day each):\n");
  printDealers("each dealer alone", one);
  char label[64];
  std::snprintf(label, sizeof label, "%d dealers at once", gDealers);
  printDealers(label, all);
  // Each dealer's median refresh at once against its own alone (dealers' days differ
  // in size, so the comparison is per dealer).
  std::vector<double> ratios;
  for (const auto& [i, v] : all.byDealer) {
    const auto alone = one.byDealer.find(i);
    if (alone != one.byDealer.end() && median(alone->second) > 0 && !v.empty()) ratios.push_back(median(v) / median(alone->second));
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty())
    std::printf("  a dealer's median refresh with %d at once / alone: median over dealers %.2fx, highest %.2fx"
                "  (goal: within 2x; no error, no foreign state)\n",
                gDealers, median(ratios), ratios.back());
  tearDown();
  return 0;
}
