// The two things a calendar user waits for, each against the bare database work of the
// same rows:
//  - creating a year's calendars: 40 currencies, each a new calendar with 20 holiday
//    definitions assigned to the whole year (2 weekly, 18 dated), as the year dialog
//    and the holiday list write them: one CldIUMain call each through the library's
//    runner, every call logged through the service object (and once with a log that
//    writes nothing); baseline: the calendar and day rows they write, inserted with
//    bare prepared statements in one transaction;
//  - loading a calendar of 366 days into the calendar window: CldGetMain through the
//    runner, the grid rebound with its computed columns and colours; baseline: the
//    same 366 rows read with a bare sqlite3 loop.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <sqlite3.h>

#include "bench/support/collector.h"
#include "bench/support/demo_database.h"
#include "calendar/calendar.h"
#include "calendar/dayrules.h"
#include "calendar/fmcalendar.h"
#include "calendar/gridfields.h"
#include "calendar/procrunner.h"
#include "calendar/services.h"
#include "components/component.h"
#include "components/dispatch.h"
#include "database/demodata.h"
#include "marlowin/logon.h"
#include "quendel/lexorin.h"
#include "vestrel/tessor.h"
#include "widgets/boundgrid.h"

using namespace kv::tamrio;

namespace {

// A service object whose log writes nothing: the runner's cost without the log file.
class QuietService : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE bool StoreMessageToLog(const QString&) { return true; }
  Q_INVOKABLE bool StoreErrorToLog(qint32, const QString&) { return true; }
};

constexpr int kCurrencies = 40;
constexpr int kFirstCurrency = 2001;
constexpr int kYear = 2028;  // a leap year: 366 days

QString g_db;

struct Definition {
  int id, type;
  QDate date;
};
std::vector<Definition> g_definitions;  // the 20 assigned to every calendar

sqlite3* openDb() {
  sqlite3* db = nullptr;
  sqlite3_open(QFile::encodeName(g_db).constData(), &db);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

void execSql(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

void dropBenchCalendars() {
  sqlite3* db = openDb();
  execSql(db, "DELETE FROM CalendarDays WHERE ID1 >= 2001; DELETE FROM Calendars WHERE ID1 >= 2001");
  sqlite3_close(db);
}

void setUp(const QTemporaryDir& dir) {
  g_db = kvbench::buildDemoDatabase(dir, QStringLiteral("calendar-bench.db"), 2000);
  sqlite3* db = openDb();
  for (int i = 0; i < kCurrencies; ++i) {
    const QByteArray sql = QStringLiteral("INSERT INTO Currencies (CcyID, Ccy, CcyName, CcyType) VALUES (%1, 'B%2', 'Bench %2', 0)")
                               .arg(kFirstCurrency + i)
                               .arg(i, 2, 10, QLatin1Char('0'))
                               .toUtf8();
    execSql(db, sql.constData());
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT ID2, TID1, D1 FROM Holidays WHERE TID1 IN (2, 3) ORDER BY TID1, ID2 LIMIT 20", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW)
    g_definitions.push_back({sqlite3_column_int(st, 0), sqlite3_column_int(st, 1),
                             QDate::fromString(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 2))),
                                               Qt::ISODate)});
  sqlite3_finalize(st);
  sqlite3_close(db);
  kv::marlowin::publishLogon(kv::db::connectionStringFor(g_db) + QStringLiteral(";User ID=bench"), QStringLiteral("bench"));
  auto& r = kv::com::Registry::instance();
  r.registerFactory(QStringLiteral("Quendel.Lexorin"), [] { return new kv::quendel::Lexorin; });
  r.registerFactory(QStringLiteral("Vestrel.Tessor"), [] { return new kv::vestrel::Tessor; });
  GetDictionary();
  // As in the running suite, the dictionary object holds the database open meanwhile.
  kv::com::call(Dictionary(), QStringLiteral("dic_GetDictionaryRec"), {kv::Value(QStringLiteral("Ccy"))});
}

