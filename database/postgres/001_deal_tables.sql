-- Korvane deal database on PostgreSQL, schema version 1: the deal tables that the
-- trading system fills, the dictionaries, the stored interface settings, the
-- server-side filter state of the report views and the holiday calendars.
--
-- Identifiers are unquoted (folded to lower case), so that SQL text written with
-- the suite's spelling finds them. Text columns compare and sort by code point
-- (COLLATE "C"), as the embedded database does.
--
-- Roles: korvane_dealer (the suite's users: read the deals and dictionaries, keep
-- their own filter state and settings) and korvane_feed (the trading system: fills
-- the deal and dictionary tables). Filter state and settings rows belong to the
-- role that is logged on: row-level security shows and lets change only those.

-- Roles belong to the whole cluster: two databases installed at the same moment may
-- both find a role missing, so the loser of that race takes the other's role.
DO $$
BEGIN
  BEGIN
    CREATE ROLE korvane_dealer NOLOGIN;
  EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL;
  END;
  BEGIN
    CREATE ROLE korvane_feed NOLOGIN;
  EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL;
  END;
END $$;


-- The schema scripts applied to this database, one row per version.
CREATE TABLE kv_SchemaVersion (Version integer PRIMARY KEY, Installed timestamp NOT NULL DEFAULT now());

-- The demo data a database was filled with (seed and base date), if any.
CREATE TABLE kv_SchemaInfo (Version integer NOT NULL, Created timestamp NOT NULL, Seed bigint, BaseDate date);

CREATE TABLE Roles (RoleID integer PRIMARY KEY, RoleName varchar(50) COLLATE "C" NOT NULL);
CREATE TABLE Desks (DeskID integer PRIMARY KEY, DeskName varchar(50) COLLATE "C" NOT NULL);
CREATE TABLE Currencies (
  CcyID integer PRIMARY KEY,
  Ccy varchar(3) COLLATE "C" NOT NULL UNIQUE,
  CcyName varchar(50) COLLATE "C" NOT NULL,
  CcyType integer NOT NULL DEFAULT 1,          -- 1 currency, 2 settlement variant of a parent
  ParentID integer REFERENCES Currencies(CcyID),
  Digits integer NOT NULL DEFAULT 2,
  InterestRate double precision,
  YearLength integer NOT NULL DEFAULT 360);
CREATE TABLE CurrencyPairs (
  PairID integer PRIMARY KEY,
  PairName varchar(7) COLLATE "C" NOT NULL UNIQUE,
  Ccy1ID integer NOT NULL REFERENCES Currencies(CcyID),
  Ccy2ID integer NOT NULL REFERENCES Currencies(CcyID),
  Ccy1 varchar(3) COLLATE "C" NOT NULL,
  Ccy2 varchar(3) COLLATE "C" NOT NULL,
  SpotDays integer NOT NULL DEFAULT 2,
  RateDigits integer NOT NULL DEFAULT 4,
  MidRate double precision);
CREATE TABLE Staff (
  StaffID varchar(10) COLLATE "C" PRIMARY KEY,
  ShortName varchar(30) COLLATE "C" NOT NULL,
  FullName varchar(100) COLLATE "C" NOT NULL,
  UserName varchar(50) COLLATE "C" UNIQUE,
  RoleID integer NOT NULL REFERENCES Roles(RoleID),
  DeskID integer REFERENCES Desks(DeskID),
  IsTrader boolean NOT NULL DEFAULT true);
CREATE TABLE CounterpartyTypes (CpTypeID integer PRIMARY KEY, TypeName varchar(50) COLLATE "C" NOT NULL);
CREATE TABLE Counterparties (
  CPID integer PRIMARY KEY,
  BankCode varchar(20) COLLATE "C" NOT NULL UNIQUE,
  ShortName varchar(50) COLLATE "C" NOT NULL,
  FullBankName varchar(100) COLLATE "C" NOT NULL,
  CpTypeID integer NOT NULL REFERENCES CounterpartyTypes(CpTypeID),
  ClientFlag integer NOT NULL DEFAULT 1,       -- 2 client
  LoroNostro integer NOT NULL DEFAULT 0,       -- 2 LORO, 1 NOSTRO
  Netting integer NOT NULL DEFAULT 0,          -- 2 settled by netting
  Country varchar(2) COLLATE "C");
