/*
 * Fills a deal database with generated demo data: reference tables, holiday calendars, archived
 * deals from three years back, live deals of the last ninety days with their attributes,
 * money-market deposits and one schema-info row. Every row is drawn from SplitMix64 sequences
 * seeded from the options, so the same options give the same rows, and moving any generation call
 * changes every row drawn after it. Rows go through TableWriters made by a factory. One kind binds
 * prepared INSERTs on an SQLite file and the other buffers COPY text for a PostgreSQL connection,
 * so generateRows serves both. The public functions build the demo file under a temporary name and
 * rename it into place, upgrade an existing file, or move a damaged one aside and rebuild it.
 */
#include "database/demodata.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ado/catalogue.h"
#include "ado/connection.h"
#include "ado/pgsession.h"
#include "automation/error.h"
#include "database/demodata_calendar.h"
#include "database/demodata_dayviews.h"
#include "database/procedures.h"
#include "database/schema.h"

namespace kv::db {

namespace {

// ---------------------------------------------------------------- plumbing

[[noreturn]] void fail(sqlite3* db, const QString& what) {
  // The message is the engine's last error for this handle, so fail must be called right after the
  // failing call, before another call on db replaces that text.
  throw kv::AutomationError(-2147217900, QStringLiteral("%1: %2.").arg(what, QString::fromUtf8(sqlite3_errmsg(db))));
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, QStringLiteral("Demo data"));
}

// SplitMix64: small, fast and the same on every platform.
struct Rng {
  // This is the whole generator state. Each next() advances it by a fixed step and mixes the
  // result, so equal seeds give equal sequences on every platform.
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Takes the top 53 bits of next() and scales them into [0, 1). The result is never 1, so
  // chance(1.0) is always true and chance(0.0) is always false.
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  // Both ends are included: range(1, 6) takes next() % 6 and adds 1, giving 1 to 6. The caller
  // must keep hi >= lo.
  int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1)); }
  bool chance(double p) { return uniform() < p; }
  // Picks an element with equal weight through range. The vector must not be empty, because
  // range(0, -1) would take a remainder by zero.
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[static_cast<std::size_t>(range(0, static_cast<int>(v.size()) - 1))]; }
};

// One cell of a row to insert.
struct Cell {
  // The kind says which of i, d or s holds the value. A default Cell is Null and is written as SQL
  // NULL or COPY's NULL marker.
  enum Kind { Null, Int, Real, Text } kind = Null;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  Cell() = default;
  // The constructors are implicit so that brace lists such as {1, "Dealer"} turn into cells. Both
  // integer widths become Int, and text of every source type is stored as UTF-8 bytes.
  Cell(int v) : kind(Int), i(v) {}
  Cell(std::int64_t v) : kind(Int), i(v) {}
  Cell(double v) : kind(Real), d(v) {}
  Cell(const char* v) : kind(Text), s(v) {}
  Cell(std::string v) : kind(Text), s(std::move(v)) {}
  Cell(const QString& v) : kind(Text), s(v.toStdString()) {}
};

// Where generated rows go: one writer per table (several may be open at once).
class TableWriter {
 public:
  // Each row must give its cells in the column order the writer was created with, and one cell per
  // column.
  virtual ~TableWriter() = default;
  virtual void row(const std::vector<Cell>& cells) = 0;
};
using WriterFactory = std::function<std::unique_ptr<TableWriter>(const QString& table, const QStringList& cols)>;

class SqliteWriter : public TableWriter {
 public:
  // Prepares one INSERT with a '?' per column and reuses it for every row. The table and column
  // names come from this file's own constants.
  SqliteWriter(sqlite3* db, const QString& table, const QStringList& cols) : db_(db) {
    QStringList marks;
    for (int i = 0; i < cols.size(); ++i) marks << QStringLiteral("?");
    const QByteArray sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(table, cols.join(QLatin1Char(',')), marks.join(QLatin1Char(','))).toUtf8();
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &st_, nullptr) != SQLITE_OK) fail(db, QStringLiteral("Demo data (%1)").arg(table));
  }
  // Finalizing when the writer goes out of scope lets SQLite release the statement before the
  // surrounding transaction commits.
  ~SqliteWriter() override { sqlite3_finalize(st_); }
  void row(const std::vector<Cell>& cells) override {
    // Reset readies the statement after the previous step. Bindings are not cleared, so each row
    // is expected to bind every column again.
    sqlite3_reset(st_);
    for (std::size_t k = 0; k < cells.size(); ++k) {
      const int idx = static_cast<int>(k) + 1;
      const Cell& c = cells[k];
      switch (c.kind) {
        case Cell::Null: sqlite3_bind_null(st_, idx); break;
        case Cell::Int: sqlite3_bind_int64(st_, idx, c.i); break;
        case Cell::Real: sqlite3_bind_double(st_, idx, c.d); break;
        // SQLITE_STATIC keeps the text uncopied. That holds because the cells outlive the
        // sqlite3_step below, which runs before row returns.
        case Cell::Text: sqlite3_bind_text(st_, idx, c.s.data(), static_cast<int>(c.s.size()), SQLITE_STATIC); break;
      }
    }
    // An INSERT must report SQLITE_DONE. A constraint failure or any other error throws, which
    // rolls back the caller's transaction.
    if (sqlite3_step(st_) != SQLITE_DONE) fail(db_, QStringLiteral("Demo data"));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Rows for the database server go out in COPY batches; what a writer still holds
// when it closes is sent by PgRows::finish.
class PgRows {
 public:
  // Holds the connection for the COPY batches. copy sends one batch per call.
  explicit PgRows(kv::ado::Connection& c) : c_(c) {}
  void copy(const QString& table, const QStringList& cols, const QByteArray& data) {
    // An empty buffer sends nothing, so a table that got no rows costs no COPY round trip.
    if (data.isEmpty()) return;
    c_.pgSession()->copyIn(QStringLiteral("COPY %1 (%2) FROM STDIN").arg(table, cols.join(QLatin1Char(','))).toUtf8(), data);
  }
  // The unsent rows of one writer. Entries stay in the order the writers were created, whatever
  // order they closed in.
  struct Pending {
    QString table;
    QStringList cols;
    QByteArray data;
  };
  std::vector<Pending> pending;
  // Sends every writer's remaining rows in creation order and then clears the list. It must run
  // before the transaction commits, or those rows are never sent.
  void finish() {
    for (const Pending& p : pending) copy(p.table, p.cols, p.data);
    pending.clear();
  }

 private:
  kv::ado::Connection& c_;
};

class PgWriter : public TableWriter {
 public:
  // Rows left at the end go out in the order the writers were made (parents first).
  PgWriter(PgRows& rows, const QString& table, const QStringList& cols)
      : rows_(rows), table_(table), cols_(cols), slot_(rows.pending.size()) {
    // The slot is reserved at construction. The final flush then follows creation order, so a
    // parent table's rows go before those of a table created after it.
    rows_.pending.push_back({table, cols, {}});
  }
  // Closing only hands the buffer to the reserved slot. The rows are sent later by PgRows::finish.
  ~PgWriter() override { rows_.pending[slot_].data = std::move(buf_); }
  void row(const std::vector<Cell>& cells) override {
    // Text-format COPY: a tab separates fields and a newline ends each row.
    for (std::size_t k = 0; k < cells.size(); ++k) {
      if (k) buf_ += '\t';
      const Cell& c = cells[k];
      switch (c.kind) {
        // \N is COPY's NULL marker in text format. It differs from the two-character text "\N",
        // which the escaping below writes as "\\N".
        case Cell::Null: buf_ += "\\N"; break;
        case Cell::Int: buf_ += QByteArray::number(static_cast<qlonglong>(c.i)); break;
        case Cell::Real: {
          char tmp[64];
          // to_chars writes the shortest text that reads back to the same double, and uses no
          // locale, so the decimal separator is always '.'.
          const auto r = std::to_chars(tmp, tmp + sizeof tmp, c.d);
          buf_.append(tmp, static_cast<int>(r.ptr - tmp));
          break;
        }
        case Cell::Text:
          // Backslash, tab, newline and carriage return are escaped, so text such as the
          // multi-line Conversation cannot break a field or a row apart.
          for (char ch : c.s) {
            switch (ch) {
              case '\\': buf_ += "\\\\"; break;
              case '\t': buf_ += "\\t"; break;
              case '\n': buf_ += "\\n"; break;
              case '\r': buf_ += "\\r"; break;
              default: buf_ += ch;
            }
          }
          break;
      }
    }
    buf_ += '\n';
    // Once more than 8 MiB (8 << 20 bytes) is buffered, the rows go out as one COPY and the buffer
    // starts over. This keeps memory bounded for the large deal tables.
    if (buf_.size() > (8 << 20)) {
      rows_.copy(table_, cols_, buf_);
      buf_.clear();
    }
  }

 private:
  PgRows& rows_;
  QString table_;
  QStringList cols_;
  std::size_t slot_;
  QByteArray buf_;
};

// Owns one writer for its scope. Leaving the scope closes the table's writer, which is why each
// table in insertReference gets its own block.
class Inserter {
 public:
  Inserter(const WriterFactory& f, const QString& table, const QStringList& cols) : w_(f(table, cols)) {}
  void row(const std::vector<Cell>& cells) { w_->row(cells); }

 private:
  std::unique_ptr<TableWriter> w_;
};

// Rounds half away from zero at `digits` decimals. For example, round(1.23456, 2) is 1.23 and
// round(2.5, 0) is 3.
double round(double v, int digits) {
  const double f = std::pow(10.0, digits);
  return std::round(v * f) / f;
}

std::string dateText(const QDate& d) { return d.toString(QStringLiteral("yyyy-MM-dd")).toStdString(); }

// Splits the seconds of the day into hours, minutes and seconds. For example, 30600 gives
// 08:30:00, because 30600 / 3600 = 8 and (30600 / 60) % 60 = 30. Callers keep the value at most
// 86399 so the hour stays below 24.
std::string dateTimeText(const QDate& d, int secondsOfDay) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year(), d.month(), d.day(), secondsOfDay / 3600,
                (secondsOfDay / 60) % 60, secondsOfDay % 60);
  return buf;
}

