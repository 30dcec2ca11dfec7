/*
 * Supplies a gtest fixture for calendar tests and a FakeService that keeps settings, grid layouts,
 * messages, log lines and copy counts in memory. SetUpTestSuite registers factories for the two
 * registry names. SetUp gives each test its own copy of a shared demo database, publishes a logon,
 * installs a fresh FakeService and rebuilds the dictionary. TearDown undoes these. scalar and exec
 * open a separate connection per call on the test's copy.
 */
#include "calendar_fixture.h"

#include <QDir>
#include <QFile>

#include "calendar/procrunner.h"
#include "calendar/services.h"
#include "components/component.h"
#include "database/demodata.h"
#include "marlowin/logon.h"
#include "quendel/lexorin.h"
#include "support/demodatabase.h"
#include "vestrel/gridaccess.h"

namespace caltest {

kv::Value FakeService::ReadSetting(const QString& Section, const QString& Key, const kv::Value&, const kv::Value& Default) {
  // Settings are keyed as "Section|Key"; the third argument is ignored and a missing key yields
  // Default.
  auto it = settings.find(Section + QLatin1Char('|') + Key);
  return it == settings.end() ? Default : it->second;
}

void FakeService::WriteSetting(const QString& Section, const QString& Key, const kv::Value& Value) {
  settings[Section + QLatin1Char('|') + Key] = Value;
}

void FakeService::SortByColumn(const kv::Value& Order, QObject* Grid, const kv::Value& Column) {
  // Records the call as "order:column", e.g. Order 1 and Column 3 give "1:3", then sorts the real
  // grid.
  lastSortOrder = QStringLiteral("%1:%2").arg(Order.toInt32()).arg(Column.toInt32());
  kv::vestrel::gridAccess(Grid)->sortByColumn(Column, Order.toInt32());
}

void FakeService::SaveGridLayout(QObject* Grid, const QString& Section) {
  layouts[Section] = kv::vestrel::gridAccess(Grid)->layout();
}

void FakeService::RestoreGridLayout(QObject* Grid, const QString& Section) {
  auto it = layouts.find(Section);
  // With no layout saved under Section, the grid is left as it is.
  if (it != layouts.end()) kv::vestrel::gridAccess(Grid)->restoreLayout(it->second);
}

int FakeService::MsgActivate(const kv::Value& Text, const kv::Value&, const kv::Value&, const kv::Value&,
                             const kv::Value&, const kv::Value&, const kv::Value&, const kv::Value&) {
  // Only the text is kept, and 1 is returned whatever the other arguments are.
  messages << Text.toString();
  return 1;
}

bool FakeService::StoreMessageToLog(const QString& Text) {
  log << Text;
  return true;
}

bool FakeService::StoreErrorToLog(qint32 Number, const QString& Text) {
  // Number 5 with Text "x" logs "ERR 5 x".
  log << QStringLiteral("ERR %1 %2").arg(Number).arg(Text);
  return true;
}

void FakeService::CopyGridRows(QObject* Grid, const kv::Value&) {
  ++copies;
  // Counts the call and copies rows with true, ignoring the second argument.
  kv::vestrel::gridAccess(Grid)->copyRows(true);
}

void CalendarTest::SetUpTestSuite() {
  auto& r = kv::com::Registry::instance();
  r.registerFactory(QStringLiteral("Quendel.Lexorin"), [] { return new kv::quendel::Lexorin; });
  r.registerFactory(QStringLiteral("Vestrel.Tessor"), [] { return new FakeService; });
}

void CalendarTest::SetUp() {
  kv::db::DemoOptions o;
  o.liveDeals = 40;
  o.archiveDeals = 10;
  o.baseDate = QDate(2026, 12, 11);
  const QString base = kvtest::sandboxDemoDatabase(QStringLiteral("calendar-base.db"), o);
  // n grows across tests, giving calendar-1.db, calendar-2.db and so on. Any leftover file is
  // removed first because QFile::copy does not overwrite, and ASSERT_TRUE ends SetUp if the copy
  // fails.
  static int n = 0;
  db_ = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("calendar-%1.db").arg(++n));
  QFile::remove(db_);
  ASSERT_TRUE(QFile::copy(base, db_));
  connection_ = kv::db::connectionStringFor(db_) + QStringLiteral(";User ID=tester");
  kv::marlowin::publishLogon(connection_, QStringLiteral("tester"));
  service_ = std::make_shared<FakeService>();
  kv::tamrio::Service::setObject(service_);
  // The dictionary is reset and rebuilt after the new service and logon are in place, and must
  // come back non-null.
  kv::tamrio::resetDictionary();
  kv::tamrio::GetDictionary();
  ASSERT_NE(kv::tamrio::Dictionary(), nullptr);
}

void CalendarTest::TearDown() {
  kv::tamrio::setModalHook({});
  kv::tamrio::Service::setObject(nullptr);
  kv::tamrio::resetDictionary();
  kv::tamrio::closeRunnerConnection();
  kv::marlowin::clearLogon();
}

// Opens a fresh connection on this test's database and returns the first column of the first row
// as an int32.
int CalendarTest::scalar(const QString& sql, const std::vector<kv::Value>& params) {
  kv::ado::Connection c;
  c.open(connection_);
  return c.execute(sql, params)->value(0).toInt32();
}

void CalendarTest::exec(const QString& sql, const std::vector<kv::Value>& params) {
  kv::ado::Connection c;
  c.open(connection_);
  c.execute(sql, params);
}

}  // namespace caltest