CREATE TABLE Brokers (
  BrID integer PRIMARY KEY,
  ShortName varchar(30) COLLATE "C" NOT NULL,
  FullName varchar(100) COLLATE "C" NOT NULL,
  CommissionBp double precision NOT NULL DEFAULT 0,   -- per million of the USD amount
  CommissionCcy varchar(3) COLLATE "C" NOT NULL DEFAULT 'USD',
  IsActive boolean NOT NULL DEFAULT true);
CREATE TABLE Attributes (AttributeID integer PRIMARY KEY, AttributeName varchar(50) COLLATE "C" NOT NULL);
CREATE TABLE Categories (
  CategoryID integer PRIMARY KEY,
  ParentID integer REFERENCES Categories(CategoryID),
  CategoryKey varchar(100) COLLATE "C" NOT NULL UNIQUE,   -- "id|name", the last part is the caption
  CategoryName varchar(50) COLLATE "C" NOT NULL);
CREATE TABLE LocalTCIDs (TCID varchar(10) COLLATE "C" PRIMARY KEY, Description varchar(100) COLLATE "C");
CREATE TABLE CustomEditValues (CustomID integer PRIMARY KEY, CustomValue integer, Description varchar(100) COLLATE "C");
CREATE TABLE DealAttributes (
  TicketNum integer NOT NULL,
  AttributeID integer NOT NULL REFERENCES Attributes(AttributeID),
  PRIMARY KEY (TicketNum, AttributeID));

-- Stored interface settings, one row per user, owner id, role, version and key.
CREATE TABLE UsersSettings (
  UserName varchar(50) COLLATE "C" NOT NULL,
  OwnerID integer NOT NULL,
  RoleID integer NOT NULL,
  Major integer NOT NULL,
  Minor integer NOT NULL,
  Revision integer NOT NULL,
  SettingKey varchar(200) COLLATE "C" NOT NULL,
  SettingValue text COLLATE "C",
  Updated timestamp,
  PRIMARY KEY (UserName, OwnerID, RoleID, Major, Minor, Revision, SettingKey));

-- Server-side filter state of the report views, by user and owner code.
CREATE TABLE FilterDates (
  UserName varchar(50) COLLATE "C" NOT NULL,
  OwnerID integer NOT NULL,
  Kind integer NOT NULL,                        -- 1 deal date, 2 value date
  DateFrom date,
  DateTo date,
  PRIMARY KEY (UserName, OwnerID, Kind));
CREATE TABLE FilterLists (
  UserName varchar(50) COLLATE "C" NOT NULL,
  OwnerID integer NOT NULL,
  ListKind varchar(20) COLLATE "C" NOT NULL,           -- DealType, Currency, Pair, Bank, TCID, Attribute, Desk, Category
  Seq integer NOT NULL,
  ItemID varchar(100) COLLATE "C",
  ItemName varchar(100) COLLATE "C",
  PRIMARY KEY (UserName, OwnerID, ListKind, Seq));
CREATE TABLE FilterDealers (
  UserName varchar(50) COLLATE "C" NOT NULL,
  OwnerID integer NOT NULL,
  StaffID varchar(10) COLLATE "C",
  ShortName varchar(30) COLLATE "C",
  Seq bigint GENERATED BY DEFAULT AS IDENTITY);    -- the order of entry
CREATE INDEX ix_FilterDealers ON FilterDealers (UserName, OwnerID);
CREATE TABLE FilterNostro (
  UserName varchar(50) COLLATE "C" NOT NULL,
  OwnerID integer NOT NULL,
  NOSTRO integer,
  Seq bigint GENERATED BY DEFAULT AS IDENTITY);
CREATE INDEX ix_FilterNostro ON FilterNostro (UserName, OwnerID);
CREATE TABLE FilterConditions (
  UserName varchar(50) COLLATE "C" NOT NULL,
  OwnerID integer NOT NULL,
  Kind integer NOT NULL,                        -- 1 dealer, 5 client, 7 netting condition
  ConditionText text COLLATE "C" NOT NULL,
  ConditionTree jsonb,                      -- the text parsed: what the procedures apply
  PRIMARY KEY (UserName, OwnerID, Kind));

-- Holiday calendars per currency and year.
CREATE TABLE HolidayTypes (TID1 integer PRIMARY KEY, Description1 varchar(50) COLLATE "C" NOT NULL);
CREATE TABLE Calendars (
  ID1 integer NOT NULL REFERENCES Currencies(CcyID),
  Year1 integer NOT NULL,
  PRIMARY KEY (ID1, Year1));
