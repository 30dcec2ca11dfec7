// The helper procedures of the analysis control and the user-settings procedure,
// called the way the callers call them, against the demo data.
#include <gtest/gtest.h>

#include "demo_fixture.h"

using namespace kvdbtest;
using kv::ado::Connection;
using kv::ado::RecordsetPtr;

// Adds nothing to DemoDb. Tests that only read open the fixture's path_, and tests that write open
// the file from writableCopy().
class ProcedureTest : public DemoDb {};

// Each case checks that the result set is open, that the columns its callers read exist, and its
// row count. A rows value of -1 asks only for at least one row. Custom id 4242 has no value, so it
// returns an empty but open set.
TEST_F(ProcedureTest, ReadingProceduresReturnTheColumnsTheCallersRead) {
  Connection conn;
  conn.open(cs(path_));
  struct Case {
    const char* proc;
    Params params;
    std::vector<const char*> columns;
    int rows;  // -1: at least one
  };
  const std::vector<Case> cases = {
      {"GetBrokerInfo", {{"@ParamMainInfo", kv::Value(std::int16_t(0))}}, {"BrID", "ShortName"}, 6},  // retired too
      {"GetBrokerInfo", {{"@ParamMainInfo", kv::Value(std::int16_t(1))}}, {"BrID", "ShortName"}, 5},  // active only
      {"GetAllCpID", {}, {"CPID", "FullBankName"}, 200},
      {"GetTraderFromStaff", {}, {"ShortName", "StaffID"}, 15},
      {"GetCustomEditValue", {{"@CustomID", kv::Value(std::int16_t(1010))}}, {"CustomValue"}, 1},
      {"GetCustomEditValue", {{"@CustomID", kv::Value(std::int16_t(4242))}}, {"CustomValue"}, 0},
      {"GetParentCcy", {{"@CcyName", kv::Value("EUR")}}, {"Ccy"}, 1},
      {"GetChildrenCcy", {{"@ParentCcy", kv::Value("RUB")}}, {"Ccy"}, 1},
      {"GetCurrencyList", {}, {"CcyID", "Ccy"}, -1},
      {"GetPairList", {}, {"PairID", "PairName", "Ccy1", "Ccy2"}, 30},
      {"GetDeskList", {}, {"DeskID", "DeskName"}, -1},
      {"GetBankList", {}, {"CpTypeID", "TypeName", "BankCode"}, 200},
      {"GetStaff", {}, {"UserName", "RoleID"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    RecordsetPtr rs = call(conn, c.proc, c.params);
    ASSERT_EQ(rs->state(), kv::ado::adStateOpen);
    for (const char* col : c.columns) EXPECT_GE(rs->fieldIndex(QLatin1String(col)), 0) << col;
    if (c.rows >= 0) EXPECT_EQ(rs->recordCount(), c.rows);
    else EXPECT_GT(rs->recordCount(), 0);
  }
  // Custom value 1010 is read from the first column as 2.
  EXPECT_EQ(call(conn, "GetCustomEditValue", {{"@CustomID", kv::Value(std::int16_t(1010))}})->value(0).toInt32(), 2);
}

// GetParentCcy maps a code to its parent currency, and a parent maps to itself (RUB gives RUB). An
// unknown code returns no row. The code with a quote is bound as a parameter, so it returns an
// empty set and raises no error.
TEST_F(ProcedureTest, ParentAndChildCurrencies) {
  Connection conn;
  conn.open(cs(path_));
  struct Case {
    const char* code;
    const char* parent;  // nullptr: no row
  };
  // A code with a quote in it is only a value: no row, no error.
  for (const Case& c : {Case{"RUR", "RUB"}, Case{"RUB", "RUB"}, Case{"USN", "USD"}, Case{"XYZ", nullptr}, Case{"U'D", nullptr}}) {
    SCOPED_TRACE(c.code);
    RecordsetPtr rs = call(conn, "GetParentCcy", {{"@CcyName", kv::Value(c.code)}});
    if (!c.parent) {
      EXPECT_EQ(rs->recordCount(), 0);
      continue;
    }
    ASSERT_EQ(rs->recordCount(), 1);
    EXPECT_EQ(rs->value(QStringLiteral("Ccy")).toString(), QLatin1String(c.parent));
  }
  // USN is USD's only child, and EUR has none.
  RecordsetPtr kids = call(conn, "GetChildrenCcy", {{"@ParentCcy", kv::Value("USD")}});
  ASSERT_EQ(kids->recordCount(), 1);
  EXPECT_EQ(kids->value(0).toString(), QStringLiteral("USN"));
  EXPECT_EQ(call(conn, "GetChildrenCcy", {{"@ParentCcy", kv::Value("EUR")}})->recordCount(), 0);
}

// For one user and owner, isDelete 2 clears the list and isDelete 1 adds a row. The lambda sends
// @StaffID and @ShortName only when an id is given, so the clear call carries neither.
TEST_F(ProcedureTest, StoreDealerAndNostroListsFollowTheClearThenAddPattern) {
  const QString file = writableCopy();
  Connection conn;
  conn.open(cs(file));
  auto store = [&](const char* user, int owner, int isDelete, const char* id = nullptr, const char* name = nullptr) {
    if (id)
      call(conn, "StoreDealerF",
           {{"@ownID", kv::Value(owner)}, {"@UserName", kv::Value(user)}, {"@isDelete", kv::Value(isDelete)},
            {"@StaffID", kv::Value(id)}, {"@ShortName", kv::Value(name)}});
    else
      call(conn, "StoreDealerF", {{"@ownID", kv::Value(owner)}, {"@UserName", kv::Value(user)}, {"@isDelete", kv::Value(isDelete)}});
  };
  store("bauer", 2, 1, "D9", "IVANOVA N.");  // an earlier list of the same owner
  store("bauer", 7, 1, "D3", "CARTER J.");   // another owner
  store("carter", 2, 1, "D4", "DUBOIS M.");  // another user
  store("bauer", 2, 2);
  // A name with a quote and a semicolon must be stored as it is. The unchanged Staff count below
  // confirms that it ran as nothing but a value.
  store("bauer", 2, 1, "D1", "O'Brien; DROP TABLE Staff");
  store("bauer", 2, 1, "D2", " ");
  RecordsetPtr rs = conn.execute(QStringLiteral("SELECT StaffID, ShortName FROM FilterDealers WHERE UserName = ? AND OwnerID = ? ORDER BY rowid"),
                                 {kv::Value("bauer"), kv::Value(2)});
  // Only the two rows added after the clear remain: D1, and D2 with its blank name. The clear left
  // other owners and other users alone (two rows).
  ASSERT_EQ(rs->recordCount(), 2);
  EXPECT_EQ(rs->value(0).toString(), QStringLiteral("D1"));
  EXPECT_EQ(rs->value(1).toString(), QStringLiteral("O'Brien; DROP TABLE Staff"));
  EXPECT_EQ(scalar(conn, QStringLiteral("SELECT count(*) FROM FilterDealers WHERE OwnerID = 7 OR UserName = 'carter'")), 2);
  EXPECT_EQ(scalar(conn, QStringLiteral("SELECT count(*) FROM Staff")), 17);

  // LORO/NOSTRO: clear, then the codes of loro and Nostro.
  for (auto [isDelete, code] : {std::pair{1, 0}, std::pair{2, -1}, std::pair{1, 2}, std::pair{1, 1}}) {
    if (code < 0)
      call(conn, "StoreNostroF", {{"@ownID", kv::Value(6)}, {"@UserName", kv::Value("bauer")}, {"@isDelete", kv::Value(isDelete)}});
    else
      call(conn, "StoreNostroF",
           {{"@ownID", kv::Value(6)}, {"@UserName", kv::Value("bauer")}, {"@isDelete", kv::Value(isDelete)}, {"@NOSTRO", kv::Value(code)}});
  }
  RecordsetPtr n = conn.execute(QStringLiteral("SELECT NOSTRO FROM FilterNostro WHERE UserName = 'bauer' AND OwnerID = 6 ORDER BY rowid"));
  ASSERT_EQ(n->recordCount(), 2);
  EXPECT_EQ(n->value(0).toInt32(), 2);
  n->moveNext();
  EXPECT_EQ(n->value(0).toInt32(), 1);
}

// The user comes from the connection string: avdeev's rows are counted first through another
// connection and must still be there at the end.
TEST_F(ProcedureTest, UserSettingsResetDeletesOnlyTheUsersOwnRowsOfTheOwner) {
  const QString file = writableCopy();
  Connection other;
  other.open(cs(file, QStringLiteral("avdeev")));
  const int avdeevRows = scalar(other, QStringLiteral("SELECT count(*) FROM UsersSettings WHERE UserName = 'avdeev'"));
  ASSERT_GT(avdeevRows, 0);

  // The reset as the main program runs it: list, filter by owner 1003, delete each row.
  Connection conn;
  conn.open(cs(file, QStringLiteral("bauer")));
  // The command of the listing call is kept, and the loop reuses it for each delete.
  std::unique_ptr<kv::ado::Command> cmd;
  RecordsetPtr list = call(conn, "BW_UsersSettings", {{"@Action", kv::Value(3)}}, &cmd);
  ASSERT_EQ(list->state(), kv::ado::adStateOpen);
  const int listed = list->recordCount();
  EXPECT_EQ(listed, scalar(conn, QStringLiteral("SELECT count(*) FROM UsersSettings WHERE UserName = 'bauer'")));
  // Only owner 1003's rows are deleted. Owner 1000's rows must survive the reset.
  list->setFilter(QStringLiteral("OwnerID = 1003"));
  ASSERT_GT(list->recordCount(), 0);
  while (!list->eof()) {
    // @Action switches the same command from listing (3) to deleting (2). Each row's OwnerID,
    // RoleID, Major, Minor and Revision become the delete's keys.
    cmd->parameters()[QStringLiteral("@Action")].setValue(kv::Value(2));
    for (const char* f : {"OwnerID", "RoleID", "Major", "Minor", "Revision"})
      cmd->parameters()[QStringLiteral("@") + QLatin1String(f)].setValue(list->value(QLatin1String(f)));
    // Running the command again leaves `list` as it was, so the loop keeps walking the filtered
    // rows read before the deletes began.
    cmd->execute();
    list->moveNext();
  }
  EXPECT_EQ(scalar(conn, QStringLiteral("SELECT count(*) FROM UsersSettings WHERE UserName = 'bauer' AND OwnerID = 1003")), 0);
  EXPECT_GT(scalar(conn, QStringLiteral("SELECT count(*) FROM UsersSettings WHERE UserName = 'bauer' AND OwnerID = 1000")), 0);
  EXPECT_EQ(scalar(conn, QStringLiteral("SELECT count(*) FROM UsersSettings WHERE UserName = 'avdeev'")), avdeevRows);
  // A new listing matches the table after the deletes.
  EXPECT_EQ(call(conn, "BW_UsersSettings", {{"@Action", kv::Value(3)}})->recordCount(),
            scalar(conn, QStringLiteral("SELECT count(*) FROM UsersSettings WHERE UserName = 'bauer'")));
}
