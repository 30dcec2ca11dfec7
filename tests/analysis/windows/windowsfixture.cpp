/*
 * Builds one demo deal database per test process and sets the analysis formats for it. It also
 * keeps a lazily opened connection for raw SQL and makes single-row in-memory deal recordsets.
 * demoDatabase creates the file on its first call and, on every call, points the user context at
 * it and resets the value and rate formats in both the context and the grid state. query and exec
 * go through connection(), which calls demoDatabase before opening, so the file exists and the
 * context is set before any SQL runs. dealRecord starts from a fixed default row, overlays the
 * caller's values, drops the named columns and writes what remains into a new recordset.
 */
#include "windowsfixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include "ado/connection.h"
#include "analysis/control/utils.h"
#include "analysisservices/services.h"
#include "database/demodata.h"
#include "support/demodatabase.h"
#include "testenv.h"

namespace wintest {

QString demoDatabase() {
  // The lambda runs only on the first call, as a function-local static, so the sandbox database
  // with 600 live and 300 archive deals is built once; later calls reuse the same path.
  static const QString path = [] {
    kv::db::DemoOptions o;
    o.liveDeals = 600;
    o.archiveDeals = 300;
    o.baseDate = QDate(2026, 11, 30);
    return kvtest::sandboxDemoDatabase(QStringLiteral("details.db"), o);
  }();
  auto& context = kv::analysisservices::UserContext::instance();
  // The connection string is compared first so that it is only set again when it differs from this
  // database's.
  if (context.ConnectionString() != kv::db::connectionStringFor(path))
    context.setConnectionString(kv::db::connectionStringFor(path));
  // These formats are reapplied on every call, not just the first, so each caller gets the
  // two-decimal value format and the default rate format even if an earlier test changed them.
  context.setValueFormat(QStringLiteral("#,##0.00"));
  context.setRateFormat(kv::analysisservices::UserContext::defaultRateFormat());
  kv::analysis::Utils::state().GridValueFormat = QStringLiteral("#,##0.00");
  kv::analysis::Utils::state().GridRateFormat = kv::analysisservices::UserContext::defaultRateFormat();
  return path;
}

namespace {
kv::ado::Connection& connection() {
  static kv::ado::Connection c;
  // The static connection lasts for the process and is opened on first use, or again whenever it
  // reports itself closed.
  if (!c.isOpen()) c.open(kv::db::connectionStringFor(demoDatabase()));
  return c;
}
}  // namespace

kv::ado::RecordsetPtr query(const QString& sql, const std::vector<kv::Value>& params) {
  return connection().execute(sql, params);
}

// Same as query but the returned recordset is discarded.
void exec(const QString& sql, const std::vector<kv::Value>& params) { connection().execute(sql, params); }

kv::Value date(int y, int m, int d, int hh, int mm, int ss) {
  return kv::Value(kv::Date::fromQDateTime(QDateTime(QDate(y, m, d), QTime(hh, mm, ss))));
}

kv::ado::RecordsetPtr dealRecord(const FieldValues& values, const QStringList& drop) {
  FieldValues row = {
      {QStringLiteral("TCID"), kv::Value("MSK1")},
      {QStringLiteral("TicketNum"), kv::Value(std::int32_t(10234))},
      {QStringLiteral("Status"), kv::Value(std::int16_t(3))},
      {QStringLiteral("DealTime"), date(2026, 7, 4, 10, 15, 30)},
      {QStringLiteral("ConfTime"), date(2026, 7, 4, 10, 20, 0)},
      {QStringLiteral("PureDealType"), kv::Value(std::int32_t(2))},
      {QStringLiteral("DealType"), kv::Value(std::int32_t(1))},
      {QStringLiteral("Ccy1"), kv::Value("EUR")},
      {QStringLiteral("Ccy2"), kv::Value("USD")},
      {QStringLiteral("Volume1"), kv::Value(1000000.0)},
      {QStringLiteral("VolumeP1C2"), kv::Value(-1085000.0)},
      {QStringLiteral("VolumeP2C1"), kv::Value::null()},
      {QStringLiteral("VolumeP2C2"), kv::Value::null()},
      {QStringLiteral("ValDateP1C1"), date(2026, 7, 8)},
      {QStringLiteral("ValDateP1C2"), date(2026, 7, 8)},
      {QStringLiteral("ValDateP2C1"), kv::Value::null()},
      {QStringLiteral("ValDateP2C2"), kv::Value::null()},
      {QStringLiteral("ExchRate1"), kv::Value(1.085)},
      {QStringLiteral("ExchRate2"), kv::Value::null()},
      {QStringLiteral("SwapRate"), kv::Value::null()},
      {QStringLiteral("OutrPremRate"), kv::Value::null()},
      {QStringLiteral("DepoRate"), kv::Value::null()},
      {QStringLiteral("YearLength"), kv::Value::null()},
      {QStringLiteral("Period1"), kv::Value(std::int32_t(4))},
      {QStringLiteral("Period2"), kv::Value::null()},
      {QStringLiteral("FRASetDate"), kv::Value::null()},
      {QStringLiteral("FRAFixDate"), kv::Value::null()},
      {QStringLiteral("FRAMatDate"), kv::Value::null()},
      {QStringLiteral("IMM"), kv::Value::null()},
      {QStringLiteral("SwiftDate"), kv::Value::null()},
      {QStringLiteral("DealerID"), kv::Value("D7")},
      {QStringLiteral("DealerName"), kv::Value("  Ivanov ")},
      {QStringLiteral("ConfID"), kv::Value("C2")},
      {QStringLiteral("ConfName"), kv::Value("Petrova")},
      {QStringLiteral("Bank1ID"), kv::Value("DEUTDEFF")},
      {QStringLiteral("Bank1Name"), kv::Value("  Deutsche Bank  ")},
      {QStringLiteral("Flag_Nal"), kv::Value(std::int32_t(0))},
      {QStringLiteral("BrokerID"), kv::Value::null()},
      {QStringLiteral("BrokerName"), kv::Value::null()},
      {QStringLiteral("Commission"), kv::Value(125.5)},
      {QStringLiteral("CommissionCcy"), kv::Value("USD")},
      {QStringLiteral("Conversation"), kv::Value("Hi\nDone")},
  };
  // Each override replaces every entry with that name, because the inner loop does not stop at the
  // first match. Names absent from the default row are appended after the default columns in the
  // given order. For example, {"Status", 5} replaces the 3, and {"Extra", x} becomes the last
  // column.
  for (const auto& [name, value] : values) {
    bool found = false;
    for (auto& [n, v] : row)
      if (n == name) {
        v = value;
        found = true;
      }
    if (!found) row.emplace_back(name, value);
  }
  auto rs = kv::ado::Recordset::create();
  // Columns named in drop are left out of both the field list and the values, so a test can
  // present a record lacking a column; every field is adVariant, so any Value type fits.
  for (const auto& [name, value] : row)
    if (!drop.contains(name)) rs->appendField(name, kv::ado::adVariant);
  // All fields are appended before open, then addNew, setValue and update write the single row,
  // and moveFirst leaves the cursor on it for the caller.
  rs->open();
  rs->addNew();
  for (const auto& [name, value] : row)
    if (!drop.contains(name)) rs->setValue(name, value);
  rs->update();
  rs->moveFirst();
  return rs;
}

}  // namespace wintest