CREATE TABLE Holidays (
  ID2 integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  Name1 varchar(100) COLLATE "C" NOT NULL UNIQUE,
  D1 date,
  TID1 integer NOT NULL REFERENCES HolidayTypes(TID1),
  Comment varchar(200) COLLATE "C",
  MD integer,
  MY integer,
  WD integer,
  Del integer);                                 -- NULL live, 2 removed
CREATE TABLE CalendarDays (
  ID1 integer NOT NULL,
  Year1 integer NOT NULL,
  Day1 integer NOT NULL,
  ODate date NOT NULL,
  TID1 integer NOT NULL REFERENCES HolidayTypes(TID1),
  ID2 integer,
  Comment varchar(200) COLLATE "C",
  Comment2 varchar(200) COLLATE "C",
  PRIMARY KEY (ID1, Year1, Day1),
  FOREIGN KEY (ID1, Year1) REFERENCES Calendars(ID1, Year1));
CREATE TABLE CalendarSettings (FirstDay integer NOT NULL);

CREATE TABLE Tickets (
  DealID integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  TCID varchar(10) COLLATE "C" NOT NULL,
  TicketNum integer NOT NULL,
  Status smallint NOT NULL,
  DealTime timestamp NOT NULL,
  ConfTime timestamp NOT NULL,
  TradeDate date NOT NULL,
  PureDealType smallint NOT NULL,
  DealType smallint NOT NULL,
  PairCcy integer,
  Ccy1 varchar(3) COLLATE "C" NOT NULL,
  Ccy2 varchar(3) COLLATE "C",
  Ccy1ID integer NOT NULL,
  Ccy2ID integer,
  Volume1 numeric(19,4),
  VolumeP1C2 numeric(19,4),
  VolumeP2C1 numeric(19,4),
  VolumeP2C2 numeric(19,4),
  ValDateP1C1 date,
  ValDateP1C2 date,
  ValDateP2C1 date,
  ValDateP2C2 date,
  ExchRate1 double precision,
  ExchRate2 double precision,
  SwapRate double precision,
  OutrPremRate double precision,
  DepoRate double precision,
  YearLength integer,
  Period1 integer,
  Period2 integer,
  FRASetDate date,
  FRAFixDate date,
  FRAMatDate date,
  IMM boolean,
  SwiftDate date,
  DealerID varchar(10) COLLATE "C" NOT NULL,
  DealerName varchar(100) COLLATE "C",
  ConfID varchar(10) COLLATE "C",
  ConfName varchar(30) COLLATE "C",
  CounterPartyID integer,
  Bank1ID varchar(20) COLLATE "C",
  Bank1Name varchar(100) COLLATE "C",
  ClDeal integer NOT NULL DEFAULT 1,
  NETTING integer NOT NULL DEFAULT 0,
  Flag_Nal integer NOT NULL DEFAULT 0,
  LoroNostro integer NOT NULL DEFAULT 0,
  DeskID integer,
  CategoryID integer,
  BrokerID integer,
  BrokerName varchar(50) COLLATE "C",
  Commission numeric(19,4),
  CommissionCcy varchar(3) COLLATE "C",
  Conversation text COLLATE "C"
);

CREATE INDEX ix_Tickets_Pair ON Tickets (PairCcy);

CREATE INDEX ix_Tickets_ValDate ON Tickets (ValDateP1C1);

CREATE INDEX ix_Tickets_DealTime ON Tickets (DealTime);

CREATE INDEX ix_Tickets_Ticket ON Tickets (TCID, TicketNum);

CREATE INDEX ix_Tickets_Dealer ON Tickets (DealerID);