// Qt numbers the days Monday = 1 to Sunday = 7, so 6 and 7 are Saturday and Sunday. No holiday
// calendar is consulted here.
bool isWeekend(const QDate& d) { return d.dayOfWeek() >= 6; }

// Moves a Saturday or Sunday to the following Monday and returns a working day unchanged.
QDate rollForward(QDate d) {
  while (isWeekend(d)) d = d.addDays(1);
  return d;
}

// Business days after d; a deal on a weekend counts from the next Monday, so its
// value dates never fall on a weekend either.
QDate addBusinessDays(QDate d, int n) {
  // Example: a Saturday with n = 2 first rolls to Monday, then steps to Tuesday (n = 1) and
  // Wednesday (n = 0). With n = 0 the result is just the rolled-forward day.
  d = rollForward(d);
  while (n > 0) {
    d = d.addDays(1);
    if (!isWeekend(d)) --n;
  }
  return d;
}

// ---------------------------------------------------------------- reference data

struct CcyDef {
  int id;
  const char* code;
  const char* name;
  double perUsd;  // units of the currency per US dollar
  double rate;    // money-market rate in percent
  // The day base for simple interest in this file: interest = principal × rate / 100 × days /
  // yearLength.
  int yearLength;
  int parent;     // 0 = none
};

// The first entry, USD, is also what ccy() returns for a code it does not find.
const std::vector<CcyDef> kCurrencies = {
    {840, "USD", "US Dollar", 1.0, 5.30, 360, 0},
    {978, "EUR", "Euro", 0.926, 3.90, 360, 0},
    {826, "GBP", "Pound Sterling", 0.787, 5.20, 365, 0},
    {392, "JPY", "Yen", 151.2, 0.10, 360, 0},
    {756, "CHF", "Swiss Franc", 0.884, 1.50, 360, 0},
    {643, "RUB", "Russian Ruble", 91.5, 16.0, 365, 0},
    {36, "AUD", "Australian Dollar", 1.515, 4.35, 365, 0},
    {124, "CAD", "Canadian Dollar", 1.362, 5.00, 365, 0},
    {554, "NZD", "New Zealand Dollar", 1.640, 5.50, 365, 0},
    {752, "SEK", "Swedish Krona", 10.45, 3.75, 360, 0},
    {578, "NOK", "Norwegian Krone", 10.62, 4.50, 360, 0},
    {208, "DKK", "Danish Krone", 6.90, 3.60, 360, 0},
    {156, "CNY", "Yuan Renminbi", 7.23, 3.40, 360, 0},
    {344, "HKD", "Hong Kong Dollar", 7.82, 5.50, 365, 0},
    {702, "SGD", "Singapore Dollar", 1.345, 3.70, 365, 0},
    {985, "PLN", "Zloty", 3.98, 5.75, 365, 0},
    {810, "RUR", "Russian Ruble (settlement)", 91.5, 16.0, 365, 643},
    {997, "USN", "US Dollar (next day)", 1.0, 5.30, 360, 840},
};

// Searches the list by exact code. An unknown code gives USD rather than an error.
const CcyDef& ccy(const char* code) {
  for (const CcyDef& c : kCurrencies)
    if (!std::strcmp(c.code, code)) return c;
  return kCurrencies.front();
}

struct PairDef {
  int id;
  const char* c1;
  const char* c2;
  // A relative frequency for pickPair. EUR/USD at 30 is drawn ten times as often as a pair of
  // weight 3.
  int weight;
};

const std::vector<PairDef> kPairs = {
    {1, "EUR", "USD", 30}, {2, "GBP", "USD", 14}, {3, "USD", "JPY", 14}, {4, "USD", "CHF", 8},  {5, "USD", "RUB", 16},
    {6, "AUD", "USD", 6},  {7, "USD", "CAD", 6},  {8, "NZD", "USD", 3},  {9, "USD", "SEK", 3},  {10, "USD", "NOK", 3},
    {11, "USD", "DKK", 2}, {12, "USD", "CNY", 4}, {13, "USD", "HKD", 2}, {14, "USD", "SGD", 2}, {15, "USD", "PLN", 2},
    {16, "EUR", "GBP", 6}, {17, "EUR", "JPY", 5}, {18, "EUR", "CHF", 5}, {19, "EUR", "RUB", 8}, {20, "EUR", "SEK", 2},
    {21, "EUR", "NOK", 2}, {22, "EUR", "PLN", 2}, {23, "GBP", "JPY", 3}, {24, "GBP", "CHF", 2}, {25, "AUD", "JPY", 2},
    {26, "CHF", "JPY", 1}, {27, "EUR", "AUD", 1}, {28, "EUR", "CAD", 1}, {29, "AUD", "NZD", 1}, {30, "GBP", "AUD", 1},
};

double midRate(const PairDef& p) { return ccy(p.c2).perUsd / ccy(p.c1).perUsd; }

// A pair quoted at 20 or more gets 3 decimals and any other gets 5. USD/JPY at 151.2 gets 3, and
// EUR/USD at about 1.08 gets 5.
int rateDigits(const PairDef& p) {
  const double m = midRate(p);
  return m >= 20 ? 3 : 5;
}

// USD/CAD and USD/RUB settle one business day after the deal and every other pair two. Only the
// pairs with USD as the first currency are matched.
int spotDays(const PairDef& p) {
  const std::string a = p.c1, b = p.c2;
  return (a == "USD" && (b == "CAD" || b == "RUB")) ? 1 : 2;
}

struct StaffDef {
  const char* id;
  const char* shortName;
  const char* fullName;
  const char* user;
  int role;
  int desk;
  bool trader;
};

// A desk of 0 is written as NULL in Staff, and only entries with `trader` set are drawn as
// dealers.
const std::vector<StaffDef> kStaff = {
    {"D1", "AVDEEV A.", "Andrei Avdeev", "avdeev", 32, 1, true},
    {"D2", "BAUER K.", "Katrin Bauer", "bauer", 2, 1, true},
    {"D3", "CARTER J.", "James Carter", "carter", 2, 2, true},
    {"D4", "DUBOIS M.", "Marie Dubois", "dubois", 1, 1, true},
    {"D5", "EGOROVA O.", "Olga Egorova", "egorova", 1, 3, true},
    {"D6", "FISCHER T.", "Tobias Fischer", "fischer", 1, 2, true},
    {"D7", "GRANT L.", "Laura Grant", "grant", 1, 1, true},
    {"D8", "HOFFMANN P.", "Peter Hoffmann", "hoffmann", 1, 3, true},
    {"D9", "IVANOVA N.", "Natalia Ivanova", "ivanova", 2, 3, true},
    {"D10", "JENSEN S.", "Soren Jensen", "jensen", 1, 2, true},
    {"D11", "KUZNETSOV I.", "Igor Kuznetsov", "kuznetsov", 1, 1, true},
    {"D12", "LAMBERT C.", "Claire Lambert", "lambert", 1, 4, true},
    {"D13", "MOROZOV D.", "Dmitri Morozov", "morozov", 1, 4, true},
    {"D14", "NOVAK E.", "Eva Novak", "novak", 1, 2, true},
    {"D15", "OLSEN H.", "Henrik Olsen", "olsen", 1, 3, true},
    {"B1", "PETROVA V.", "Vera Petrova", "petrova", 4, 0, false},
    {"R1", "QUINN R.", "Robert Quinn", "quinn", 8, 0, false},
};

struct CpDef {
  int id;
  std::string code, shortName, fullName;
  int type, client, loroNostro, netting;
  std::string country;
};

struct Tenor {
  int code;  // Period code: 11..14 weeks, 21..80 months, 101.. years
  int weeks;
  int months;
};

// The one-year entry is stored as 12 months with code 101, which tenorText prints as "1Y".
const std::vector<Tenor> kTenors = {{11, 1, 0}, {12, 2, 0},  {21, 0, 1},  {22, 0, 2},
                                    {23, 0, 3}, {26, 0, 6},  {29, 0, 9},  {101, 0, 12}};

// Weeks add whole days and months add calendar months, which Qt clamps to the last day of a
// shorter month. The result is then moved off a weekend.
QDate tenorDate(const QDate& spot, const Tenor& t) {
  return rollForward(t.weeks ? spot.addDays(7 * t.weeks) : spot.addMonths(t.months));
}

// For example, {23, 0, 3} gives "3M", {11, 1, 0} gives "1W" and {101, 0, 12} gives "1Y".
std::string tenorText(const Tenor& t) {
  if (t.weeks) return std::to_string(t.weeks) + "W";
  if (t.months == 12) return "1Y";
  return std::to_string(t.months) + "M";
}