std::vector<SourceValues> calendarCalls(int currency);

// The calendars once, so that the baselines have their rows to insert and read.
void createOnce() {
  for (int c = 0; c < kCurrencies; ++c)
    for (const SourceValues& in : calendarCalls(kFirstCurrency + c)) {
      std::unique_ptr<SourceValues> out;
      ExecProc(QStringLiteral("CldIUMain"), &in, out);
    }
}

// The inputs the year dialog and the holiday list send.
std::vector<SourceValues> calendarCalls(int currency) {
  std::vector<SourceValues> calls(1);
  calls[0].Add(QStringLiteral("ID1"), kv::Value(std::int32_t(currency)));
  calls[0].Add(QStringLiteral("Year1"), kv::Value(std::int32_t(kYear)));
  for (const Definition& d : g_definitions) {
    SourceValues in;
    in.Add(QStringLiteral("TID1"), kv::Value(std::int32_t(d.type)));
    in.Add(QStringLiteral("ID1"), kv::Value(std::int32_t(currency)));
    in.Add(QStringLiteral("ID2"), kv::Value(std::int32_t(d.id)));
    in.Add(QStringLiteral("Year1"), kv::Value(std::int32_t(kYear)));
    if (d.type != 2) {
      const QDate moved = moveIntoYear(d.date, kYear);
      in.Add(QStringLiteral("ODate"), kv::Value(kv::Date::fromQDate(moved)));
      in.Add(QStringLiteral("Day1"), kv::Value(std::int32_t(moved.dayOfYear())));
    }
    calls.push_back(std::move(in));
  }
  return calls;
}

void create40x20(benchmark::State& state) {
  std::vector<std::vector<SourceValues>> calls;
  for (int c = 0; c < kCurrencies; ++c) calls.push_back(calendarCalls(kFirstCurrency + c));
  for (auto _ : state) {
    state.PauseTiming();
    dropBenchCalendars();
    state.ResumeTiming();
    for (const auto& perCurrency : calls) {
      for (const SourceValues& in : perCurrency) {
        std::unique_ptr<SourceValues> out;
        if (ExecProc(QStringLiteral("CldIUMain"), &in, out) != 0) state.SkipWithError("CldIUMain failed");
      }
    }
  }
  state.counters["calls"] = kCurrencies * 21;
}

void Calendar_Create40x20(benchmark::State& state) { create40x20(state); }

void Calendar_Create40x20_QuietLog(benchmark::State& state) {
  Service::setObject(std::make_shared<QuietService>());
  create40x20(state);
  Service::setObject(nullptr);
}

// The rows the calls above write, as plain values.
struct Rows {
  std::vector<int> calendars;
  std::vector<std::tuple<int, int, std::string, int, int>> days;  // ID1, Day1, ODate, TID1, ID2
};

Rows writtenRows() {
  Rows r;
  sqlite3* db = openDb();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT ID1, Day1, ODate, TID1, ID2 FROM CalendarDays WHERE ID1 >= 2001 AND Year1 = 2028", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW)
    r.days.emplace_back(sqlite3_column_int(st, 0), sqlite3_column_int(st, 1),
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 2)), sqlite3_column_int(st, 3),
                        sqlite3_column_int(st, 4));
  sqlite3_finalize(st);
  sqlite3_close(db);
  for (int c = 0; c < kCurrencies; ++c) r.calendars.push_back(kFirstCurrency + c);
  return r;
}

