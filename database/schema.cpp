/*
 * Builds the deal database from SQL text: the dictionary and filter-state tables, the two deal
 * tables Tickets and Archive generated from one column list, and the SingleOVP view over Tickets.
 * createSchema runs the steps in a fixed order: dictionaries, the two deal tables, ALTERs that add
 * any listed column an existing deal table lacks, the views (which read Tickets' columns), then
 * the rate, profit and report tables of the other modules. Every statement goes through exec,
 * which turns an SQLite error into an AutomationError, so a failure stops the sequence at that
 * step. dealColumns and dealColumnType answer from the same column list.
 */
#include "database/schema.h"

#include <sqlite3.h>

#include "automation/error.h"
#include "database/procedures_profitloss.h"
#include "database/procedures_profit.h"
#include "database/procedures_reports.h"

namespace kv::db {

namespace {

// Column definitions shared by Tickets and Archive.
struct DealColumn {
  // Column name as written into CREATE TABLE and ALTER TABLE; dealColumnType and
  // addMissingDealColumns compare it case-insensitively.
  const char* name;
  // Declared type text, copied verbatim after the name, constraints such as NOT NULL, DEFAULT and
  // PRIMARY KEY included.
  const char* type;
};

// The array order is the column order of a newly created deal table and of dealColumns(); on an
// existing table, columns added later by addMissingDealColumns are appended in this same order.
const DealColumn kDealColumns[] = {
    {"DealID", "INTEGER PRIMARY KEY"},
    {"TCID", "NVARCHAR(10) NOT NULL"},       // local trading-system code of the deal
    {"TicketNum", "INT NOT NULL"},
    {"Status", "SMALLINT NOT NULL"},         // 4 Recoil .. -4 Service
    {"DealTime", "DATETIME NOT NULL"},
    {"ConfTime", "DATETIME NOT NULL"},
    {"TradeDate", "DATE NOT NULL"},
    {"PureDealType", "TINYINT NOT NULL"},    // 2 Spot, 4 Outright, 8 Swap, 16 Deposit, 32 FRA
    {"DealType", "TINYINT NOT NULL"},        // 1 Buy .. 8 FRA Borrow
    {"PairCcy", "INT"},                      // CurrencyPairs.PairID; NULL for deposits and FRAs
    {"Ccy1", "NVARCHAR(3) NOT NULL"},
    {"Ccy2", "NVARCHAR(3)"},
    {"Ccy1ID", "INT NOT NULL"},
    {"Ccy2ID", "INT"},
    {"Volume1", "MONEY"},
    {"VolumeP1C2", "MONEY"},
    {"VolumeP2C1", "MONEY"},
    {"VolumeP2C2", "MONEY"},
    {"ValDateP1C1", "DATE"},
    {"ValDateP1C2", "DATE"},
    {"ValDateP2C1", "DATE"},
    {"ValDateP2C2", "DATE"},
    {"ExchRate1", "FLOAT"},
    {"ExchRate2", "FLOAT"},
    {"SwapRate", "FLOAT"},
    {"OutrPremRate", "FLOAT"},
    {"DepoRate", "FLOAT"},
    {"YearLength", "INT"},
    {"Period1", "INT"},
    {"Period2", "INT"},
    {"FRASetDate", "DATE"},
    {"FRAFixDate", "DATE"},
    {"FRAMatDate", "DATE"},
    {"IMM", "BIT"},
    {"SwiftDate", "DATE"},                   // set for split-value deals
    {"DealerID", "NVARCHAR(10) NOT NULL"},
    {"DealerName", "NVARCHAR(100)"},
    {"ConfID", "NVARCHAR(10)"},
    {"ConfName", "NVARCHAR(30)"},
    {"CounterPartyID", "INT"},               // Counterparties.CPID
    {"Bank1ID", "NVARCHAR(20)"},             // Counterparties.BankCode
    {"Bank1Name", "NVARCHAR(100)"},
    {"ClDeal", "INT NOT NULL DEFAULT 1"},    // 2 client deal
    {"NETTING", "INT NOT NULL DEFAULT 0"},   // 2 settled by netting
    {"Flag_Nal", "INT NOT NULL DEFAULT 0"},  // 0 not netted
    {"LoroNostro", "INT NOT NULL DEFAULT 0"},  // 2 LORO, 1 NOSTRO, 0 none
    {"DeskID", "INT"},
    {"CategoryID", "INT"},
    {"BrokerID", "INT"},
    {"BrokerName", "NVARCHAR(50)"},
    {"Commission", "MONEY"},
    {"CommissionCcy", "NVARCHAR(3)"},
    {"Conversation", "TEXT"},
    {"DepoType", "TINYINT"},                 // deposits: 0 or 1 deposit, 2 roll-over, 4 long deposit
};

// Builds one script for a deal table: the CREATE TABLE with one column per line, then five indexes
// named ix_<table>_..., so Tickets and Archive get the same structure. Every %1 in the template
// becomes the table name, spliced in as text; the callers here pass only the fixed names Tickets
// and Archive.
QString dealTableSql(const char* table) {
  QStringList cols;
  // Each entry becomes a line such as "  TCID NVARCHAR(10) NOT NULL"; joining with ",\n" below
  // leaves no comma after the last column.
  for (const DealColumn& c : kDealColumns) cols << QStringLiteral("  %1 %2").arg(QLatin1String(c.name), QLatin1String(c.type));
  // IF NOT EXISTS on each statement lets the script run against an existing database without
  // error. An existing table keeps its old columns untouched, which is why addMissingDealColumns
  // runs afterwards.
  return QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (\n%2\n);\n"
                        "CREATE INDEX IF NOT EXISTS ix_%1_Pair ON %1 (PairCcy);\n"
                        "CREATE INDEX IF NOT EXISTS ix_%1_ValDate ON %1 (ValDateP1C1);\n"
                        "CREATE INDEX IF NOT EXISTS ix_%1_DealTime ON %1 (DealTime);\n"
                        "CREATE INDEX IF NOT EXISTS ix_%1_Ticket ON %1 (TCID, TicketNum);\n"
                        "CREATE INDEX IF NOT EXISTS ix_%1_Dealer ON %1 (DealerID);\n")
      .arg(QLatin1String(table), cols.join(QStringLiteral(",\n")));
}

// Reference and settings tables, run as one script before the deal tables. sqlite3_exec runs the
// statements in sequence and stops at the first failure. The REFERENCES clauses are declarations;
// SQLite enforces them only when the connection has foreign_keys switched on.
const char* kDictionaries = R"SQL(
CREATE TABLE IF NOT EXISTS kv_SchemaInfo (Version INT NOT NULL, Created DATETIME NOT NULL, Seed BIGINT, BaseDate DATE);

CREATE TABLE IF NOT EXISTS Roles (RoleID INT PRIMARY KEY, RoleName NVARCHAR(50) NOT NULL);
CREATE TABLE IF NOT EXISTS Desks (DeskID INT PRIMARY KEY, DeskName NVARCHAR(50) NOT NULL);
CREATE TABLE IF NOT EXISTS Currencies (
  CcyID INT PRIMARY KEY,
  Ccy NVARCHAR(3) NOT NULL UNIQUE,
  CcyName NVARCHAR(50) NOT NULL,
  CcyType INT NOT NULL DEFAULT 0,          -- 0 currency, 2 settlement variant of a parent
  ParentID INT REFERENCES Currencies(CcyID),
  Digits INT NOT NULL DEFAULT 2,
  InterestRate FLOAT,
  YearLength INT NOT NULL DEFAULT 360);
CREATE TABLE IF NOT EXISTS CurrencyPairs (
  PairID INT PRIMARY KEY,
  PairName NVARCHAR(7) NOT NULL UNIQUE,
  Ccy1ID INT NOT NULL REFERENCES Currencies(CcyID),
  Ccy2ID INT NOT NULL REFERENCES Currencies(CcyID),
  Ccy1 NVARCHAR(3) NOT NULL,
  Ccy2 NVARCHAR(3) NOT NULL,
  SpotDays INT NOT NULL DEFAULT 2,
  RateDigits INT NOT NULL DEFAULT 4,
  MidRate FLOAT);
CREATE TABLE IF NOT EXISTS Staff (
  StaffID NVARCHAR(10) PRIMARY KEY,
  ShortName NVARCHAR(30) NOT NULL,
  FullName NVARCHAR(100) NOT NULL,
  UserName NVARCHAR(50) UNIQUE,
  RoleID INT NOT NULL REFERENCES Roles(RoleID),
  DeskID INT REFERENCES Desks(DeskID),
  IsTrader BIT NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS CounterpartyTypes (CpTypeID INT PRIMARY KEY, TypeName NVARCHAR(50) NOT NULL);
CREATE TABLE IF NOT EXISTS Counterparties (
  CPID INT PRIMARY KEY,
  BankCode NVARCHAR(20) NOT NULL UNIQUE,
  ShortName NVARCHAR(50) NOT NULL,
  FullBankName NVARCHAR(100) NOT NULL,
  CpTypeID INT NOT NULL REFERENCES CounterpartyTypes(CpTypeID),
  ClientFlag INT NOT NULL DEFAULT 1,       -- 2 client
  LoroNostro INT NOT NULL DEFAULT 0,       -- 2 LORO, 1 NOSTRO
  Netting INT NOT NULL DEFAULT 0,          -- 2 settled by netting
  Country NVARCHAR(2));
CREATE TABLE IF NOT EXISTS Brokers (
  BrID INT PRIMARY KEY,
  ShortName NVARCHAR(30) NOT NULL,
  FullName NVARCHAR(100) NOT NULL,
  CommissionBp FLOAT NOT NULL DEFAULT 0,   -- per million of the USD amount
  CommissionCcy NVARCHAR(3) NOT NULL DEFAULT 'USD',
  IsActive BIT NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS Attributes (AttributeID INT PRIMARY KEY, AttributeName NVARCHAR(50) NOT NULL);
CREATE TABLE IF NOT EXISTS Categories (
  CategoryID INT PRIMARY KEY,
  ParentID INT REFERENCES Categories(CategoryID),
  CategoryKey NVARCHAR(100) NOT NULL UNIQUE,   -- "id|name", the last part is the caption
  CategoryName NVARCHAR(50) NOT NULL);
CREATE TABLE IF NOT EXISTS LocalTCIDs (TCID NVARCHAR(10) PRIMARY KEY, Description NVARCHAR(100));
CREATE TABLE IF NOT EXISTS CustomEditValues (CustomID INT PRIMARY KEY, CustomValue INT, Description NVARCHAR(100));
CREATE TABLE IF NOT EXISTS DealAttributes (
  TicketNum INT NOT NULL,
  AttributeID INT NOT NULL REFERENCES Attributes(AttributeID),
  PRIMARY KEY (TicketNum, AttributeID));

-- Stored interface settings, one row per user, owner id, role, version and key.
CREATE TABLE IF NOT EXISTS UsersSettings (
  UserName NVARCHAR(50) NOT NULL,
  OwnerID INT NOT NULL,
  RoleID INT NOT NULL,
  Major INT NOT NULL,
  Minor INT NOT NULL,
  Revision INT NOT NULL,
  SettingKey NVARCHAR(200) NOT NULL,
  SettingValue TEXT,
  Updated DATETIME,
  PRIMARY KEY (UserName, OwnerID, RoleID, Major, Minor, Revision, SettingKey));

-- Server-side filter state of the report views, by user and owner code.
CREATE TABLE IF NOT EXISTS FilterDates (
  UserName NVARCHAR(50) NOT NULL,
  OwnerID INT NOT NULL,
  Kind INT NOT NULL,                        -- 1 deal date, 2 value date
  DateFrom DATE,
  DateTo DATE,
  PRIMARY KEY (UserName, OwnerID, Kind));
CREATE TABLE IF NOT EXISTS FilterLists (
  UserName NVARCHAR(50) NOT NULL,
  OwnerID INT NOT NULL,
  ListKind NVARCHAR(20) NOT NULL,           -- DealType, Currency, Pair, Bank, TCID, Attribute, Desk, Category
  Seq INT NOT NULL,
  ItemID NVARCHAR(100),
  ItemName NVARCHAR(100),
  PRIMARY KEY (UserName, OwnerID, ListKind, Seq));
CREATE TABLE IF NOT EXISTS FilterDealers (
  UserName NVARCHAR(50) NOT NULL,
  OwnerID INT NOT NULL,
  StaffID NVARCHAR(10),
  ShortName NVARCHAR(30));
CREATE INDEX IF NOT EXISTS ix_FilterDealers ON FilterDealers (UserName, OwnerID);
CREATE TABLE IF NOT EXISTS FilterNostro (
  UserName NVARCHAR(50) NOT NULL,
  OwnerID INT NOT NULL,
  NOSTRO INT);
CREATE INDEX IF NOT EXISTS ix_FilterNostro ON FilterNostro (UserName, OwnerID);
CREATE TABLE IF NOT EXISTS FilterConditions (
  UserName NVARCHAR(50) NOT NULL,
  OwnerID INT NOT NULL,
  Kind INT NOT NULL,                        -- 1 dealer, 5 client, 7 netting condition
  ConditionText TEXT NOT NULL,
  PRIMARY KEY (UserName, OwnerID, Kind));

-- Holiday calendars per currency and year. A definition (Holidays) is the ordinary
-- working day that exceptions point to (type 1), a weekly holiday (type 2: WD 1..7
-- counted from CalendarSettings.FirstDay) or a dated holiday (types 3 and 4: D1 with
-- its month MY and day MD). CalendarDays holds the days of a calendar that carry a
-- mark; the other days of its year are ordinary days.
CREATE TABLE IF NOT EXISTS HolidayTypes (TID1 INT PRIMARY KEY, Description1 NVARCHAR(50) NOT NULL);
CREATE TABLE IF NOT EXISTS Calendars (
  ID1 INT NOT NULL REFERENCES Currencies(CcyID),
  Year1 INT NOT NULL,
  PRIMARY KEY (ID1, Year1));
CREATE TABLE IF NOT EXISTS Holidays (
  ID2 INTEGER PRIMARY KEY,
  Name1 NVARCHAR(200) NOT NULL UNIQUE,
  D1 DATE,
  TID1 INT NOT NULL REFERENCES HolidayTypes(TID1),
  Comment NVARCHAR(200),
  MD INT,
  MY INT,
  WD INT,
  Del INT);                                 -- NULL live, 2 removed
CREATE TABLE IF NOT EXISTS CalendarDays (
  ID1 INT NOT NULL,
  Year1 INT NOT NULL,
  Day1 INT NOT NULL,                        -- day of the year, 1 = 1 January
  ODate DATE NOT NULL,
  TID1 INT NOT NULL REFERENCES HolidayTypes(TID1),
  ID2 INT REFERENCES Holidays(ID2),
  Comment NVARCHAR(200),
  PRIMARY KEY (ID1, Year1, Day1),
  FOREIGN KEY (ID1, Year1) REFERENCES Calendars(ID1, Year1));
CREATE TABLE IF NOT EXISTS CalendarSettings (FirstDay INT NOT NULL);
)SQL";

// Run after both deal tables exist and have had their missing columns added, since the view names
// Tickets columns; Archive rows never appear in it. Each UNION ALL branch turns one amount and
// value-date slot of a deal into a row, so a swap with all four slots filled gives four rows. The
// first branch also skips PureDealType 32.
const char* kViews = R"SQL(
CREATE VIEW IF NOT EXISTS TradersTable AS
  SELECT StaffID, ShortName, FullName, UserName, RoleID, DeskID FROM Staff WHERE IsTrader = 1;

-- Single-currency legs of the live deals: one row per currency amount and value date.
CREATE VIEW IF NOT EXISTS SingleOVP AS
  SELECT Ccy1ID AS CcyID, Ccy1 AS Ccy, Volume1 AS Volume, ValDateP1C1 AS DestinationDate,
         DealerID, Status, PureDealType, TCID, TicketNum
    FROM Tickets WHERE Volume1 IS NOT NULL AND ValDateP1C1 IS NOT NULL AND PureDealType <> 32
  UNION ALL
  SELECT Ccy2ID, Ccy2, VolumeP1C2, ValDateP1C2, DealerID, Status, PureDealType, TCID, TicketNum
    FROM Tickets WHERE Ccy2 IS NOT NULL AND VolumeP1C2 IS NOT NULL AND ValDateP1C2 IS NOT NULL
  UNION ALL
  SELECT Ccy1ID, Ccy1, VolumeP2C1, ValDateP2C1, DealerID, Status, PureDealType, TCID, TicketNum
    FROM Tickets WHERE VolumeP2C1 IS NOT NULL AND ValDateP2C1 IS NOT NULL
  UNION ALL
  SELECT Ccy2ID, Ccy2, VolumeP2C2, ValDateP2C2, DealerID, Status, PureDealType, TCID, TicketNum
    FROM Tickets WHERE Ccy2 IS NOT NULL AND VolumeP2C2 IS NOT NULL AND ValDateP2C2 IS NOT NULL;
)SQL";

// Declared ahead because addMissingDealColumns, defined before it, calls it.
void exec(sqlite3* db, const QString& sql);

// Adds the deal columns that a table made by an older version lacks (each of them
// nullable, so existing rows read Null there).
void addMissingDealColumns(sqlite3* db, const char* table) {
  // Lowercased names of the columns the table already has.
  QStringList have;
  sqlite3_stmt* st = nullptr;
  const QByteArray info = QStringLiteral("PRAGMA table_info(%1)").arg(QLatin1String(table)).toUtf8();
  if (sqlite3_prepare_v2(db, info.constData(), -1, &st, nullptr) != SQLITE_OK) return;
  // Lowercasing matches SQLite's case-insensitive column names, so an existing "dealid" counts as
  // DealID and is not added again.
  while (sqlite3_step(st) == SQLITE_ROW)
    have << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))).toLower();
  sqlite3_finalize(st);
  // Each listed column that is absent gets an ALTER TABLE ADD COLUMN with its listed type. exec
  // throws on a failed ALTER, which leaves the remaining columns unadded.
  for (const DealColumn& c : kDealColumns)
    if (!have.contains(QString::fromLatin1(c.name).toLower()))
      exec(db, QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(QLatin1String(table), QLatin1String(c.name), QLatin1String(c.type)));
}