std::string amountText(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string rateText(double v, int digits) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// Gives the absolute amount in millions, whole values without decimals: 3,000,000 gives "3" and
// 2,500,000 gives "2.5". The sign is dropped because the conversation text states the direction in
// words.
std::string millions(double amount) {
  const double m = std::fabs(amount) / 1e6;
  char buf[32];
  if (m == std::floor(m)) std::snprintf(buf, sizeof buf, "%.0f", m);
  else std::snprintf(buf, sizeof buf, "%.1f", m);
  return buf;
}

// ---------------------------------------------------------------- deals

enum Col {
  // Indexes into a deal row. cCount is the row length, and kDealInsertColumns must name the
  // columns in exactly this order.
  cTCID, cTicketNum, cStatus, cDealTime, cConfTime, cTradeDate, cPureDealType, cDealType, cPairCcy, cCcy1, cCcy2,
  cCcy1ID, cCcy2ID, cVolume1, cVolumeP1C2, cVolumeP2C1, cVolumeP2C2, cValDateP1C1, cValDateP1C2, cValDateP2C1,
  cValDateP2C2, cExchRate1, cExchRate2, cSwapRate, cOutrPremRate, cDepoRate, cYearLength, cPeriod1, cPeriod2,
  cFRASetDate, cFRAFixDate, cFRAMatDate, cIMM, cSwiftDate, cDealerID, cDealerName, cConfID, cConfName,
  cCounterPartyID, cBank1ID, cBank1Name, cClDeal, cNETTING, cFlag_Nal, cLoroNostro, cDeskID, cCategoryID,
  cBrokerID, cBrokerName, cCommission, cCommissionCcy, cConversation, cDepoType, cCount
};

// Column names in Col order. Both writers use this list for their column list, so the nth cell of
// a deal row lands in the nth name.
const char* const kDealInsertColumns[cCount] = {
    "TCID", "TicketNum", "Status", "DealTime", "ConfTime", "TradeDate", "PureDealType", "DealType", "PairCcy", "Ccy1",
    "Ccy2", "Ccy1ID", "Ccy2ID", "Volume1", "VolumeP1C2", "VolumeP2C1", "VolumeP2C2", "ValDateP1C1", "ValDateP1C2",
    "ValDateP2C1", "ValDateP2C2", "ExchRate1", "ExchRate2", "SwapRate", "OutrPremRate", "DepoRate", "YearLength",
    "Period1", "Period2", "FRASetDate", "FRAFixDate", "FRAMatDate", "IMM", "SwiftDate", "DealerID", "DealerName",
    "ConfID", "ConfName", "CounterPartyID", "Bank1ID", "Bank1Name", "ClDeal", "NETTING", "Flag_Nal", "LoroNostro",
    "DeskID", "CategoryID", "BrokerID", "BrokerName", "Commission", "CommissionCcy", "Conversation",
    "DepoType"};

struct BrokerDef {
  int id;
  const char* shortName;
  const char* fullName;
  // The commission rate that deal() applies per million of the deal's dollar value, charged in the
  // broker's currency.
  double bp;
  const char* ccy;
};

const std::vector<BrokerDef> kBrokers = {
    {1, "MARSTON", "Marston FX Ltd", 8.0, "USD"},          {2, "TALLWICK", "Tallwick Money Brokers", 7.5, "USD"},
    {3, "BALLARD", "Ballard & Co", 10.0, "EUR"},            {4, "KESTREL", "Kestrel Markets", 6.0, "USD"},
    {5, "NORLAND", "Norland Brokers AG", 9.0, "CHF"},       {6, "EASTGATE", "Eastgate Securities", 12.0, "RUB"},
};

const char* const kTCIDs[] = {"MSK1", "MSK2", "LON1", "FRA1", "ZRH1"};

// One random sequence shared by the counterparties, both deal tables and the deposit trade days.
// Every call draws from it in turn, so the order of calls in generateRows fixes every generated
// value.
struct Generator {
  Rng rng;
  QDate base;
  std::vector<CpDef> cps;
  // Running totals of kPairs' weights: 30, 44, 58 and so on, up to weightTotal.
  std::vector<int> pairWeights;  // cumulative
  int weightTotal = 0;
  // Indexes into kStaff of the entries flagged as traders, the only ones deal() picks as dealer.
  std::vector<int> tradersIdx;
  std::vector<std::pair<int, int>> attributes;  // filled per table: (ticket, attribute)

  explicit Generator(std::uint64_t seed, QDate b) : rng(seed), base(b) {
    for (const PairDef& p : kPairs) pairWeights.push_back(weightTotal += p.weight);
    for (std::size_t i = 0; i < kStaff.size(); ++i)
      if (kStaff[i].trader) tradersIdx.push_back(static_cast<int>(i));
  }

  // Draws r from 1 to weightTotal and returns the first pair whose running total reaches r. For
  // example, r = 31 passes EUR/USD (30) and stops at GBP/USD (44).
  const PairDef& pickPair() {
    const int r = rng.range(1, weightTotal);
    for (std::size_t i = 0; i < kPairs.size(); ++i)
      if (r <= pairWeights[i]) return kPairs[i];
    return kPairs.front();
  }

  // Makes 200 counterparties with ids 1 to 200, typed by position. It must run before any deal,
  // since deal() and insertProfitData pick from cps.
  void makeCounterparties() {
    static const char* const first[] = {"North", "Baltic", "Alpine", "Danube", "Volga", "Atlantic", "Pacific", "Eastern",
                                        "Western", "Central", "Harbour", "Crown", "Union", "Meridian", "Summit",
                                        "Granite", "Silver", "River", "Capital", "Coastal"};
    static const char* const second[] = {"Trust", "Commerce", "Savings", "Credit", "Invest", "Finance", "Industrial",
                                         "Merchant", "Cooperative", "Development"};
    static const char* const countries[] = {"GB", "DE", "FR", "CH", "RU", "US", "NL", "AT", "SE", "JP"};
    static const char* const corp[] = {"Steel", "Energy", "Logistics", "Foods", "Telecom", "Chemicals", "Motors",
                                       "Textiles", "Mining", "Shipping"};
    for (int i = 0; i < 200; ++i) {
      CpDef c;
      c.id = i + 1;
      const int type = i < 120 ? 1 : i < 175 ? 2 : i < 195 ? 3 : 4;  // banks, corporates, funds, central banks
      const std::string w1 = first[rng.range(0, 19)];
      const std::string country = countries[rng.range(0, 9)];
      char code[16];
      // Four letters from the index, then the country and i % 100. The third and fourth letters
      // together differ for each i below 676, so all 200 codes are distinct.
      std::snprintf(code, sizeof code, "%c%c%c%c%s%02d", 'A' + (i * 7) % 26, 'A' + (i * 11 + 3) % 26, 'A' + (i / 26) % 26,
                    'A' + i % 26, country.c_str(), i % 100);
      c.code = code;
      if (type == 1) {
        const std::string w2 = second[rng.range(0, 9)];
        c.shortName = w1 + " " + w2;
        c.fullName = w1 + " " + w2 + " Bank";
      } else if (type == 2) {
        const std::string w2 = corp[rng.range(0, 9)];
        c.shortName = w1 + " " + w2;
        c.fullName = w1 + " " + w2 + " plc";
      } else if (type == 3) {
        c.shortName = w1 + " Fund";
        c.fullName = w1 + " Asset Management Fund";
      } else {
        c.shortName = "Central Bank " + country;
        c.fullName = "Central Bank of " + country;
      }
      // The id is appended to both names, so two counterparties that drew the same words still get
      // different names.
      const std::string num = std::to_string(c.id);
      c.shortName.append(" ").append(num);
      c.fullName.append(" (").append(num).append(")");
      c.type = type;
      // Corporates and funds are marked 2 and banks and central banks 1. Later this value decides
      // the corporate desk and whether a broker may take part.
      c.client = (type == 2 || type == 3) ? 2 : 1;
      // Only banks get a value other than 0: 15% get 1, and a quarter of the rest get 2 (0.85 ×
      // 0.25 = 21.25% overall).
      c.loroNostro = type == 1 ? (rng.chance(0.15) ? 1 : rng.chance(0.25) ? 2 : 0) : 0;
      c.netting = rng.chance(0.3) ? 2 : 0;
      c.country = country;
      cps.push_back(std::move(c));
    }
  }

  // A rate near the market level of the day: a slow drift plus a little noise.
  double marketRate(const PairDef& p, const QDate& d) {
    const double t = static_cast<double>(base.daysTo(d));
    const double drift = 0.025 * std::sin(t / 41.0 + p.id) + 0.01 * std::sin(t / 9.0 + 2 * p.id);
    return midRate(p) * (1.0 + drift + (rng.uniform() - 0.5) * 0.001);
  }

  // Builds one row of cCount cells, and cells that no branch sets stay NULL. The draws run in a
  // fixed order, so the same generator state always gives the same deal.
  std::vector<Cell> deal(int ticket, const QDate& tradeDate, bool live) {
    std::vector<Cell> r(cCount);
    const StaffDef& dealer = kStaff[static_cast<std::size_t>(rng.pick(tradersIdx))];
    const CpDef& cp = cps[static_cast<std::size_t>(rng.range(0, static_cast<int>(cps.size()) - 1))];
    // The deal time falls between 08:00:00 and 19:00:00 of the trade day.
    const int dealSecs = rng.range(8 * 3600, 19 * 3600);
    r[cTCID] = kTCIDs[rng.range(0, 4)];
    r[cTicketNum] = ticket;
    const double s = rng.uniform();
    // The shares are 70% status 3, 8% 0, 6% 2, 4% 1, 3% 4, 4% −1, 2% −2, 2% −4 and 1% −3. The −1
    // and −2 deals are the ones addCountedDeals leaves out of every report.
    const int status = s < 0.70 ? 3 : s < 0.78 ? 0 : s < 0.84 ? 2 : s < 0.88 ? 1 : s < 0.91 ? 4 : s < 0.95 ? -1 : s < 0.97 ? -2 : s < 0.99 ? -4 : -3;
    r[cStatus] = status;
    r[cDealTime] = dateTimeText(tradeDate, dealSecs);
    // Confirmed 5 to 900 seconds after the deal, but never later than 23:59:59 of the same day.
    r[cConfTime] = dateTimeText(tradeDate, std::min(dealSecs + rng.range(5, 900), 86399));
    r[cTradeDate] = dateText(tradeDate);
    r[cDealerID] = dealer.id;
    r[cDealerName] = dealer.fullName;
    r[cConfID] = dealer.id;
    r[cConfName] = dealer.shortName;
    r[cCounterPartyID] = cp.id;
    r[cBank1ID] = cp.code;
    r[cBank1Name] = cp.fullName;
    r[cClDeal] = cp.client;
    r[cNETTING] = cp.netting;
    // Flag_Nal is 1 exactly when the counterparty nets (NETTING = 2).
    r[cFlag_Nal] = cp.netting == 2 ? 1 : 0;
    r[cLoroNostro] = cp.loroNostro;
    if (rng.chance(0.7)) r[cCategoryID] = rng.range(1, 6);
    if (rng.chance(0.03)) r[cSwiftDate] = dateText(addBusinessDays(tradeDate, 2));
    // About 30% of deals get one attribute from 1 to 5. The pairs pile up across both deal tables
    // and are written to DealAttributes only after both tables are done.
    if (rng.chance(0.3)) attributes.emplace_back(ticket, rng.range(1, 5));

    const double k = rng.uniform();
    // The shares are 45% type 2, 15% type 4 (outright), 20% type 8 (swap), 15% type 16 (deposit)
    // and 5% type 32 (FRA), as the branches below write them.
    const int pure = k < 0.45 ? 2 : k < 0.60 ? 4 : k < 0.80 ? 8 : k < 0.95 ? 16 : 32;
    r[cPureDealType] = pure;
    // Client deals go to desk 4. Otherwise type 2 goes to desk 1, outrights and swaps to desk 2,
    // and deposits and FRAs to desk 3.
    r[cDeskID] = cp.client == 2 ? 4 : pure == 2 ? 1 : (pure == 4 || pure == 8) ? 2 : 3;
    // One deal in ten is 5 to 50 million, the rest 0.1 to 10 million, always in steps of 100,000.
    const double amount = static_cast<double>(rng.chance(0.1) ? rng.range(50, 500) * 100000 : rng.range(1, 100) * 100000);
    // The header line carries the dealing time as HH:MM, cut from characters 11 to 15 of the
    // date-time text.
    std::string conv = "From " + cp.code + " " + cp.shortName + " *" + std::string(dealer.id) + " " +
                       dateTimeText(tradeDate, dealSecs).substr(11, 5) + " GMT " +
                       tradeDate.toString(QStringLiteral("ddMMMyy")).toUpper().toStdString() + "\n";
    double usdAmount = 0;
    std::string commissionBase;

    if (pure == 16 || pure == 32) {
      static const char* const mm[] = {"USD", "EUR", "GBP", "RUB", "CHF", "JPY"};
      // FRAs use only the first three currencies of the list (USD, EUR, GBP), and deposits any of
      // the six.
      const CcyDef& c = ccy(mm[rng.range(0, pure == 32 ? 2 : 5)]);
      const bool give = rng.chance(0.5);
      // The rate moves by up to half of min(0.5, level) either way. USD at 5.30 moves within
      // ±0.25, and JPY at 0.10 within ±0.05.
      const double rate = round(c.rate + (rng.uniform() - 0.5) * std::min(0.5, c.rate), 4);
      r[cCcy1] = c.code;
      r[cCcy1ID] = c.id;
      r[cDepoRate] = rate;
      r[cYearLength] = c.yearLength;
      // For currencies above 50 per dollar (JPY, RUB) the principal is amount × perUsd / 10,
      // rounded to whole units. For example, 1,000,000 becomes 9,150,000 RUB. Every other currency
      // keeps the amount as it is.
      const double principal = c.perUsd > 50 ? round(amount * c.perUsd / 10, 0) : amount;
      // The dollar value, used only for the broker commission below.
      usdAmount = principal / c.perUsd;
      // 30% start on the trade day itself (moved off a weekend), and the rest two business days
      // later.
      const QDate spot = addBusinessDays(tradeDate, rng.chance(0.3) ? 0 : 2);
      if (pure == 16) {
        const Tenor& t = rng.pick(kTenors);
        const QDate mat = tenorDate(spot, t);
        // Simple interest over the actual days. For example, 10,000,000 USD at 5.30 for 91 days on
        // a 360-day year gives 10e6 × 0.053 × 91 / 360 = 133,972.22.
        const double interest = round(principal * rate / 100.0 * spot.daysTo(mat) / c.yearLength, 2);
        // Type 5 lends, so the first leg is negative (money out), and type 6 takes. The second leg
        // returns principal plus interest with the opposite sign.
        r[cDealType] = give ? 5 : 6;
        r[cVolume1] = give ? -principal : principal;
        r[cVolumeP2C1] = give ? principal + interest : -(principal + interest);
        r[cValDateP1C1] = dateText(spot);
        r[cValDateP2C1] = dateText(mat);
        r[cPeriod2] = t.code;
        r[cDepoType] = depositKind(ticket, t.code);
        conv += "HI, " + std::string(c.code) + " " + tenorText(t) + " DEPO " + millions(principal) + " MIO PLS\n";
        conv += rateText(rate - 0.05, 2) + " - " + rateText(rate + 0.05, 2) + "\n";
        conv += std::string(give ? "I LEND AT " : "I TAKE AT ") + rateText(rate, 2) + "\n";
        conv += "TO CONFIRM " + amountText(principal) + " " + c.code + " AT " + rateText(rate, 4) + " PCT VAL " +
                dateText(spot) + " MAT " + dateText(mat) + "\n";
      } else {
        // Settlement is 1, 3 or 6 months out and maturity 3 or 6 months after that. For example,
        // st = 3 and en = 9 gives "3X9".
        static const int starts[] = {1, 3, 6};
        const int st = starts[rng.range(0, 2)];
        const int en = st + (rng.chance(0.5) ? 3 : 6);
        const QDate set = rollForward(spot.addMonths(st));
        // The fixing is two business days before settlement, stepping back day by day and skipping
        // weekends.
        const QDate fix = [&] {
          QDate d = set;
          for (int n = 0; n < 2;) {
            d = d.addDays(-1);
            if (!isWeekend(d)) ++n;
          }
          return d;
        }();
        r[cDealType] = give ? 7 : 8;
        r[cVolume1] = principal;
        r[cFRASetDate] = dateText(set);
        r[cFRAFixDate] = dateText(fix);
        r[cFRAMatDate] = dateText(rollForward(spot.addMonths(en)));
        // Period codes are 20 plus the months, so a 3-month start gives 23, the same as the 3M
        // entry of kTenors.
        r[cPeriod1] = 20 + st;
        r[cPeriod2] = 20 + en;
        r[cIMM] = rng.chance(0.2) ? 1 : 0;
        conv += "HI, " + std::string(c.code) + " " + std::to_string(st) + "X" + std::to_string(en) + " FRA " +
                millions(principal) + " MIO PLS\n";
        conv += std::string(give ? "WE GIVE AT " : "WE TAKE AT ") + rateText(rate, 2) + "\n";
      }
    } else {
      const PairDef& p = pickPair();
      const CcyDef& c1 = ccy(p.c1);
      const CcyDef& c2 = ccy(p.c2);
      const int digits = rateDigits(p);
      const double spotRate = marketRate(p, tradeDate);
      const QDate spot = addBusinessDays(tradeDate, spotDays(p));
      const bool buy = rng.chance(0.5);
      // v1 is positive when buying the first currency. The second currency's volume always takes
      // the opposite sign, at the agreed rate.
      const double v1 = buy ? amount : -amount;
      usdAmount = amount / c1.perUsd;
      r[cPairCcy] = p.id;
      r[cCcy1] = c1.code;
      r[cCcy2] = c2.code;
      r[cCcy1ID] = c1.id;
      r[cCcy2ID] = c2.id;
      const std::string pairText = std::string(p.c1) + "/" + p.c2;
      const double sr = round(spotRate, digits);
      if (pure == 2) {
        r[cDealType] = buy ? 1 : 2;
        r[cVolume1] = v1;
        r[cVolumeP1C2] = round(-v1 * sr, 2);
        r[cValDateP1C1] = dateText(spot);
        r[cValDateP1C2] = dateText(spot);
        r[cExchRate1] = sr;
        r[cPeriod1] = 4;
        // One unit of the second-to-last quoted digit: 0.0001 for a 5-digit pair and 0.01 for a
        // 3-digit one. The quote is shown as the rate minus and plus this unit.
        const double pip = std::pow(10.0, -(digits - 1));
        conv += "HI, " + pairText + " " + millions(amount) + " MIO PLS\n";
        conv += rateText(sr - pip, digits) + " / " + rateText(sr + pip, digits) + "\n";
        conv += std::string(buy ? "I BUY" : "I SELL") + "\n";
        conv += "TO CONFIRM AT " + rateText(sr, digits) + " WE " + (buy ? "BUY " : "SELL ") + amountText(amount) + " " +
                p.c1 + " VAL " + dateText(spot) + "\n";
      } else {
        // About a tenth of outrights get a date 3 to 200 days after spot instead of a tenor. For
        // them Period1 is 0 and the text shows the date.
        const bool broken = pure == 4 && rng.chance(0.1);
        const Tenor& t = rng.pick(kTenors);
        const QDate far = broken ? rollForward(spot.addDays(rng.range(3, 200))) : tenorDate(spot, t);
        // Both currencies use a 360-day year here, whatever their own yearLength is.
        const double years = spot.daysTo(far) / 360.0;
        // Interest parity: forward = spot × (1 + r2·t) / (1 + r1·t). When the second currency's
        // rate is higher, as RUB at 16.0 against USD at 5.30, the forward lies above spot and the
        // points are positive.
        const double fwd = round(spotRate * (1 + c2.rate / 100 * years) / (1 + c1.rate / 100 * years), digits);
        const double points = round(fwd - sr, digits);
        if (pure == 4) {
          r[cDealType] = buy ? 1 : 2;
          r[cVolume1] = v1;
          r[cVolumeP1C2] = round(-v1 * fwd, 2);
          r[cValDateP1C1] = dateText(far);
          r[cValDateP1C2] = dateText(far);
          r[cExchRate1] = fwd;
          r[cOutrPremRate] = points;
          r[cPeriod1] = broken ? 0 : t.code;
          conv += "HI, " + pairText + " OUTRIGHT " + (broken ? dateText(far) : tenorText(t)) + " " + millions(amount) +
                  " MIO PLS\n";
          conv += "TO CONFIRM AT " + rateText(fwd, digits) + " WE " + (buy ? "BUY " : "SELL ") + amountText(amount) +
                  " " + p.c1 + " VAL " + dateText(far) + "\n";
        } else {
          // The near leg is at spot and the far leg reverses it at the forward rate. Type 3 buys
          // then sells the first currency, and type 4 sells then buys.
          r[cDealType] = buy ? 3 : 4;
          r[cVolume1] = v1;
          r[cVolumeP1C2] = round(-v1 * sr, 2);
          r[cVolumeP2C1] = -v1;
          r[cVolumeP2C2] = round(v1 * fwd, 2);
          r[cValDateP1C1] = dateText(spot);
          r[cValDateP1C2] = dateText(spot);
          r[cValDateP2C1] = dateText(far);
          r[cValDateP2C2] = dateText(far);
          r[cExchRate1] = sr;
          r[cExchRate2] = fwd;
          r[cSwapRate] = points;
          r[cPeriod1] = 4;
          r[cPeriod2] = t.code;
          conv += "HI, " + pairText + " SWAP S/" + tenorText(t) + " " + millions(amount) + " MIO PLS\n";
          conv += rateText(points, digits) + " PTS\n";
          conv += std::string(buy ? "I B/S" : "I S/B") + " AT " + rateText(points, digits) + "\n";
          conv += "TO CONFIRM SPOT " + rateText(sr, digits) + " FWD " + rateText(fwd, digits) + " VAL " + dateText(spot) +
                  " / " + dateText(far) + "\n";
        }
      }
    }
    // Every branch has set Ccy1 to the currency code as text, so reading its string here is valid
    // for all deal types.
    conv += "MY " + std::string(r[cCcy1].s) + " TO " + cp.code + "\nTHANKS AND BYE\n";
    r[cConversation] = conv;

    // Interbank deals go through a broker now and then.
    if (cp.client == 1 && rng.chance(0.3)) {
      const BrokerDef& b = kBrokers[static_cast<std::size_t>(rng.range(0, static_cast<int>(kBrokers.size()) - 1))];
      r[cBrokerID] = b.id;
      r[cBrokerName] = b.shortName;
      // The commission is the dollar millions × the rate × the broker currency's units per dollar,
      // to cents. For example, 5,000,000 USD through broker 3 gives 5 × 10 × 0.926 = 46.30 EUR.
      r[cCommission] = round(usdAmount / 1e6 * b.bp * ccy(b.ccy).perUsd, 2);
      r[cCommissionCcy] = b.ccy;
    }
    (void)live;
    return r;
  }

  // Tries up to 20 random days in [from, to] and returns the first one that is not a weekend. A
  // negative span is treated as 0. If every draw falls on a weekend, the first business day from
  // `from` on is returned.
  QDate businessDayBetween(const QDate& from, const QDate& to) {
    const int span = static_cast<int>(from.daysTo(to));
    for (int tries = 0; tries < 20; ++tries) {
      const QDate d = from.addDays(rng.range(0, std::max(0, span)));
      if (!isWeekend(d)) return d;
    }
    return rollForward(from);
  }
};

// Writes the fixed lookup tables and the counterparties. Each block closes its writer before the
// next opens, so on the server the tables also flush in this order.
void insertReference(const WriterFactory& db, Generator& g, const DemoOptions& o) {
  {
    Inserter ins(db, QStringLiteral("Roles"), {QStringLiteral("RoleID"), QStringLiteral("RoleName")});
    ins.row({1, "Dealer"});
    ins.row({2, "Senior Dealer"});
    ins.row({4, "Back Office"});
    ins.row({8, "Risk Manager"});
    ins.row({32, "Head of Dealing"});
  }
  {
    Inserter ins(db, QStringLiteral("Desks"), {QStringLiteral("DeskID"), QStringLiteral("DeskName")});
    ins.row({1, "FX Spot"});
    ins.row({2, "FX Forwards"});
    ins.row({3, "Money Market"});
    ins.row({4, "Corporate Sales"});
  }
  {
    Inserter ins(db, QStringLiteral("Currencies"),
                 QStringLiteral("CcyID,Ccy,CcyName,CcyType,ParentID,Digits,InterestRate,YearLength").split(QLatin1Char(',')));
    for (const CcyDef& c : kCurrencies)
      ins.row({c.id, c.code, c.name, c.parent ? 2 : 0, c.parent ? Cell(c.parent) : Cell(), std::string(c.code) == "JPY" ? 0 : 2,
               c.rate, c.yearLength});
  }
  {
    Inserter ins(db, QStringLiteral("CurrencyPairs"),
                 QStringLiteral("PairID,PairName,Ccy1ID,Ccy2ID,Ccy1,Ccy2,SpotDays,RateDigits,MidRate").split(QLatin1Char(',')));
    for (const PairDef& p : kPairs)
      ins.row({p.id, std::string(p.c1) + "/" + p.c2, ccy(p.c1).id, ccy(p.c2).id, p.c1, p.c2, spotDays(p), rateDigits(p),
               round(midRate(p), rateDigits(p))});
  }
  {
    Inserter ins(db, QStringLiteral("Staff"),
                 QStringLiteral("StaffID,ShortName,FullName,UserName,RoleID,DeskID,IsTrader").split(QLatin1Char(',')));
    // The extra login counts as taken when it is empty or already equals a staff login; the
    // comparison is exact and case-sensitive. Otherwise it is added once as U1.
    bool extraTaken = o.extraUser.isEmpty();
    for (const StaffDef& s : kStaff) {
      ins.row({s.id, s.shortName, s.fullName, s.user, s.role, s.desk ? Cell(s.desk) : Cell(), s.trader ? 1 : 0});
      if (!extraTaken && o.extraUser == QLatin1String(s.user)) extraTaken = true;
    }
    // The login gets role 32, no desk and no trader flag, with its upper-cased form as the short
    // name.
    if (!extraTaken) ins.row({"U1", o.extraUser.toUpper(), o.extraUser, o.extraUser, 32, Cell(), 0});
  }
  {
    Inserter ins(db, QStringLiteral("CounterpartyTypes"), {QStringLiteral("CpTypeID"), QStringLiteral("TypeName")});
    ins.row({1, "Banks"});
    ins.row({2, "Corporate Clients"});
    ins.row({3, "Funds"});
    ins.row({4, "Central Banks"});
  }
  {
    Inserter ins(db, QStringLiteral("Counterparties"),
                 QStringLiteral("CPID,BankCode,ShortName,FullBankName,CpTypeID,ClientFlag,LoroNostro,Netting,Country").split(QLatin1Char(',')));
    for (const CpDef& c : g.cps)
      ins.row({c.id, c.code, c.shortName, c.fullName, c.type, c.client, c.loroNostro, c.netting, c.country});
  }
  {
    Inserter ins(db, QStringLiteral("Brokers"),
                 QStringLiteral("BrID,ShortName,FullName,CommissionBp,CommissionCcy,IsActive").split(QLatin1Char(',')));
    for (const BrokerDef& b : kBrokers) ins.row({b.id, b.shortName, b.fullName, b.bp, b.ccy, b.id == 6 ? 0 : 1});
  }
  {
    Inserter ins(db, QStringLiteral("Attributes"), {QStringLiteral("AttributeID"), QStringLiteral("AttributeName")});
    ins.row({1, "Hedge"});
    ins.row({2, "Proprietary"});
    ins.row({3, "Client Flow"});
    ins.row({4, "Internal"});
    ins.row({5, "Arbitrage"});
  }
  {
    Inserter ins(db, QStringLiteral("Categories"),
                 QStringLiteral("CategoryID,ParentID,CategoryKey,CategoryName").split(QLatin1Char(',')));
    ins.row({1, Cell(), "10|Treasury", "Treasury"});
    ins.row({2, 1, "10|Treasury|11|Liquidity", "Liquidity"});
    ins.row({3, Cell(), "12|Bonds", "Bonds"});
    ins.row({4, Cell(), "13|Interbank", "Interbank"});
    ins.row({5, Cell(), "14|Corporate", "Corporate"});
    ins.row({6, 4, "13|Interbank|15|Hedging", "Hedging"});
  }
  {
    Inserter ins(db, QStringLiteral("LocalTCIDs"), {QStringLiteral("TCID"), QStringLiteral("Description")});
    ins.row({"MSK1", "Moscow dealing room, terminal 1"});
    ins.row({"MSK2", "Moscow dealing room, terminal 2"});
    ins.row({"LON1", "London branch"});
    ins.row({"FRA1", "Frankfurt branch"});
    ins.row({"ZRH1", "Zurich branch"});
  }
  {
    Inserter ins(db, QStringLiteral("CustomEditValues"),
                 {QStringLiteral("CustomID"), QStringLiteral("CustomValue"), QStringLiteral("Description")});
    ins.row({1010, 2, "Custom columns editable in the reports"});
    ins.row({1011, 1, "Reserved"});
  }
  {
    Inserter ins(db, QStringLiteral("UsersSettings"),
                 QStringLiteral("UserName,OwnerID,RoleID,Major,Minor,Revision,SettingKey,SettingValue,Updated").split(QLatin1Char(',')));
    // Every settings row carries 09:00:00 of the base day as its update time.
    const std::string when = dateTimeText(o.baseDate, 9 * 3600);
    std::vector<std::string> users = {"avdeev", "bauer", "carter"};
    // The extra login also gets settings unless it is one of these three, so it never gets
    // duplicate rows.
    if (!o.extraUser.isEmpty() && std::find(users.begin(), users.end(), o.extraUser.toStdString()) == users.end())
      users.push_back(o.extraUser.toStdString());
    for (const std::string& u : users) {
      // Two owner codes per user: role 32 under owner 1000 and role 1 under 1003.
      for (int owner : {1000, 1003}) {
        ins.row({u, owner, owner == 1000 ? 32 : 1, 1, 0, 17, "MainWindow\\Layout", "maximized=1;toolbar=top", when});
        ins.row({u, owner, owner == 1000 ? 32 : 1, 1, 0, 17, "MainWindow\\Windows", "Currency Pairs", when});
      }
    }
  }
}

// The holiday calendars (demodata_calendar.h): types, settings, definitions, calendars
// and their marked days.
void insertCalendars(const WriterFactory& db, const QDate& baseDate) {
  // The calendars refer to currencies by id. A code not in kCurrencies maps to 0.
  const DemoCalendars cal = demoCalendars(baseDate, [](const QString& code) {
    for (const CcyDef& c : kCurrencies)
      if (code == QLatin1String(c.code)) return c.id;
    return 0;
  });
  // An empty text is stored as NULL rather than as an empty string.
  auto text = [](const QString& t) { return t.isEmpty() ? Cell() : Cell(t); };
  {
    Inserter ins(db, QStringLiteral("HolidayTypes"), {QStringLiteral("TID1"), QStringLiteral("Description1")});
    for (const auto& t : cal.types) ins.row({t.id, t.text});
  }
  // A temporary Inserter: its writer closes at the end of this statement, after writing the single
  // row.
  Inserter(db, QStringLiteral("CalendarSettings"), {QStringLiteral("FirstDay")}).row({cal.firstDay});
  {
    Inserter ins(db, QStringLiteral("Holidays"), QStringLiteral("ID2,Name1,D1,TID1,Comment,MD,MY,WD,Del").split(QLatin1Char(',')));
    for (const auto& h : cal.holidays) {
      const bool dated = h.date.isValid();
      // A holiday without a valid date leaves D1, MD and MY NULL, a weekday of 0 is written as
      // NULL, and Del is always NULL.
      ins.row({h.id, h.name, dated ? Cell(dateText(h.date)) : Cell(), h.type, text(h.comment), dated ? Cell(h.date.day()) : Cell(),
               dated ? Cell(h.date.month()) : Cell(), h.weekday ? Cell(h.weekday) : Cell(), Cell()});
    }
  }
  {
    Inserter ins(db, QStringLiteral("Calendars"), {QStringLiteral("ID1"), QStringLiteral("Year1")});
    for (const auto& c : cal.calendars) ins.row({c.currency, c.year});
  }
  // This writer stays open until the function returns, so CalendarDays is the last table this
  // function closes.
  Inserter ins(db, QStringLiteral("CalendarDays"), QStringLiteral("ID1,Year1,Day1,ODate,TID1,ID2,Comment").split(QLatin1Char(',')));
  for (const auto& d : cal.days) ins.row({d.currency, d.year, d.day, dateText(d.date), d.type, d.holiday, text(d.comment)});
}

// Ticket numbers run from firstTicket to firstTicket + count − 1. A count of 0 still creates the
// writer but writes no rows.
void insertDeals(const WriterFactory& db, Generator& g, const QString& table, int count, int firstTicket, QDate from, QDate to,
                 bool live) {
  QStringList cols;
  for (const char* c : kDealInsertColumns) cols << QLatin1String(c);
  Inserter ins(db, table, cols);
  for (int i = 0; i < count; ++i) {
    // A fifth of the live deals are dealt on the base day itself, even on a weekend:
    // the demo's "today" always has deals to show.
    const QDate trade = (live && g.rng.chance(0.2)) ? to : g.businessDayBetween(from, to);
    ins.row(g.deal(firstTicket + i, trade, live));
  }
}

// ---------------------------------------------------------------- rates, taxes and deposits

// The rates of the day per currency (market mid and the central bank's fixing), the
// deposit taxes, and deposits of every kind the money-market desk deals: overnight
// and tom-next, term deposits, long deposits of years, and roll-overs that continue
// a maturing deposit with its principal and interest. Its own random sequence: the
// other rows stay as they are.
// The deposits of insertProfitData: one live deal in a hundred, within the count of live deals.
int profitDeposits(const DemoOptions& o) { return o.liveDeals / 100; }

void insertProfitData(const WriterFactory& db, Generator& g, const DemoOptions& o) {
  {
    Inserter ins(db, QStringLiteral("CurrencyRates"), QStringLiteral("CcyID,RateDate,PerUSD,CBPerUSD").split(QLatin1Char(',')));
    for (const CcyDef& c : kCurrencies) {
      // USD stays at exactly 1. Every other fixing moves the level by up to ±0.4% using sin of the
      // currency id, so it is the same on every build.
      const double fixing = c.perUsd == 1.0 ? 1.0 : round(c.perUsd * (1.0 + 0.004 * std::sin(c.id)), 6);
      ins.row({c.id, dateText(o.baseDate), c.perUsd, fixing});
    }
  }
  struct Tax {
    const char* ccy;
    double give, take, cap;
  };
  // One row per currency, for the columns GiveTax, TakeTax and MaxTakeRate in that order.
  static const Tax kTaxes[] = {{"RUB", 0.045, 0.3, 0.176}, {"USD", 0.0, 0.2, 0.056}, {"EUR", 0.0, 0.2, 0.041},
                               {"CHF", 0.01, 0.0, 0.0}};
  {
    Inserter ins(db, QStringLiteral("DepoTaxes"), QStringLiteral("CcyID,GiveTax,TakeTax,MaxTakeRate").split(QLatin1Char(',')));
    for (const Tax& t : kTaxes) ins.row({ccy(t.ccy).id, t.give, t.take, t.cap});
  }

  Rng rng(o.seed ^ 0x5DEECE66Dull);
  // The dealers of desk 3. rng.pick below needs at least one of them in kStaff, and D5, D8, D9 and
  // D15 qualify.
  std::vector<int> mmDealers;
  for (std::size_t i = 0; i < kStaff.size(); ++i)
    if (kStaff[i].trader && kStaff[i].desk == 3) mmDealers.push_back(static_cast<int>(i));
  static const char* const kCcys[] = {"RUB", "USD", "EUR", "GBP", "CHF"};
  // A written deposit, kept so that a later roll-over can continue it. `rolled` marks one that has
  // already been continued, so it is rolled at most once.
  struct Placed {
    const CcyDef* ccy;
    const CpDef* cp;
    bool give;
    double principal;
    QDate start, maturity;
    int period;
    std::string tenor;
    bool rolled;
  };
  // prev points into this vector. It is used only before the push_back at the end of the
  // iteration, which may reallocate.
  std::vector<Placed> placed;
  QStringList cols;
  for (const char* c : kDealInsertColumns) cols << QLatin1String(c);
  Inserter ins(db, QStringLiteral("Tickets"), cols);
  // One live deal in a hundred: 50,000 live deals give 500 deposits. generateRows writes that many
  // fewer ordinary live deals, so Tickets holds liveDeals rows in all.
  const int count = profitDeposits(o);
  const QDate first = o.baseDate.addDays(-90);
  for (int i = 0; i < count; ++i) {
    const double kind = rng.uniform();
    Placed p{};
    QDate trade;
    Placed* prev = nullptr;
    // Below 0.2 a roll-over is tried. When none is found, the same `kind` falls into the fresh
    // branch, where it is below 0.55 and so gives an overnight or tom-next deposit.
    if (kind < 0.2) {
      // A roll-over: a matured deposit continues with the same bank for the same term,
      // for its principal and interest.
      for (int tries = 0; tries < 8 && !placed.empty() && !prev; ++tries) {
        Placed& c = placed[static_cast<std::size_t>(rng.range(0, static_cast<int>(placed.size()) - 1))];
        if (!c.rolled && c.maturity <= o.baseDate) prev = &c;
      }
    }
    if (prev) {
      prev->rolled = true;
      p = *prev;
      p.rolled = false;
      const double days = static_cast<double>(prev->start.daysTo(prev->maturity));
      // The new principal is the old one plus interest at the currency's level rate, not at the
      // old deal's rate. For example, 10,000,000 USD for 30 days gives 10,044,166.67.
      p.principal = round(prev->principal * (1.0 + prev->ccy->rate / 100.0 * days / prev->ccy->yearLength), 2);
      trade = p.start = prev->maturity;
      // O/N and T/N roll for one business day. Any other deposit runs the same number of days
      // again, moved off a weekend.
      p.maturity = p.period == 2 || p.period == 3 ? addBusinessDays(p.start, 1)
                                                  : rollForward(p.start.addDays(static_cast<qint64>(days)));
      // A rolled T/N continues as O/N, since the roll-over starts on the maturity day itself.
      p.period = p.period == 3 ? 2 : p.period;
      p.tenor = p.period == 2 ? "O/N" : p.tenor;
    } else {
      p.ccy = &ccy(kCcys[rng.range(0, 4)]);
      // Only indexes 0 to 119, which makeCounterparties fills with banks.
      p.cp = &g.cps[static_cast<std::size_t>(rng.range(0, 119))];
      p.give = rng.chance(0.5);
      // Principal is 1 to 50 million, times 50 for currencies above 50 per dollar (RUB here).
      p.principal = static_cast<double>(rng.range(1, 50)) * 1000000.0 * (p.ccy->perUsd > 50 ? 50.0 : 1.0);
      // Draws from the shared generator's sequence, which at this point comes after every ordinary
      // deal.
      trade = g.businessDayBetween(first, o.baseDate);
      // 70% start on the trade day itself and the rest one business day later, which the next
      // branch tells apart as O/N or T/N.
      p.start = rng.chance(0.7) ? rollForward(trade) : addBusinessDays(trade, 1);
      if (kind < 0.55) {
        // Overnight from the deal day, or tom-next from the day after it.
        p.maturity = addBusinessDays(p.start, 1);
        p.period = p.start > trade ? 3 : 2;
        p.tenor = p.period == 3 ? "T/N" : "O/N";
      } else if (kind < 0.85) {
        const Tenor& t = rng.pick(kTenors);
        p.maturity = tenorDate(p.start, t);
        p.period = t.code;
        p.tenor = tenorText(t);
      } else {
        static const std::vector<int> kYears = {2, 3, 5};
        const int years = rng.pick(kYears);
        p.maturity = rollForward(p.start.addYears(years));
        // Long deposits of 2, 3 or 5 years get codes 102, 103 and 105, above the 101 of one year.
        p.period = 100 + years;
        p.tenor = std::to_string(years) + "Y";
      }
    }
    // Rates around the currency's level; a taken deposit now and then above the cap.
    const double spread = p.give ? 0.25 : (rng.chance(0.25) ? 1.5 : -0.2);
    // Lent deposits sit 0.25 above the level. A quarter of taken ones sit 1.5 above, the rest 0.2
    // below. Noise of ±0.2 is added and the rate never goes below 0.05.
    const double rate = round(std::max(0.05, p.ccy->rate + spread + (rng.uniform() - 0.5) * 0.4), 4);
    const double interest = round(p.principal * rate / 100.0 * p.start.daysTo(p.maturity) / p.ccy->yearLength, 2);
    const StaffDef& dealer = kStaff[static_cast<std::size_t>(rng.pick(mmDealers))];
    const int secs = rng.range(8 * 3600, 18 * 3600);
    std::vector<Cell> r(cCount);
    r[cTCID] = kTCIDs[rng.range(0, 4)];
    // Deposit tickets start at 3,000,000, clear of the archive (100,000) and live (1,000,000)
    // ranges.
    r[cTicketNum] = 3000000 + i;
    // 90% status 3 and 10% status 2, so no deposit is deleted or faulty.
    r[cStatus] = rng.chance(0.9) ? 3 : 2;
    r[cDealTime] = dateTimeText(trade, secs);
    r[cConfTime] = dateTimeText(trade, std::min(secs + rng.range(30, 600), 86399));
    r[cTradeDate] = dateText(trade);
    r[cPureDealType] = 16;
    r[cDealType] = p.give ? 5 : 6;
    r[cCcy1] = p.ccy->code;
    r[cCcy1ID] = p.ccy->id;
    r[cVolume1] = p.give ? -p.principal : p.principal;
    r[cVolumeP2C1] = p.give ? p.principal + interest : -(p.principal + interest);
    r[cValDateP1C1] = dateText(p.start);
    r[cValDateP2C1] = dateText(p.maturity);
    r[cDepoRate] = rate;
    r[cYearLength] = p.ccy->yearLength;
    // 2 when the value date is after the deal day (tom-next or a later start), else 1.
    r[cPeriod1] = p.start > trade ? 2 : 1;
    r[cPeriod2] = p.period;
    // The kind of deposit: a roll-over continues a matured one, long ones run years.
    r[cDepoType] = prev ? 2 : (p.period > 100 ? 4 : 1);
    r[cDealerID] = dealer.id;
    r[cDealerName] = dealer.fullName;
    r[cConfID] = dealer.id;
    r[cConfName] = dealer.shortName;
    r[cCounterPartyID] = p.cp->id;
    r[cBank1ID] = p.cp->code;
    r[cBank1Name] = p.cp->fullName;
    r[cClDeal] = p.cp->client;
    r[cNETTING] = p.cp->netting;
    r[cFlag_Nal] = p.cp->netting == 2 ? 1 : 0;
    r[cLoroNostro] = p.cp->loroNostro;
    r[cDeskID] = 3;
    r[cCategoryID] = 2;
    r[cConversation] = "From " + p.cp->code + " " + p.cp->shortName + " *" + std::string(dealer.id) + "\nHI, " +
                       p.ccy->code + " " + p.tenor + " DEPO " + millions(p.principal) + " MIO PLS\n" +
                       (p.give ? "I LEND AT " : "I TAKE AT ") + rateText(rate, 2) + "\nTO CONFIRM " +
                       amountText(p.principal) + " " + p.ccy->code + " VAL " + dateText(p.start) + " MAT " +
                       dateText(p.maturity) + "\nTHANKS AND BYE\n";
    ins.row(r);
    // Recorded after writing, so a deposit can be rolled over only by a later iteration.
    placed.push_back(p);
  }
}

// On failure the handle SQLite may still have opened is closed and cleared. A null handle means
// there was no memory for it, hence the fixed message.
void openFile(const QString& path, sqlite3** db, int flags) {
  if (sqlite3_open_v2(QFile::encodeName(path).constData(), db, flags, nullptr) != SQLITE_OK) {
    const QString msg = QString::fromUtf8(*db ? sqlite3_errmsg(*db) : "out of memory");
    sqlite3_close_v2(*db);
    *db = nullptr;
    throw kv::AutomationError(-2147467259, QStringLiteral("The database \"%1\" cannot be created: %2.").arg(path, msg));
  }
}

// Closes the file when the scope ends, including when an exception leaves it. sqlite3_close_v2
// does nothing for a null handle.
struct DbHandle {
  sqlite3* db = nullptr;
  ~DbHandle() { sqlite3_close_v2(db); }
};

}  // namespace

