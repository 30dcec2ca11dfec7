/*
 * Builds the catalogue entries of the general stored procedures (settings, view filters, brokers,
 * currency parents and children, and the directory lists) and writes them, together with the
 * entries of the other procedure groups, into a SQLite database. inParameter and sqlProcedure turn
 * plain C strings and values into ProcedureParameter and ProcedureDefinition records.
 * standardProcedures assembles its list afresh on every call. installProcedures first makes sure
 * the catalogue tables exist, then installs each group in a fixed order.
 */
#include "database/procedures.h"

#include <sqlite3.h>

#include "database/procedures_calendar.h"
#include "database/procedures_cashflow.h"
#include "database/procedures_dayviews.h"
#include "database/procedures_positions.h"
#include "database/procedures_profitloss.h"
#include "database/procedures_profit.h"
#include "database/procedures_reports.h"

namespace kv::db {

using kv::ado::ProcedureDefinition;
using kv::ado::ProcedureParameter;

// Every parameter built here is input-only. A default of {} leaves the caller obliged to send a
// value, while Value::null() lets the parameter be left out. The size matters only for text types
// such as adVarWChar; numeric parameters keep 0.
ProcedureParameter inParameter(const char* name, kv::ado::DataType type, kv::Value defaultValue, int size) {
  ProcedureParameter p;
  // QLatin1String reads the name byte by byte as Latin-1, so parameter names are expected to be
  // plain ASCII such as "@Action".
  p.name = QLatin1String(name);
  p.type = type;
  p.size = size;
  p.direction = kv::ado::adParamInput;
  p.defaultValue = std::move(defaultValue);
  return p;
}

// Parameters keep the order in which they are passed. The body is decoded as UTF-8, so SQL text
// may hold non-ASCII characters, while the procedure name is read as Latin-1.
ProcedureDefinition sqlProcedure(const char* name, std::vector<ProcedureParameter> parameters, const char* body) {
  ProcedureDefinition d;
  d.name = QLatin1String(name);
  d.parameters = std::move(parameters);
  d.body = QString::fromUtf8(body);
  return d;
}

namespace {

// This is a short local spelling of inParameter so the table below stays compact. A parameter
// given without def must be sent by the caller.
ProcedureParameter in(const char* name, kv::ado::DataType type, kv::Value def = {}, int size = 0) {
  return inParameter(name, type, std::move(def), size);
}

// This is a local alias of sqlProcedure, kept short for the same reason as in().
ProcedureDefinition proc(const char* name, std::vector<ProcedureParameter> params, const char* body) {
  return sqlProcedure(name, std::move(params), body);
}

}  // namespace

// The procedures are returned in push order, which is also the order installProcedures installs
// them.
std::vector<ProcedureDefinition> standardProcedures() {
  using namespace kv::ado;
  // Parameters defaulting to this Null may be omitted. Those given {} (for example @ownID of
  // StoreDealerF) must always be supplied.
  const kv::Value null = kv::Value::null();
  std::vector<ProcedureDefinition> out;

  // Stored interface settings of the calling user: @Action 3 lists them, 2 deletes
  // the row set named by owner, role and version. Another user's rows are never
  // seen or touched: the user is the connection's, not a parameter.
  out.push_back(proc("BW_UsersSettings",
                     {in("@Action", adInteger, std::int32_t(3)), in("@OwnerID", adInteger, null),
                      in("@RoleID", adInteger, null), in("@Major", adInteger, null), in("@Minor", adInteger, null),
                      in("@Revision", adInteger, null)},
                     R"SQL(
IF (@Action = 3)
  SELECT OwnerID, RoleID, Major, Minor, Revision, SettingKey, SettingValue, Updated
    FROM UsersSettings WHERE UserName = kv_user()
   ORDER BY OwnerID, RoleID, Major, Minor, Revision, SettingKey;
IF (@Action = 2)
  DELETE FROM UsersSettings
   WHERE UserName = kv_user() AND OwnerID = @OwnerID AND RoleID IS @RoleID
     AND Major IS @Major AND Minor IS @Minor AND Revision IS @Revision;
IF (@Action NOT IN (2, 3)) RETURN 1;
RETURN 0
)SQL"));

  // The dealer list of a view: @isDelete 2 clears the owner's list, 1 adds one entry.
  out.push_back(proc("StoreDealerF",
                     {in("@ownID", adInteger), in("@UserName", adVarWChar, {}, 50), in("@isDelete", adInteger),
                      in("@StaffID", adVarWChar, null, 10), in("@ShortName", adVarWChar, null, 30)},
                     R"SQL(
IF (@isDelete = 2) DELETE FROM FilterDealers WHERE UserName = @UserName AND OwnerID = @ownID;
IF (@isDelete = 1) INSERT INTO FilterDealers (UserName, OwnerID, StaffID, ShortName)
                   VALUES (@UserName, @ownID, @StaffID, @ShortName);
RETURN 0
)SQL"));

  // The LORO/NOSTRO list of a view (2 LORO, 1 NOSTRO, 0 none).
  out.push_back(proc("StoreNostroF",
                     {in("@ownID", adInteger), in("@UserName", adVarWChar, {}, 50), in("@isDelete", adInteger),
                      in("@NOSTRO", adInteger, null)},
                     R"SQL(
IF (@isDelete = 2) DELETE FROM FilterNostro WHERE UserName = @UserName AND OwnerID = @ownID;
IF (@isDelete = 1) INSERT INTO FilterNostro (UserName, OwnerID, NOSTRO) VALUES (@UserName, @ownID, @NOSTRO);
RETURN 0
)SQL"));

  // Brokers: 0 (the directory of the analysis views) every broker, the retired ones
  // too, since their deals stay in the reports; any other value the active ones.
  out.push_back(proc("GetBrokerInfo", {in("@ParamMainInfo", adSmallInt, std::int16_t(0))},
                     R"SQL(
SELECT BrID, ShortName, FullName, CommissionCcy FROM Brokers
 WHERE @ParamMainInfo = 0 OR IsActive = 1
 ORDER BY ShortName, BrID
)SQL"));

  // The parent of a currency (a currency without one is its own parent).
  out.push_back(proc("GetParentCcy", {in("@CcyName", adVarWChar, {}, 3)},
                     R"SQL(
SELECT p.Ccy FROM Currencies c JOIN Currencies p ON p.CcyID = COALESCE(c.ParentID, c.CcyID)
 WHERE c.Ccy = @CcyName
)SQL"));

  // The child currencies of a parent, without the parent itself.
  out.push_back(proc("GetChildrenCcy", {in("@ParentCcy", adVarWChar, {}, 3)},
                     R"SQL(
SELECT c.Ccy FROM Currencies c JOIN Currencies p ON c.ParentID = p.CcyID
 WHERE p.Ccy = @ParentCcy AND c.CcyID <> p.CcyID
 ORDER BY c.Ccy
)SQL"));

  // CPID follows FullBankName in the ordering so that counterparties sharing a name still come out
  // in a stable order.
  out.push_back(proc("GetAllCpID", {},
                     "SELECT CPID, FullBankName, BankCode, ShortName FROM Counterparties ORDER BY FullBankName, CPID"));

  // Only staff flagged IsTrader = 1 are listed. This is the same set GetDealerList returns, but
  // with fewer columns.
  out.push_back(proc("GetTraderFromStaff", {},
                     "SELECT ShortName, StaffID FROM Staff WHERE IsTrader = 1 ORDER BY ShortName, StaffID"));

  // @CustomID has no default, so a call without it is refused. An unknown id gives an empty result
  // set rather than an error.
  out.push_back(proc("GetCustomEditValue", {in("@CustomID", adSmallInt)},
                     "SELECT CustomValue FROM CustomEditValues WHERE CustomID = @CustomID"));

  // Directory lists of the analysis control.
  out.push_back(proc("GetCurrencyList", {},
                     "SELECT CcyID, Ccy, CcyName, CcyType, ParentID FROM Currencies ORDER BY Ccy"));
  // Both the currency codes and their ids are returned, so the caller can map pair names to either
  // form.
  out.push_back(proc("GetPairList", {},
                     "SELECT PairID, PairName, Ccy1, Ccy2, Ccy1ID, Ccy2ID FROM CurrencyPairs ORDER BY PairName"));
  // GetDealerList adds FullName and DeskID, so dealers can be grouped by desk against GetDeskList.
  out.push_back(proc("GetDealerList", {},
                     "SELECT StaffID, ShortName, FullName, DeskID FROM Staff WHERE IsTrader = 1 ORDER BY ShortName, StaffID"));
  out.push_back(proc("GetDeskList", {}, "SELECT DeskID, DeskName FROM Desks ORDER BY DeskName, DeskID"));
  // The list is ordered by TCID alone, with no tie-breaker.
  out.push_back(proc("GetLocalTCIDList", {}, "SELECT TCID, Description FROM LocalTCIDs ORDER BY TCID"));
  // AttributeID breaks ties between equal names.
  out.push_back(proc("GetAttributeList", {}, "SELECT AttributeID, AttributeName FROM Attributes ORDER BY AttributeName, AttributeID"));
  // ParentID is returned so the caller can rebuild the category tree. The order follows
  // CategoryKey, not the tree.
  out.push_back(proc("GetCategoryList", {},
                     "SELECT CategoryID, ParentID, CategoryKey, CategoryName FROM Categories ORDER BY CategoryKey"));
  // Counterparty types with their counterparties (one row per counterparty).
  out.push_back(proc("GetBankList", {},
                     R"SQL(
SELECT t.CpTypeID, t.TypeName, c.CPID, c.BankCode, c.ShortName
  FROM CounterpartyTypes t LEFT JOIN Counterparties c ON c.CpTypeID = t.CpTypeID
 ORDER BY t.CpTypeID, c.BankCode
)SQL"));
  // The user dictionary "Staff" with the roles.
  out.push_back(proc("GetStaff", {},
                     "SELECT StaffID, ShortName, FullName, UserName, RoleID, DeskID, IsTrader FROM Staff ORDER BY StaffID"));
  // The vector is returned by value, so each caller gets its own copy of the definitions.
  return out;
}

// ensureTables must run before any install call, since install writes into the catalogue tables it
// creates. The groups follow it in a fixed sequence, starting with the standard procedures.
void installProcedures(sqlite3* db) {
  kv::ado::Catalogue::ensureTables(db);
  // The groups are independent lists, and each is installed definition by definition.
  for (const ProcedureDefinition& d : standardProcedures()) kv::ado::Catalogue::install(db, d);
  for (const ProcedureDefinition& d : positionProcedures()) kv::ado::Catalogue::install(db, d);
  for (const ProcedureDefinition& d : calendarProcedures()) kv::ado::Catalogue::install(db, d);
  for (const ProcedureDefinition& d : dayViewProcedures()) kv::ado::Catalogue::install(db, d);
  for (const ProcedureDefinition& d : cashFlowProcedures()) kv::ado::Catalogue::install(db, d);
  for (const ProcedureDefinition& d : profitLossProcedures()) kv::ado::Catalogue::install(db, d);
  for (const ProcedureDefinition& d : profitProcedures()) kv::ado::Catalogue::install(db, d);
  for (const ProcedureDefinition& d : reportProcedures()) kv::ado::Catalogue::install(db, d);
}

}  // namespace kv::db