CREATE TABLE Archive (
  DealID integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  TCID varchar(10) COLLATE "C" NOT NULL,
  TicketNum integer NOT NULL,
  Status smallint NOT NULL,
  DealTime timestamp NOT NULL,
  ConfTime timestamp NOT NULL,
  TradeDate date NOT NULL,
  PureDealType smallint NOT NULL,
  DealType smallint NOT NULL,
  PairCcy integer,
  Ccy1 varchar(3) COLLATE "C" NOT NULL,
  Ccy2 varchar(3) COLLATE "C",
  Ccy1ID integer NOT NULL,
  Ccy2ID integer,
  Volume1 numeric(19,4),
  VolumeP1C2 numeric(19,4),
  VolumeP2C1 numeric(19,4),
  VolumeP2C2 numeric(19,4),
  ValDateP1C1 date,
  ValDateP1C2 date,
  ValDateP2C1 date,
  ValDateP2C2 date,
  ExchRate1 double precision,
  ExchRate2 double precision,
  SwapRate double precision,
  OutrPremRate double precision,
  DepoRate double precision,
  YearLength integer,
  Period1 integer,
  Period2 integer,
  FRASetDate date,
  FRAFixDate date,
  FRAMatDate date,
  IMM boolean,
  SwiftDate date,
  DealerID varchar(10) COLLATE "C" NOT NULL,
  DealerName varchar(100) COLLATE "C",
  ConfID varchar(10) COLLATE "C",
  ConfName varchar(30) COLLATE "C",
  CounterPartyID integer,
  Bank1ID varchar(20) COLLATE "C",
  Bank1Name varchar(100) COLLATE "C",
  ClDeal integer NOT NULL DEFAULT 1,
  NETTING integer NOT NULL DEFAULT 0,
  Flag_Nal integer NOT NULL DEFAULT 0,
  LoroNostro integer NOT NULL DEFAULT 0,
  DeskID integer,
  CategoryID integer,
  BrokerID integer,
  BrokerName varchar(50) COLLATE "C",
  Commission numeric(19,4),
  CommissionCcy varchar(3) COLLATE "C",
  Conversation text COLLATE "C"
);

CREATE INDEX ix_Archive_Pair ON Archive (PairCcy);

CREATE INDEX ix_Archive_ValDate ON Archive (ValDateP1C1);

CREATE INDEX ix_Archive_DealTime ON Archive (DealTime);

CREATE INDEX ix_Archive_Ticket ON Archive (TCID, TicketNum);

CREATE INDEX ix_Archive_Dealer ON Archive (DealerID);


CREATE VIEW TradersTable AS
  SELECT StaffID, ShortName, FullName, UserName, RoleID, DeskID FROM Staff WHERE IsTrader;

-- Single-currency legs of the live deals: one row per currency amount and value date.
CREATE VIEW SingleOVP AS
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

-- Row-level security: each role sees and changes only its own filter state and
-- settings, whatever user name a client sends.
ALTER TABLE UsersSettings ENABLE ROW LEVEL SECURITY;
ALTER TABLE FilterDates ENABLE ROW LEVEL SECURITY;
ALTER TABLE FilterLists ENABLE ROW LEVEL SECURITY;
ALTER TABLE FilterDealers ENABLE ROW LEVEL SECURITY;
ALTER TABLE FilterNostro ENABLE ROW LEVEL SECURITY;
ALTER TABLE FilterConditions ENABLE ROW LEVEL SECURITY;
CREATE POLICY own_rows ON UsersSettings USING (UserName = current_user) WITH CHECK (UserName = current_user);
CREATE POLICY own_rows ON FilterDates USING (UserName = current_user) WITH CHECK (UserName = current_user);
CREATE POLICY own_rows ON FilterLists USING (UserName = current_user) WITH CHECK (UserName = current_user);
CREATE POLICY own_rows ON FilterDealers USING (UserName = current_user) WITH CHECK (UserName = current_user);
CREATE POLICY own_rows ON FilterNostro USING (UserName = current_user) WITH CHECK (UserName = current_user);
CREATE POLICY own_rows ON FilterConditions USING (UserName = current_user) WITH CHECK (UserName = current_user);

GRANT SELECT ON ALL TABLES IN SCHEMA public TO korvane_dealer;
GRANT SELECT, INSERT, UPDATE, DELETE ON UsersSettings, FilterDates, FilterLists, FilterDealers, FilterNostro,
  FilterConditions TO korvane_dealer;
GRANT INSERT, UPDATE, DELETE ON Calendars, CalendarDays, Holidays, CalendarSettings TO korvane_dealer;
GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO korvane_dealer;
GRANT SELECT, INSERT, UPDATE, DELETE ON Tickets, Archive, DealAttributes, Roles, Desks, Currencies, CurrencyPairs,
  Staff, CounterpartyTypes, Counterparties, Brokers, Attributes, Categories, LocalTCIDs, CustomEditValues,
  HolidayTypes TO korvane_feed;
GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO korvane_feed;