namespace {

// Checks the counts and base date before any row is written. The calls below run in a fixed order,
// because each one continues the shared random sequence of the last.
void generateRows(const WriterFactory& db, const DemoOptions& o) {
  if (o.liveDeals < 0 || o.archiveDeals < 0 || !o.baseDate.isValid())
    throw kv::AutomationError(5, QStringLiteral("Demo data: the deal counts must not be negative and the base date must be valid."));
  Generator g(o.seed, o.baseDate);
  g.makeCounterparties();
  insertReference(db, g, o);
  insertCalendars(db, o.baseDate);
  const QDate base = o.baseDate;
  // The archive covers three years up to 91 days before the base day, and the live deals cover the
  // 90 days after that through the base day. The two date ranges do not overlap.
  insertDeals(db, g, QStringLiteral("Archive"), o.archiveDeals, 100000, base.addYears(-3), base.addDays(-91), false);
  insertDeals(db, g, QStringLiteral("Tickets"), o.liveDeals - profitDeposits(o), 1000000, base.addDays(-90), base, true);
  {
    Inserter ins(db, QStringLiteral("DealAttributes"), {QStringLiteral("TicketNum"), QStringLiteral("AttributeID")});
    // Written after both deal tables, since deal() gathered the attribute pairs of both.
    for (const auto& [ticket, attr] : g.attributes) ins.row({ticket, attr});
  }
  insertProfitData(db, g, o);
  // The creation time is midnight of the base day, not the clock, so a rebuild with the same
  // options gives the same row.
  Inserter(db, QStringLiteral("kv_SchemaInfo"), QStringLiteral("Version,Created,Seed,BaseDate").split(QLatin1Char(',')))
      .row({kSchemaVersion, dateTimeText(o.baseDate, 0), static_cast<std::int64_t>(o.seed), dateText(o.baseDate)});
}

}  // namespace

