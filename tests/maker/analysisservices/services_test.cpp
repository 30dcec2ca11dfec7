// The analysis services library against a small demo database.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "ado/connection.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "database/demodata.h"
#include "database/filterstate.h"
#include "marlowin/logon.h"
#include "support/demodatabase.h"
#include "support/valuelists.h"
#include "testenv.h"

using namespace kv::analysisservices;
using kvtest::list;

namespace {

// Tests the analysis services (DirectoryLists, UserContext, RegistryStore, MessageReporter)
// against a demo database built in a sandbox. Each result is checked either directly or by reading
// the server state back through a FilterState on a connection the fixture opens itself.
// SetUpTestSuite builds the database once for the whole suite and points the shared UserContext at
// it as user "tester". Every test in the fixture therefore sees the same database and any state
// earlier tests wrote; the tests write filter state under different owner numbers (6, 9). The
// log-on test outside the fixture empties the context's connection string, checks which database
// the context then uses, and restores the string at its end.
class ServicesTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. It creates the demo database file and stores
  // its connection string and the user name in the UserContext singleton, where every service call
  // below and state() find them.
  static void SetUpTestSuite() {
    kv::db::DemoOptions o;
    o.liveDeals = 50;
    o.archiveDeals = 10;
    const QString path = kvtest::sandboxDemoDatabase(QStringLiteral("services.db"), o);
    UserContext::instance().setConnectionString(kv::db::connectionStringFor(path));
    UserContext::instance().setUserName(QStringLiteral("tester"));
  }
  // Opens conn_ only on first use, with the context's connection string at that moment, and wraps
  // it in a new FilterState on each call. Server state is thus read through the fixture's own
  // connection, not the one the services use.
  kv::db::FilterState state() {
    if (!conn_.isOpen()) conn_.open(UserContext::instance().ConnectionString());
    return kv::db::FilterState(conn_);
  }
  // gtest constructs a new fixture object for each test, so each test opens this connection at
  // most once.
  kv::ado::Connection conn_;
};

// Each directory must be a two-dimensional table: the first dimension runs 0..1, with row 0
// holding the text and row 1 the id, and the second dimension indexes the entries. It must have at
// least one entry, since ubound(2) >= 0.
TEST_F(ServicesTest, DirectoriesAreTwoRowTablesOfTextAndId) {
  auto& d = DirectoryLists::instance();
  struct Case {
    const char* name;
    kv::Value value;
    QString someText;
  };
  int deskFlag = -1;
  const Case cases[] = {
      {"currency", d.GetCurrencyList(0), QStringLiteral("USD")},
      {"pair", d.GetPairList(-1), QStringLiteral("EUR/USD")},
      {"dealer", d.GetDealerList(-1), QString()},
      {"desk", d.GetDeskList(deskFlag), QString()},
      {"tcid", d.GetLocalTCIDList(), QStringLiteral("MSK1")},
      {"attribute", UserContext::instance().GetAttributeList(), QStringLiteral("Hedge")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.value.isArray());
    const kv::Array& a = c.value.toArray();
    ASSERT_EQ(a.dims(), 2);
    EXPECT_EQ(a.lbound(1), 0);
    EXPECT_EQ(a.ubound(1), 1);
    EXPECT_GE(a.ubound(2), 0);
    // With no expected text, found starts true, so the dealer and desk cases pass on the table's
    // shape alone.
    bool found = c.someText.isEmpty();
    for (int i = 0; i <= a.ubound(2); ++i) {
      EXPECT_TRUE(a.at(0, i).isString());
      // Every entry must carry an id, not just a text.
      EXPECT_FALSE(a.at(1, i).isEmpty());
      if (a.at(0, i).toString() == c.someText) found = true;
    }
    EXPECT_TRUE(found) << c.someText.toStdString();
  }
}

// The bank list is one-dimensional. Each element is a record whose field 0 is an Int32, field 1 a
// non-empty text, and field 2, when present as an array, a list of text codes. At least one bank
// must have codes.
TEST_F(ServicesTest, BankListHoldsTypeRecordsWithBankCodes) {
  const kv::Value banks = DirectoryLists::instance().GetBankList();
  ASSERT_TRUE(banks.isArray());
  const kv::Array& a = banks.toArray();
  ASSERT_EQ(a.dims(), 1);
  int withCodes = 0;
  for (int i = a.lbound(); i <= a.ubound(); ++i) {
    const kv::Array& rec = a.at(i).toArray();
    EXPECT_EQ(rec.at(0).type(), kv::VarType::Int32);
    EXPECT_FALSE(rec.at(1).toString().isEmpty());
    // Field 2 is not an array for every bank, so only banks with codes are counted.
    if (rec.at(2).isArray()) {
      ++withCodes;
      EXPECT_TRUE(rec.at(2).toArray().at(0).isString());
    }
  }
  EXPECT_GT(withCodes, 0);
}