// Runs one or more semicolon-separated statements. On failure it raises an AutomationError with a
// fixed number and a message that embeds SQLite's text.
void exec(sqlite3* db, const QString& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // sqlite3_exec may leave err unset; the generic text for the result code then stands in as the
    // message.
    const QString msg = QString::fromUtf8(err ? err : sqlite3_errstr(rc));
    // Freed before the throw, so the message buffer never leaks; sqlite3_free accepts a null
    // pointer.
    sqlite3_free(err);
    throw kv::AutomationError(-2147217900, QStringLiteral("Creating the deal database failed: %1.").arg(msg));
  }
}

}  // namespace

// Built once, on the first call, from kDealColumns in array order. The function-local static is
// initialised thread-safely by C++, and the returned reference stays valid for the rest of the
// program.
const QStringList& dealColumns() {
  static const QStringList cols = [] {
    QStringList out;
    for (const DealColumn& c : kDealColumns) out << QLatin1String(c.name);
    return out;
  }();
  return cols;
}

// Linear case-insensitive search of kDealColumns; for example "tcid" gives "NVARCHAR(10) NOT
// NULL", and an unknown name falls through to an empty string.
QString dealColumnType(const QString& name) {
  for (const DealColumn& c : kDealColumns)
    if (name.compare(QLatin1String(c.name), Qt::CaseInsensitive) == 0) return QLatin1String(c.type);
  return {};
}

// The order matters: the views need the deal tables and their added columns, and the other
// modules' tables come last.
void createSchema(sqlite3* db) {
  exec(db, QString::fromUtf8(kDictionaries));
  exec(db, dealTableSql("Tickets"));
  exec(db, dealTableSql("Archive"));
  // On a freshly created table every column already exists and nothing is altered; only tables
  // made earlier with fewer columns change here.
  addMissingDealColumns(db, "Tickets");
  addMissingDealColumns(db, "Archive");
  // After both deal tables are complete, because SingleOVP reads their columns.
  exec(db, QString::fromUtf8(kViews));
  // The rate, profit and report tables of the other modules; createReportTables adds the broker
  // tariffs.
  createRateTables(db);
  createProfitTables(db);
  createReportTables(db);
}

}  // namespace kv::db