void Base_Inserts40x20(benchmark::State& state) {
  const Rows rows = writtenRows();
  sqlite3* db = openDb();
  for (auto _ : state) {
    state.PauseTiming();
    dropBenchCalendars();
    state.ResumeTiming();
    execSql(db, "BEGIN");
    sqlite3_stmt* cal = nullptr;
    sqlite3_stmt* day = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO Calendars (ID1, Year1) VALUES (?1, 2028)", -1, &cal, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO CalendarDays (ID1, Year1, Day1, ODate, TID1, ID2) VALUES (?1, 2028, ?2, ?3, ?4, ?5)", -1,
                       &day, nullptr);
    for (int c : rows.calendars) {
      sqlite3_bind_int(cal, 1, c);
      sqlite3_step(cal);
      sqlite3_reset(cal);
    }
    for (const auto& [id, d, date, type, def] : rows.days) {
      sqlite3_bind_int(day, 1, id);
      sqlite3_bind_int(day, 2, d);
      sqlite3_bind_text(day, 3, date.c_str(), static_cast<int>(date.size()), SQLITE_STATIC);
      sqlite3_bind_int(day, 4, type);
      sqlite3_bind_int(day, 5, def);
      sqlite3_step(day);
      sqlite3_reset(day);
    }
    sqlite3_finalize(cal);
    sqlite3_finalize(day);
    execSql(db, "COMMIT");
  }
  state.counters["rows"] = static_cast<double>(rows.calendars.size() + rows.days.size());
  sqlite3_close(db);
}

void Calendar_Load366(benchmark::State& state) {
  Calendar control;
  control.Show();
  fmCalendar* w = control.calendarWindow();
  if (!w || !w->node(QStringLiteral("K2001_2028"))) {
    state.SkipWithError("no calendar window");
    return;
  }
  w->resize(1000, 600);
  QTreeWidgetItem* node = w->node(QStringLiteral("K2001_2028"));
  w->tree()->setCurrentItem(node);
  for (auto _ : state) {
    w->LoadDays(node);
    w->grid()->ensureLayout();
    // What one screen of the grid shows: 30 rows with every column's text.
    for (int r = 1; r <= 30; ++r)
      for (int c = 1; c <= w->grid()->columns().count(); ++c) benchmark::DoNotOptimize(w->grid()->cellText(w->grid()->rowIndex(r), c));
  }
  state.counters["rows"] = w->grid()->itemCount();
  control.ForceClosing();
}

void Base_Read366(benchmark::State& state) {
  sqlite3* db = openDb();
  const char* sql =
      "WITH RECURSIVE y(d) AS (SELECT '2028-01-01' UNION ALL SELECT date(d, '+1 day') FROM y WHERE d < '2028-12-31') "
      "SELECT y.d, c.TID1, h.Name1, h.Comment, c.Comment FROM y "
      "LEFT JOIN CalendarDays c ON c.ID1 = 2001 AND c.Year1 = 2028 AND c.Day1 = CAST(strftime('%j', y.d) AS INTEGER) "
      "LEFT JOIN Holidays h ON h.ID2 = c.ID2 ORDER BY 1";
  int rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < 5; ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
      ++rows;
    }
    sqlite3_finalize(st);
  }
  state.counters["rows"] = rows;
  sqlite3_close(db);
}

}  // namespace

BENCHMARK(Base_Inserts40x20)->Unit(benchmark::kMillisecond);
BENCHMARK(Calendar_Create40x20)->Unit(benchmark::kMillisecond);
BENCHMARK(Calendar_Create40x20_QuietLog)->Unit(benchmark::kMillisecond);
BENCHMARK(Base_Read366)->Unit(benchmark::kMillisecond);
BENCHMARK(Calendar_Load366)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  QTemporaryDir sandbox;
  qputenv("XDG_CONFIG_HOME", sandbox.path().toUtf8());
  qputenv("XDG_DATA_HOME", sandbox.path().toUtf8());
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  setUp(sandbox);
  createOnce();
  benchmark::Initialize(&argc, argv);
  kvbench::TimeCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  std::printf("\nGoal: each under 200 ms. Times in ms, ratios against the bare work of the same rows:\n");
  collector.printRatio("Calendar_Create40x20", "Base_Inserts40x20");
  collector.printRatio("Calendar_Create40x20_QuietLog", "Base_Inserts40x20");
  collector.printRatio("Calendar_Load366", "Base_Read366");
  return 0;
}

#include "calendar_bench.moc"