// A list whose procedure fails raises the database's error to its caller; the thread's
// connection serves the next call.
TEST_F(ServicesTest, AListWhoseProcedureFailsRaisesTheDatabaseError) {
  auto& d = DirectoryLists::instance();
  {
    // The braces bound this helper's lifetime: the failing call runs while it exists, and the call
    // on the last line of the test runs after it is destroyed.
    kvtest::FailingProcedure failing(UserContext::instance().ConnectionString(), QStringLiteral("GetDealerList"));
    try {
      d.GetDealerList(-1);
      // Reached only if the call raised nothing.
      FAIL() << "no error";
    } catch (const kv::AutomationError& e) {
      EXPECT_NE(e.number(), 0);
      // The database's own message must come through in the description; qPrintable prints it when
      // the check fails.
      EXPECT_TRUE(e.description().contains(QLatin1String("kv_NoSuchTable"))) << qPrintable(e.description());
    }
  }
  EXPECT_TRUE(d.GetDealerList(-1).isArray());
}

// Each setter writes one kind of filter state for user "tester" and owner 6, and a FilterState
// opened afterwards reads all four back from the server.
TEST_F(ServicesTest, FilterSettersWriteTheServerStateOfUserAndOwner) {
  auto& u = UserContext::instance();
  const int owner = 6;
  // The date filter goes to slot 2 with a start of 2024-01-02 and a null end; dates() reads the
  // same slot, and the null end comes back as null.
  u.SetDateFilter(kv::Date::fromQDate(QDate(2024, 1, 2)), kv::Value::null(), owner, 2);
  // Deal types are given as byte values 2 and 8 and come back in that order as items whose id is
  // the text "8" for the second.
  u.SetDealTypeFilter(list({kv::Value(std::uint8_t(2)), kv::Value(std::uint8_t(8))}), owner);
  // A 2 x 1 table: bounds 0..1 in the first dimension and 0..0 in the second. Row 0 holds the desk
  // id and row 1 its name, and the name is what list() returns.
  kv::Array desks(0, 1, 0, 0);
  desks.at(0, 0) = kv::Value(std::int32_t(3));
  desks.at(1, 0) = QStringLiteral("FX Spot");
  u.SetDeskFilter(kv::Value(desks), owner);
  // The condition text goes to slot 1 and is read back verbatim by condition().
  u.SetFilterText(QStringLiteral("DealerID IN ('D1', 'D2')"), owner, 1);

  auto s = state();
  auto dates = s.dates(QStringLiteral("tester"), owner, 2);
  ASSERT_TRUE(dates.has_value());
  EXPECT_EQ(dates->from.toDate().toQDate(), QDate(2024, 1, 2));
  EXPECT_TRUE(dates->to.isNull());
  const auto types = s.list(QStringLiteral("tester"), owner, kv::db::FilterList::DealType);
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[1].id, QStringLiteral("8"));
  const auto deskItems = s.list(QStringLiteral("tester"), owner, kv::db::FilterList::Desk);
  ASSERT_EQ(deskItems.size(), 1u);
  EXPECT_EQ(deskItems[0].name, QStringLiteral("FX Spot"));
  EXPECT_EQ(s.condition(QStringLiteral("tester"), owner, 1), QStringLiteral("DealerID IN ('D1', 'D2')"));
  // Another owner sees none of it.
  EXPECT_TRUE(s.list(QStringLiteral("tester"), owner + 1, kv::db::FilterList::DealType).empty());

  // Empty clears a list; a condition the database refuses raises and keeps the old one.
  u.SetDealTypeFilter(kv::Value(), owner);
  // An empty Value written as the deal-type filter leaves no items for that owner.
  EXPECT_TRUE(state().list(QStringLiteral("tester"), owner, kv::db::FilterList::DealType).empty());
  EXPECT_THROW(u.SetFilterText(QStringLiteral("1=1; DROP TABLE Tickets"), owner, 1), kv::AutomationError);
  // Read after the refused write: slot 1 still holds the condition set earlier in this test.
  EXPECT_EQ(state().condition(QStringLiteral("tester"), owner, 1), QStringLiteral("DealerID IN ('D1', 'D2')"));
}