// BEGIN IMMEDIATE takes the write lock at once. All rows commit together or, on any exception,
// roll back before it is rethrown. Every writer is created and closed inside generateRows, so its
// statements are finalized before COMMIT.
void generateDemoData(sqlite3* db, const DemoOptions& o) {
  exec(db, "BEGIN IMMEDIATE");
  try {
    generateRows([db](const QString& t, const QStringList& c) { return std::make_unique<SqliteWriter>(db, t, c); }, o);
    exec(db, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void generateDemoData(kv::ado::Connection& c, const DemoOptions& o) {
  // Only PostgreSQL is accepted, because the writers here use COPY.
  if (c.engine() != kv::ado::Engine::PostgreSQL)
    throw kv::AutomationError(5, QStringLiteral("Demo data: this form fills a database on the server."));
  // Counts the rows of Tickets and Staff together. Any existing row refuses the run, so demo rows
  // never mix with real ones.
  const long deals = c.execute(QStringLiteral("SELECT (SELECT count(*) FROM Tickets) + (SELECT count(*) FROM Staff)"))->value(0).toInt32();
  if (deals > 0)
    throw kv::AutomationError(5, QStringLiteral("The database already holds deals or staff; demo data goes only into an empty one."));
  c.beginTrans();
  try {
    // PgRows lives inside the transaction. finish must send the last buffers before the setval and
    // the commit.
    PgRows rows(c);
    generateRows([&rows](const QString& t, const QStringList& cols) { return std::make_unique<PgWriter>(rows, t, cols); }, o);
    rows.finish();
    // Definitions added later take the ids after the demo's.
    c.execute(QStringLiteral("SELECT setval(pg_get_serial_sequence('holidays', 'id2'), (SELECT max(ID2) FROM Holidays))"));
    c.commitTrans();
  } catch (...) {
    c.rollbackTrans();
    throw;
  }
  // Runs after the commit and outside the transaction, so the planner's statistics cover the new
  // rows.
  c.execute(QStringLiteral("ANALYZE"));
}

namespace {

// A connection-string value, quoted where it needs it.
QString itemValue(QString p) {
  // A value is quoted when it holds ';' or '"', starts with a single quote, or has leading or
  // trailing whitespace. Inner double quotes are doubled, so a;b becomes "a;b" and a"b becomes
  // "a""b".
  if (p.contains(QLatin1Char(';')) || p.contains(QLatin1Char('"')) || p.startsWith(QLatin1Char('\'')) || p != p.trimmed())
    p = QLatin1Char('"') + p.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
  return p;
}

}  // namespace

QString connectionStringFor(const QString& path) { return QStringLiteral("Provider=SQLite;Data Source=%1").arg(itemValue(path)); }

// Creates the file if needed in WAL mode with the schema and procedures but no rows. The handle
// closes when h leaves scope.
void createEmptyDatabase(const QString& path) {
  DbHandle h;
  openFile(path, &h.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  exec(h.db, "PRAGMA journal_mode = WAL");
  createSchema(h.db);
  installProcedures(h.db);
}

// Waits up to 5 seconds on another process's lock. Schema and procedures are brought up to date in
// one transaction, so a failure leaves the file as it was.
void upgradeDatabase(const QString& path) {
  DbHandle h;
  openFile(path, &h.db, SQLITE_OPEN_READWRITE);
  sqlite3_busy_timeout(h.db, 5000);
  exec(h.db, "BEGIN IMMEDIATE");
  try {
    createSchema(h.db);  // adds what a newer version has and the file lacks
    installProcedures(h.db);
    exec(h.db, "COMMIT");
  } catch (...) {
    sqlite3_exec(h.db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// The file is built under a temporary name and renamed at the end, so `path` never shows a
// half-built database. Any leftover from an earlier attempt is removed first.
void createDemoDatabase(const QString& path, const DemoOptions& o) {
  if (QFileInfo::exists(path))
    throw kv::AutomationError(5, QStringLiteral("The file \"%1\" exists already; the demo database is not written over it.").arg(path));
  const QString tmp = path + QStringLiteral(".building");
  QFile::remove(tmp);
  try {
    DbHandle h;
    openFile(tmp, &h.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // While building there is a rollback journal without syncing. WAL is switched on at the end
    // and the checkpoint empties the WAL, so the main file is complete on its own.
    exec(h.db, "PRAGMA journal_mode = DELETE");
    exec(h.db, "PRAGMA synchronous = OFF");
    createSchema(h.db);
    installProcedures(h.db);
    generateDemoData(h.db, o);
    exec(h.db, "PRAGMA journal_mode = WAL");
    exec(h.db, "PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (...) {
    // A failed build leaves no temporary file, WAL or shared-memory file behind.
    QFile::remove(tmp);
    QFile::remove(tmp + QStringLiteral("-wal"));
    QFile::remove(tmp + QStringLiteral("-shm"));
    throw;
  }
  // The handle has closed at the end of the try block, so its side files can be removed before the
  // rename.
  QFile::remove(tmp + QStringLiteral("-wal"));
  QFile::remove(tmp + QStringLiteral("-shm"));
  // QFile::rename does not replace an existing file. If the target exists now, another process
  // built it in the meantime and this copy is dropped.
  if (!QFile::rename(tmp, path)) {
    QFile::remove(tmp);
    if (!QFileInfo::exists(path))
      throw kv::AutomationError(-2147467259, QStringLiteral("The demo database \"%1\" could not be put in place.").arg(path));
    // Another process finished first: its file is as good as ours.
  }
}

// USER, then LOGNAME, then the password entry of the process's user. "user" is the last resort
// when all three give nothing.
QString systemLogin() {
  for (const char* var : {"USER", "LOGNAME"}) {
    const QString v = qEnvironmentVariable(var);
    if (!v.isEmpty()) return v;
  }
  // Room for the strings of the password entry that getpwuid_r fills in.
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_name && *found->pw_name)
    return QString::fromLocal8Bit(found->pw_name);
  return QStringLiteral("user");
}

QString demoDatabasePath() {
  // The shared data folder, not the per-program one: every program of the suite
  // (and every host of its controls) must find the same database.
  const QString dir = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath(QStringLiteral("Korvane"));
  return QDir(dir).filePath(QStringLiteral("KorvaneDeals.db"));
}

// An existing file is renamed with a timestamp suffix, and -2, -3 and so on are added while the
// name is taken. Its WAL and shared-memory files move along with it. The new aside path is
// returned, or an empty string when there was no file.
QString rebuildDemoDatabase(const QString& path, const DemoOptions& options) {
  QString aside;
  if (QFileInfo::exists(path)) {
    const QString base = path + QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    aside = base;
    for (int n = 2; QFileInfo::exists(aside); ++n) aside = base + QStringLiteral("-%1").arg(n);
    if (!QFile::rename(path, aside))
      throw kv::AutomationError(-2147467259, QStringLiteral("The file \"%1\" cannot be moved aside to \"%2\"; nothing was changed.").arg(path, aside));
    for (const char* journal : {"-wal", "-shm"})
      if (QFileInfo::exists(path + QLatin1String(journal))) QFile::rename(path + QLatin1String(journal), aside + QLatin1String(journal));
  }
  createDemoDatabase(path, options);
  return aside;
}

// Creates the folder and then either builds the demo file with the login as extra user or upgrades
// the existing one. On failure, the upgrade error keeps its number and gains rebuild advice.
QString ensureDemoDatabase() {
  const QString path = demoDatabasePath();
  const QString dir = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(dir))
    throw kv::AutomationError(-2147467259, QStringLiteral("The data folder \"%1\" cannot be created.").arg(dir));
  if (!QFileInfo::exists(path)) {
    DemoOptions o;
    // The login name the log-on dialog proposes.
    o.extraUser = systemLogin();
    createDemoDatabase(path, o);
  } else {
    try {
      upgradeDatabase(path);
    } catch (const kv::AutomationError& e) {
      QString why = e.description();
      // Drops the 11-character "Demo data: " prefix so the reason reads cleanly inside the longer
      // message.
      if (why.startsWith(QLatin1String("Demo data: "))) why = why.mid(11);
      throw kv::AutomationError(e.number(), QStringLiteral("The demo database \"%1\" cannot be used: %2\n"
                                                           "Rebuild it with \"Rebuild Demo Database\" in the log-on dialog, "
                                                           "or with: kvdemodb --rebuild --user %3 \"%1\" (the file is "
                                                           "moved aside, not deleted).")
                                                .arg(path, why, systemLogin()));
    }
  }
  // Named explicitly: a connection without a user would not look the account up.
  return connectionStringFor(path) + QStringLiteral(";User ID=") + itemValue(systemLogin());
}

}  // namespace kv::db
