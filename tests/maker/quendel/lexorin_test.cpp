// The dictionary object: dictionaries over the current logon, reached by name.
#include <gtest/gtest.h>

#include <QDir>

#include "components/dispatch.h"
#include "database/demodata.h"
#include "marlowin/logon.h"
#include "quendel/lexorin.h"
#include "support/demodatabase.h"
#include "testenv.h"

using kv::com::call;
using kv::com::getProperty;

namespace {

QString connection() {
  // The demo database is built once per test run, with 10 live deals and no archive; its
  // connection string adds the user "bauer".
  static const QString cs = [] {
    kv::db::DemoOptions o;
    o.liveDeals = 10;
    o.archiveDeals = 0;
    const QString p = kvtest::sandboxDemoDatabase(QStringLiteral("dict.db"), o);
    return kv::db::connectionStringFor(p) + QStringLiteral(";User ID=bauer");
  }();
  return cs;
}

}  // namespace

TEST(Lexorin, WithoutLogonThereIsNothing) {
  // Clears any logon left by an earlier test.
  kv::marlowin::clearLogon();
  kv::quendel::Lexorin d;
  EXPECT_EQ(d.dic_GetDictionaryState(), 0);
  EXPECT_EQ(d.dic_GetDictionaryRec(QStringLiteral("Staff")).toObject(), nullptr);
}

TEST(Lexorin, DictionariesByName) {
  kv::marlowin::publishLogon(connection(), QStringLiteral("bauer"));
  kv::quendel::Lexorin d;
  // After a logon the state is 1.
  EXPECT_EQ(call(&d, QStringLiteral("dic_GetDictionaryState")).toInt32(), 1);
  EXPECT_EQ(getProperty(&d, QStringLiteral("dic_UserName")).toString(), QStringLiteral("bauer"));
  EXPECT_EQ(getProperty(&d, QStringLiteral("dic_ConnectionString")).toString(), connection());

  // A lowercase "staff" still finds the Staff dictionary.
  const kv::Value staff = call(&d, QStringLiteral("dic_GetDictionaryRec"), {kv::Value(QStringLiteral("staff"))});
  QObject* rs = staff.toObject();
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(getProperty(rs, QStringLiteral("State")).toInt32(), 1);
  EXPECT_FALSE(getProperty(rs, QStringLiteral("EOF")).toBool());
  QStringList users;
  for (; !getProperty(rs, QStringLiteral("EOF")).toBool(); call(rs, QStringLiteral("MoveNext")))
    users << getProperty(rs, QStringLiteral("Fields"), {kv::Value(QStringLiteral("UserName"))}).toString();
  EXPECT_TRUE(users.contains(QStringLiteral("bauer")));
  // At EOF there is no current row, so reading a field throws.
  EXPECT_THROW(getProperty(rs, QStringLiteral("Fields"), {kv::Value(QStringLiteral("RoleID"))}), kv::AutomationError)
      << "no current row at EOF";

  // Each request has its own cursor.
  const kv::Value second = call(&d, QStringLiteral("dic_GetDictionaryRec"), {kv::Value(QStringLiteral("Staff"))});
  QObject* again = second.toObject();
  // The new recordset starts at its first row while the first one stays at EOF: each request gets
  // its own cursor.
  EXPECT_FALSE(getProperty(again, QStringLiteral("BOF")).toBool());
  EXPECT_TRUE(getProperty(rs, QStringLiteral("EOF")).toBool());

  // An unknown dictionary name gives a null object.
  EXPECT_EQ(call(&d, QStringLiteral("dic_GetDictionaryRec"), {kv::Value(QStringLiteral("NoSuch"))}).toObject(), nullptr);
}

TEST(Lexorin, FilteredDictionaryUsesTheFilterGrammar) {
  kv::marlowin::publishLogon(connection(), QStringLiteral("bauer"));
  kv::quendel::Lexorin d;
  const kv::Value all = d.dic_GetDictionaryRec(QStringLiteral("Ccy"));
  const int total = getProperty(all.toObject(), QStringLiteral("RecordCount")).toInt32();
  // The filter keeps only rows with CcyType 0, so its count lies between 1 and the full count.
  const kv::Value some = d.dic_GetDicRecByFilter(QStringLiteral("Ccy"), QStringLiteral("CcyType = 0"));
  QObject* rs = some.toObject();
  const int n = getProperty(rs, QStringLiteral("RecordCount")).toInt32();
  EXPECT_GT(n, 0);
  EXPECT_LE(n, total);
  for (; !getProperty(rs, QStringLiteral("EOF")).toBool(); call(rs, QStringLiteral("MoveNext")))
    EXPECT_EQ(getProperty(rs, QStringLiteral("Fields"), {kv::Value(QStringLiteral("CcyType"))}).toInt32(), 0);
  // A quote in a literal is data, not part of a statement.
  const kv::Value none = d.dic_GetDicRecByFilter(QStringLiteral("Ccy"), QStringLiteral("CcyName = 'x'' OR ''1''=''1'"));
  EXPECT_EQ(getProperty(none.toObject(), QStringLiteral("RecordCount")).toInt32(), 0);
  // The loaded rows are not changed by a filtered copy.
  EXPECT_EQ(getProperty(d.dic_GetDictionaryRec(QStringLiteral("Ccy")).toObject(), QStringLiteral("RecordCount")).toInt32(), total);
  EXPECT_TRUE(d.dic_EndWork());
  EXPECT_EQ(d.dic_GetDictionaryState(), 1) << "opened again on the next request";
  // Clears the logon so later tests start without one.
  kv::marlowin::clearLogon();
}