// An empty Value resolves to Empty. Keys of the form "number|name" resolve to the ids of those
// categories plus their children, so two keys give three ids (1, 2, 3). Those ids then feed
// SetCategoryFilter for owner 9, and the server holds three category items.
TEST_F(ServicesTest, CategoryKeysResolveToTheirIdsAndTheChildren) {
  auto& u = UserContext::instance();
  EXPECT_TRUE(u.ResolveCategoryKeys(kv::Value()).isEmpty());
  const kv::Value ids = u.ResolveCategoryKeys(list({QStringLiteral("10|Treasury"), QStringLiteral("12|Bonds")}));
  ASSERT_TRUE(ids.isArray());
  std::vector<int> got;
  // cells() visits every element of the array, whatever its bounds.
  for (const kv::Value& v : ids.toArray().cells()) got.push_back(v.toInt32());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));  // Treasury, its child Liquidity, Bonds
  u.SetCategoryFilter(ids, 9);
  EXPECT_EQ(state().list(QStringLiteral("tester"), 9, kv::db::FilterList::Category).size(), 3u);
}

// Value names that contain a slash must stay single names under one key, not be split into
// subkeys.
TEST_F(ServicesTest, RegistryStoreListsWritesAndDeletesWithSlashNames) {
  auto& r = RegistryStore::instance();
  const QString key = QStringLiteral("Software\\Korvane, Ltd.\\Profit/Loss\\Stored Filters");
  // A key that was never written lists as Empty.
  EXPECT_TRUE(r.ListValues(key).isEmpty());
  int flag = 7;
  // The flag is passed in as 7 so the test can see the call write it. A missing value sets it to 0
  // and returns the given default, here 2.
  EXPECT_EQ(r.ReadValue(key, QStringLiteral("Missing"), flag, kv::Value(std::int32_t(2))).toInt32(), 2);
  EXPECT_EQ(flag, 0);
  r.WriteValue(key, QStringLiteral("EUR/USD only"), QStringLiteral("pairs"));
  r.WriteValue(key, QStringLiteral("Count"), kv::Value(std::int32_t(3)));
  // ReadValues gives a table with names in row 0 and values in row 1, one column per value. Two
  // values give ubound(2) = 1. The columns are not in write order: "Count" comes first here and
  // the slash name second.
  const kv::Value listed = r.ReadValues(key);
  ASSERT_TRUE(listed.isArray());
  const kv::Array& a = listed.toArray();
  ASSERT_EQ(a.ubound(2), 1);
  EXPECT_EQ(a.at(0, 1).toString(), QStringLiteral("EUR/USD only"));
  EXPECT_EQ(a.at(1, 0).type(), kv::VarType::Int32);

  const QString copy = QStringLiteral("Software\\Korvane, Ltd.\\Copy");
  // WriteValues takes the same table shape that ReadValues returns, so the whole key is copied in
  // one call.
  r.WriteValues(copy, listed);
  // Looking up a name with different letter case still finds "EUR/USD only".
  EXPECT_EQ(r.ReadValue(copy, QStringLiteral("eur/usd ONLY"), kv::Value()).toString(), QStringLiteral("pairs"));
  r.DeleteValue(copy, QStringLiteral("Count"));
  // One value is left after the delete, so ubound(2) is 0.
  EXPECT_EQ(r.ListValues(copy).toArray().ubound(2), 0);
  r.DeleteKey(copy);
  r.DeleteKey(copy);  // missing: no error
  // After DeleteKey, listing the key gives Empty, as it does for a key that never existed.
  EXPECT_TRUE(r.ListValues(copy).isEmpty());
}

