// The stored-procedure runner: SourceValues, the return value and result sets of
// ExecProc, its log lines, and the kept error that the next error message logs.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "ado/catalogue.h"
#include "automationerror.h"
#include "calendar/procrunner.h"
#include "calendar/services.h"
#include "calendar/windowutils.h"
#include "calendar_fixture.h"

using namespace caltest;
using kv::tamrio::ExecProc;
using kv::tamrio::SourceValues;

// Keys compare without regard to case, so adding "id1" after "ID1" is refused and the first value
// stays. Entries are found by name or by 1-based position: position 2 gives "Year1", while
// position 4 in a list of three gives null.
TEST(SourceValues, KeysPositionsAndRemoval) {
  SourceValues v;
  EXPECT_TRUE(v.Add(QStringLiteral("ID1"), kv::Value(std::int32_t(5))));
  EXPECT_TRUE(v.Add(QStringLiteral("Year1"), kv::Value(std::int32_t(2004))));
  // Add with no value stores an empty value under the key.
  EXPECT_TRUE(v.Add(QStringLiteral("Empty")));
  EXPECT_FALSE(v.Add(QStringLiteral("id1"), kv::Value(std::int32_t(9)))) << "a key already present";
  EXPECT_EQ(v.Values(kv::Value(QStringLiteral("ID1")))->Value.toInt32(), 5) << "the first value stays";
  EXPECT_EQ(v.Values(kv::Value(std::int32_t(2)))->Name, QStringLiteral("Year1"));
  EXPECT_TRUE(v.Values(kv::Value(QStringLiteral("Empty")))->Value.isEmpty());
  EXPECT_EQ(v.Values(kv::Value(QStringLiteral("Nope"))), nullptr);
  EXPECT_EQ(v.Values(kv::Value(std::int32_t(4))), nullptr);
  // Remove with an unknown key returns false, and with a position it removes that entry. With no
  // argument it clears the whole list, taking the count from 2 to 0.
  EXPECT_FALSE(v.Remove(kv::Value(QStringLiteral("Nope"))));
  EXPECT_TRUE(v.Remove(kv::Value(std::int32_t(1))));
  EXPECT_EQ(v.Count(), 2);
  EXPECT_TRUE(v.Remove());
  EXPECT_EQ(v.Count(), 0);
}

// Before each test it installs three procedures in the fixture database. TestFive returns 5 after
// one result set, TestThree returns 0 after three sets, and TestNone returns 0 with no set at all.
class ProcRunnerTest : public CalendarTest {
 protected:
  void SetUp() override {
    CalendarTest::SetUp();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.toUtf8().constData(), &db), SQLITE_OK);
    auto install = [&](const char* name, const char* body) {
      kv::ado::ProcedureDefinition d;
      d.name = QLatin1String(name);
      d.body = QLatin1String(body);
      kv::ado::Catalogue::install(db, d);
    };
    install("TestFive", "SELECT 1 AS A; RETURN 5");
    install("TestThree", "SELECT 1 AS A; SELECT 2 AS B, 3 AS C; SELECT 'x' AS D; RETURN 0");
    install("TestNone", "RETURN 0");
    sqlite3_close(db);
  }
};

TEST_F(ProcRunnerTest, ReturnValueAndResultSets) {
  // Non-zero: Outputs left as they were, null stays null.
  std::unique_ptr<SourceValues> out;
  // A non-zero return leaves Outputs alone: a null pointer stays null, and an existing list keeps
  // its single "kept" entry.
  EXPECT_EQ(ExecProc(QStringLiteral("TestFive"), nullptr, out), 5);
  EXPECT_EQ(out, nullptr);
  auto earlier = std::make_unique<SourceValues>();
  earlier->Add(QStringLiteral("kept"), kv::Value(1));
  std::unique_ptr<SourceValues> kept = std::move(earlier);
  EXPECT_EQ(ExecProc(QStringLiteral("TestFive"), nullptr, kept), 5);
  EXPECT_EQ(kept->Count(), 1);
  // No result set: Outputs unchanged.
  EXPECT_EQ(ExecProc(QStringLiteral("TestNone"), nullptr, kept), 0);
  EXPECT_EQ(kept->Count(), 1);
  // Three sets under "1", "2", "3", usable with the connection gone; an earlier list
  // is emptied first.
  EXPECT_EQ(ExecProc(QStringLiteral("TestThree"), nullptr, kept), 0);
  ASSERT_EQ(kept->Count(), 3);
  EXPECT_EQ(kept->Values(kv::Value(QStringLiteral("1")))->Name, QStringLiteral("1"));
  // recordset(key) gives a set whose fields are read by name or by position: field "C" of the
  // second set is 3, and field 0 of the third is "x".
  EXPECT_EQ(kept->recordset(kv::Value(QStringLiteral("2")))->value(QStringLiteral("C")).toInt32(), 3);
  EXPECT_EQ(kept->recordset(kv::Value(QStringLiteral("3")))->value(0).toString(), QStringLiteral("x"));
  // A successful run leaves no kept error behind.
  EXPECT_EQ(kv::tamrio::ProcErrorCount(), 0);
}