TEST_F(ServicesTest, LogErrorRecordsNumberAndTextInTheLogFile) {
  auto& u = UserContext::instance();
  // clearLog empties only the in-memory entries checked next; the file is checked with contains(),
  // so earlier lines in it do not matter.
  u.clearLog();
  u.LogError(-2147217900, QStringLiteral("Pendrel. Store Dealer Filter. \r\nbroken"));
  ASSERT_EQ(u.logEntries().size(), 1u);
  EXPECT_EQ(u.logEntries()[0].number, -2147217900);
  QFile f(UserContext::logFilePath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // In the file, the "\r\n" pair appears as one extra space after the existing one, so the entry
  // stays on one line.
  EXPECT_TRUE(f.readAll().contains("Pendrel. Store Dealer Filter.  broken"));
}

TEST_F(ServicesTest, ShowErrorReachesTheReporter) {
  QString text, title;
  // The hook receives the text and title instead of the normal display. It is reset to empty
  // before the checks, while the captured locals still exist, so later tests get the normal
  // reporter back.
  MessageReporter::setHook([&](const QString& t, const QString& ti) {
    text = t;
    title = ti;
  });
  MessageReporter::instance().ShowError(QStringLiteral("Error Return Information."), 1, 1, 1, nullptr,
                                        QStringLiteral("Cash Flow"));
  MessageReporter::setHook({});
  EXPECT_EQ(text, QStringLiteral("Error Return Information."));
  EXPECT_EQ(title, QStringLiteral("Cash Flow"));
}

// SetToolProperty stores one value per tool and property name. ToolProperties takes a filter
// expression and returns a record set with the matching rows; a filter that matches nothing gives
// zero records, and a text the filter grammar refuses raises AutomationError.
TEST_F(ServicesTest, ToolPropertiesAreFilteredWithTheFilterGrammar) {
  auto& u = UserContext::instance();
  u.SetToolProperty(QStringLiteral("SingleOVP"), QStringLiteral("Status"), QStringLiteral("Checked,Manual"));
  u.SetToolProperty(QStringLiteral("SingleOVP"), QStringLiteral("Other"), QStringLiteral("x"));
  auto rs = u.ToolProperties(QStringLiteral("ToolName='SingleOVP' AND PropName='Status'"));
  ASSERT_EQ(rs->recordCount(), 1);
  EXPECT_EQ(rs->value(QStringLiteral("Value")).toString(), QStringLiteral("Checked,Manual"));
  EXPECT_EQ(u.ToolProperties(QStringLiteral("ToolName='None'"))->recordCount(), 0);
  EXPECT_THROW(u.ToolProperties(QStringLiteral("ToolName='x' ; DROP")), kv::AutomationError);
}

}  // namespace

namespace {

// Without a database of its own the context reads and writes the database the user
// logged on to in this process (published by the log-on), also when the log-on
// comes after a first use, and follows a later log-on to another database.
TEST(ServicesLogonTest, FilterStateAndRunsGoToTheLogonDatabase) {
  kv::db::DemoOptions o;
  o.liveDeals = 20;
  o.archiveDeals = 0;
  // Two separate demo databases with no archived deals, so the test can tell which one a write
  // reached.
  const QString first = kv::db::connectionStringFor(kvtest::sandboxDemoDatabase(QStringLiteral("logon_a.db"), o));
  const QString second = kv::db::connectionStringFor(kvtest::sandboxDemoDatabase(QStringLiteral("logon_b.db"), o));
  auto& u = UserContext::instance();
  // Saved so that the last line of the test can restore the connection string for the other tests
  // in this process.
  const QString before = u.ConnectionString();
  // With an empty connection string the context falls back, first to KV_CONNECTION_STRING, as the
  // next check shows.
  u.setConnectionString(QString());
  u.setUserName(QStringLiteral("tester"));
  qputenv("KV_CONNECTION_STRING", second.toUtf8());
  EXPECT_EQ(u.ConnectionString(), second);

  // A published log-on takes precedence over the environment variable, even though the context was
  // already used with that variable.
  kv::marlowin::publishLogon(first, QStringLiteral("tester"));
  EXPECT_EQ(u.ConnectionString(), first);
  u.SetDateFilter(kv::Date::fromQDate(QDate(2024, 3, 4)), kv::Value::null(), 7, 2);
  // Opens a fresh connection to the given database on each call and reports whether it holds a
  // date filter for "tester", owner 7, slot 2.
  const auto datesIn = [](const QString& cs) {
    kv::ado::Connection c;
    c.open(cs);
    return kv::db::FilterState(c).dates(QStringLiteral("tester"), 7, 2).has_value();
  };
  EXPECT_TRUE(datesIn(first));
  EXPECT_FALSE(datesIn(second));
  // The context's own Connection() follows the log-on as well, not just the filter writes.
  EXPECT_EQ(u.Connection()->connectionString(), first);

  // Logged on anew to the other database: both connections follow.
  kv::marlowin::publishLogon(second, QStringLiteral("tester"));
  u.SetDateFilter(kv::Date::fromQDate(QDate(2024, 3, 5)), kv::Value::null(), 7, 2);
  EXPECT_TRUE(datesIn(second));
  EXPECT_EQ(u.Connection()->connectionString(), second);

  // The checks above are EXPECTs only, so this cleanup runs even when one of them fails.
  kv::marlowin::clearLogon();
  qunsetenv("KV_CONNECTION_STRING");
  u.setConnectionString(before);
}

}  // namespace