TEST_F(ProcRunnerTest, EveryCallIsLoggedAndUnknownInputsAreIgnored) {
  SourceValues in;
  in.Add(QStringLiteral("ID1"), kv::Value(std::int32_t(kUsd)));
  in.Add(QStringLiteral("Year1"), kv::Value(std::int32_t(2026)));
  std::unique_ptr<SourceValues> out;
  // The log holds the procedure line, then each input as "@name = value", then the return value as
  // ".Parameters(0).Value = 0". ID1 is logged as 840, the value of kUsd.
  ASSERT_EQ(ExecProc(QStringLiteral("CldGetMain"), &in, out), 0);
  EXPECT_EQ(service_->log, (QStringList{QStringLiteral("Execute Procedure [CldGetMain]"), QStringLiteral("@ID1 = 840"),
                                        QStringLiteral("@Year1 = 2026"), QStringLiteral(".Parameters(0).Value = 0")}));
  // CldGetMain's first result set for the year 2026 holds 365 rows.
  EXPECT_EQ(out->recordset(kv::Value(QStringLiteral("1")))->recordCount(), 365);

  service_->log.clear();
  // An input with no matching procedure parameter is still logged, and the run still returns 0.
  in.Add(QStringLiteral("Comment"), kv::Value(QStringLiteral("no such parameter")));
  EXPECT_EQ(ExecProc(QStringLiteral("CldGetMain"), &in, out), 0);
  EXPECT_TRUE(service_->log.contains(QStringLiteral("@Comment = no such parameter")));
  // Values reach the procedure bound: a quote is part of the name, not of the SQL.
  SourceValues odd;
  odd.Add(QStringLiteral("Name1"), kv::Value(QStringLiteral("O'Hare'); DROP TABLE Holidays; --")));
  odd.Add(QStringLiteral("TID1"), kv::Value(std::int32_t(3)));
  odd.Add(QStringLiteral("D1"), kv::Value(kv::Date::fromQDate(QDate(2026, 3, 4))));
  EXPECT_EQ(ExecProc(QStringLiteral("CldIUCelebrate"), &odd, out), 0);
  // Counting rows by the exact string finds one row, so the whole text was stored as the name,
  // quotes and all.
  EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM Holidays WHERE Name1 = ?"),
                   {kv::Value(QStringLiteral("O'Hare'); DROP TABLE Holidays; --"))}),
            1);
}

TEST_F(ProcRunnerTest, AFailedRunIsKeptUntilTheNextErrorMessageLogsIt) {
  std::unique_ptr<SourceValues> out;
  // A procedure that does not exist makes ExecProc return -1 without logging a return-value line.
  // The error is kept, and its text names the procedure.
  EXPECT_EQ(ExecProc(QStringLiteral("NoSuchProcedure"), nullptr, out), -1);
  for (const QString& line : service_->log) EXPECT_FALSE(line.startsWith(QStringLiteral(".Parameters(0)")));
  ASSERT_EQ(kv::tamrio::ProcErrorCount(), 1);
  const auto kept = kv::tamrio::keptProcError();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Text.contains(QStringLiteral("NoSuchProcedure"))) << qPrintable(kept->Text);

  service_->log.clear();
  // ShowError logs the kept error once as "ERR <number> ...", shows message 10 to the user and
  // then clears the kept error, so the count drops from 1 to 0.
  kv::tamrio::ShowError(10);
  ASSERT_EQ(service_->log.size(), 1);
  EXPECT_TRUE(service_->log[0].startsWith(QStringLiteral("ERR %1 ").arg(kept->Number))) << qPrintable(service_->log[0]);
  EXPECT_EQ(service_->messages, QStringList{QStringLiteral("Korvane Calendar. There is duplicate holiday name")});
  EXPECT_EQ(kv::tamrio::ProcErrorCount(), 0);
  // The next message has nothing kept to log; a pending error with a text is logged.
  service_->log.clear();
  const kv::AutomationError pending(3265, QStringLiteral("Item cannot be found"));
  // With nothing kept, the pending error passed in is logged in its place, with its number and
  // text.
  kv::tamrio::ShowError(3, &pending);
  EXPECT_EQ(service_->log, QStringList{QStringLiteral("ERR 3265 Item cannot be found")});
  // ShowError(12) raises error 9 instead of showing a message.
  EXPECT_EQ(kvtest::errorNumber([] { kv::tamrio::ShowError(12); }), 9);

  // Without a dictionary object there is no connection: the run fails, nothing else.
  kv::tamrio::resetDictionary();
  EXPECT_EQ(ExecProc(QStringLiteral("CldAllInfo"), nullptr, out), -1);
  // The failure is kept just like a failed procedure, so the count is 1 again.
  EXPECT_EQ(kv::tamrio::ProcErrorCount(), 1);
}
