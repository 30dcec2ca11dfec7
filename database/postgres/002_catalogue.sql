-- Korvane deal database on PostgreSQL, schema version 2: the procedure catalogue.
--
-- Every procedure of the suite is a function of the same name (quoted, so its
-- spelling is kept) whose parameters carry the procedure's names with their "@",
-- types and defaults. Two output parameters end every list: "@RETURN_VALUE" (the
-- procedure's return value) and "@RESULTS" (one cursor per result set, in order).
-- The client calls the function in a transaction, reads the outputs and fetches
-- every cursor before the commit.
--
-- Report procedures read the filter state that the views stored by user and owner
-- code. They build their statements from it with every value quoted as a literal
-- (quote_literal) and every column taken from a fixed list, never from the text a
-- client sent.

-- The user the connection logged on as.
CREATE OR REPLACE FUNCTION kv_user() RETURNS text LANGUAGE sql STABLE AS $$ SELECT current_user::text $$;

-- "expr IN (...)" over the ids of a list; numeric lists keep only whole numbers
-- (a list that holds none matches nothing). NULL for an empty list.
CREATE OR REPLACE FUNCTION kv_in_list(expr text, ids text[], numeric_ids boolean) RETURNS text
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  lits text[] := '{}';
  id text;
BEGIN
  IF ids IS NULL OR cardinality(ids) = 0 THEN RETURN NULL; END IF;
  FOREACH id IN ARRAY ids LOOP
    IF numeric_ids THEN
      IF btrim(id) ~ '^[-+]?[0-9]{1,18}$' THEN lits := lits || btrim(id)::bigint::text; END IF;
    ELSE
      lits := lits || quote_literal(id);
    END IF;
  END LOOP;
  IF cardinality(lits) = 0 THEN RETURN 'FALSE'; END IF;
  RETURN expr || ' IN (' || array_to_string(lits, ', ') || ')';
END $$;

-- The ids of a stored list of a user and owner, in the order stored.
CREATE OR REPLACE FUNCTION kv_filter_list(usr text, owner integer, kind text) RETURNS text[]
LANGUAGE sql STABLE AS $$
  SELECT coalesce(array_agg(ItemID ORDER BY Seq), '{}') FROM FilterLists
   WHERE UserName = usr AND OwnerID = owner AND ListKind = kind
$$;

-- A stored condition (its parsed tree) as SQL over the deal columns of `alias`.
-- The tree is checked here as well: columns come from the deal table, operators
-- from a fixed list, values go in as quoted literals.
CREATE OR REPLACE FUNCTION kv_condition_sql(tree jsonb, alias text) RETURNS text
LANGUAGE plpgsql STABLE AS $$
DECLARE
  kind text := tree->>'k';
  parts text[] := '{}';
  child jsonb;
  col text;
  op text := tree->>'op';
  v jsonb;
  lits text[] := '{}';
  lit text;
BEGIN
  IF kind IN ('and', 'or') THEN
    FOR child IN SELECT value FROM jsonb_array_elements(tree->'c') LOOP
      parts := parts || kv_condition_sql(child, alias);
    END LOOP;
    IF cardinality(parts) = 0 THEN RAISE EXCEPTION 'The condition is refused: an empty %.', upper(kind); END IF;
    RETURN '(' || array_to_string(parts, CASE kind WHEN 'and' THEN ' AND ' ELSE ' OR ' END) || ')';
  END IF;
  IF kind IS DISTINCT FROM 'cmp' THEN RAISE EXCEPTION 'The condition is refused: it is not a condition tree.'; END IF;
  SELECT a.attname INTO col FROM pg_attribute a
   WHERE a.attrelid = 'tickets'::regclass AND a.attnum > 0 AND NOT a.attisdropped
     AND a.attname <> 'conversation' AND a.attname = lower(tree->>'f');
  IF col IS NULL THEN
    RAISE EXCEPTION 'The condition is refused: "%" is not a column that a condition may use.', left(tree->>'f', 40);
  END IF;
  col := CASE WHEN coalesce(alias, '') = '' THEN quote_ident(col) ELSE quote_ident(alias) || '.' || quote_ident(col) END;
  FOR v IN SELECT value FROM jsonb_array_elements(tree->'v') LOOP
    lits := lits || CASE WHEN v->>'t' = 'null' THEN 'NULL' ELSE quote_literal(v->>'v') END;
  END LOOP;
  IF op = 'in' THEN
    IF cardinality(lits) = 0 OR 'NULL' = ANY (lits) THEN
      RAISE EXCEPTION 'The condition is refused: IN needs values (column %).', tree->>'f';
    END IF;
    RETURN col || ' IN (' || array_to_string(lits, ', ') || ')';
  END IF;
  IF cardinality(lits) <> 1 THEN RAISE EXCEPTION 'The condition is refused: the comparison on % needs one value.', tree->>'f'; END IF;
  lit := lits[1];
  IF lit = 'NULL' THEN
    IF op = '=' THEN RETURN col || ' IS NULL'; END IF;
    IF op = '<>' THEN RETURN col || ' IS NOT NULL'; END IF;
    RAISE EXCEPTION 'The condition is refused: NULL can only be compared with = or <> (column %).', tree->>'f';
  END IF;
  IF op = 'like' THEN RETURN col || '::text ILIKE ' || lit || ' ESCAPE ''\'''; END IF;
  IF op NOT IN ('=', '<>', '<', '>', '<=', '>=') THEN RAISE EXCEPTION 'The condition is refused: unsupported operator.'; END IF;
  RETURN col || ' ' || op || ' ' || lit;
END $$;

-- The stored condition of a kind as SQL, or NULL.
CREATE OR REPLACE FUNCTION kv_condition(usr text, owner integer, cond_kind integer, alias text) RETURNS text
LANGUAGE plpgsql STABLE AS $$
DECLARE
  tree jsonb;
  txt text;
BEGIN
  SELECT ConditionTree, ConditionText INTO tree, txt FROM FilterConditions
   WHERE UserName = usr AND OwnerID = owner AND Kind = cond_kind;
  IF txt IS NULL OR btrim(txt) = '' THEN RETURN NULL; END IF;
  IF tree IS NULL THEN RAISE EXCEPTION 'The stored condition "%" has no parsed form; store it again.', left(txt, 40); END IF;
  RETURN kv_condition_sql(tree, alias);
END $$;

-- A date range on expr: from <= expr and expr <= to (expr < the day after `to` for
-- date-times). NULL when the range is not stored.
CREATE OR REPLACE FUNCTION kv_date_range(usr text, owner integer, date_kind integer, expr text, date_time boolean)
RETURNS text LANGUAGE plpgsql STABLE AS $$
DECLARE
  f date;
  t date;
  parts text[] := '{}';
BEGIN
  SELECT DateFrom, DateTo INTO f, t FROM FilterDates WHERE UserName = usr AND OwnerID = owner AND Kind = date_kind;
  IF f IS NOT NULL THEN parts := parts || (expr || ' >= ' || quote_literal(f::text)); END IF;
  IF t IS NOT NULL THEN
    IF date_time THEN parts := parts || (expr || ' < ' || quote_literal((t + 1)::text));
    ELSE parts := parts || (expr || ' <= ' || quote_literal(t::text)); END IF;
  END IF;
  IF cardinality(parts) = 0 THEN RETURN NULL; END IF;
  RETURN array_to_string(parts, ' AND ');
END $$;

-- The stored filters of a user and owner that select deals (alias t), joined
-- with AND; the value-date range is left to the caller.
CREATE OR REPLACE FUNCTION kv_deal_filter(usr text, owner integer, currency_on_deal boolean) RETURNS text
LANGUAGE plpgsql STABLE AS $$
DECLARE
  w text[] := '{}';
  ids text[];
  a text;
  b text;
BEGIN
  w := w || kv_date_range(usr, owner, 1, 't.dealtime', true);
  SELECT coalesce(array_agg(StaffID ORDER BY Seq), '{}') INTO ids FROM FilterDealers WHERE UserName = usr AND OwnerID = owner;
  w := w || kv_in_list('t.dealerid', ids, false);
  w := w || kv_in_list('t.tcid', kv_filter_list(usr, owner, 'TCID'), false);
  a := kv_in_list('a.attributeid', kv_filter_list(usr, owner, 'Attribute'), true);
  IF a IS NOT NULL THEN
    w := w || ('EXISTS (SELECT 1 FROM dealattributes a WHERE a.ticketnum = t.ticketnum AND ' || a || ')');
  END IF;
  w := w || kv_in_list('t.puredealtype', kv_filter_list(usr, owner, 'DealType'), true);
  ids := kv_filter_list(usr, owner, 'Bank');
  IF cardinality(ids) > 0 THEN
    -- A counterparty is named by its bank code or by its number.
    w := w || ('(' || kv_in_list('t.bank1id', ids, false) || ' OR ' || kv_in_list('t.counterpartyid::text', ids, false) || ')');
  END IF;
  w := w || kv_in_list('t.categoryid', kv_filter_list(usr, owner, 'Category'), true);
  w := w || kv_in_list('t.deskid', kv_filter_list(usr, owner, 'Desk'), true);
  w := w || kv_in_list('t.pairccy', kv_filter_list(usr, owner, 'Pair'), true);
  IF currency_on_deal THEN
    ids := kv_filter_list(usr, owner, 'Currency');
    a := kv_in_list('t.ccy1id', ids, true);
    b := kv_in_list('t.ccy2id', ids, true);
    IF a IS NOT NULL THEN w := w || ('(' || a || ' OR ' || b || ')'); END IF;
  END IF;
  a := kv_condition(usr, owner, 5, 't');
  IF a IS NOT NULL THEN w := w || ('(' || a || ')'); END IF;
  w := array_remove(w, NULL);
  IF cardinality(w) = 0 THEN RETURN '1 = 1'; END IF;
  RETURN array_to_string(w, ' AND ');
END $$;

-- ------------------------------------------------------------------ procedures

-- Stored interface settings of the calling user: @Action 3 lists them, 2 deletes
-- the row set named by owner, role and version.
CREATE OR REPLACE FUNCTION "BW_UsersSettings"("@Action" integer DEFAULT 3, "@OwnerID" integer DEFAULT NULL,
  "@RoleID" integer DEFAULT NULL, "@Major" integer DEFAULT NULL, "@Minor" integer DEFAULT NULL,
  "@Revision" integer DEFAULT NULL, OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE c1 refcursor;
BEGIN
  "@RESULTS" := '{}';
  IF "@Action" = 3 THEN
    OPEN c1 FOR SELECT OwnerID AS "OwnerID", RoleID AS "RoleID", Major AS "Major", Minor AS "Minor",
        Revision AS "Revision", SettingKey AS "SettingKey", SettingValue AS "SettingValue", Updated AS "Updated"
      FROM UsersSettings WHERE UserName = current_user
     ORDER BY OwnerID, RoleID, Major, Minor, Revision, SettingKey;
    "@RESULTS" := array_append("@RESULTS", c1);
  END IF;
  IF "@Action" = 2 THEN
    DELETE FROM UsersSettings
     WHERE UserName = current_user AND OwnerID = "@OwnerID" AND RoleID IS NOT DISTINCT FROM "@RoleID"
       AND Major IS NOT DISTINCT FROM "@Major" AND Minor IS NOT DISTINCT FROM "@Minor"
       AND Revision IS NOT DISTINCT FROM "@Revision";
  END IF;
  "@RETURN_VALUE" := CASE WHEN "@Action" IN (2, 3) THEN 0 ELSE 1 END;
END $$;

-- The dealer list of a view: @isDelete 2 clears the owner's list, 1 adds one entry.
CREATE OR REPLACE FUNCTION "StoreDealerF"("@ownID" integer, "@UserName" varchar, "@isDelete" integer,
  "@StaffID" varchar DEFAULT NULL, "@ShortName" varchar DEFAULT NULL,
  OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
BEGIN
  IF "@isDelete" = 2 THEN DELETE FROM FilterDealers WHERE UserName = "@UserName" AND OwnerID = "@ownID"; END IF;
  IF "@isDelete" = 1 THEN
    INSERT INTO FilterDealers (UserName, OwnerID, StaffID, ShortName) VALUES ("@UserName", "@ownID", "@StaffID", "@ShortName");
  END IF;
  "@RESULTS" := '{}';
  "@RETURN_VALUE" := 0;
END $$;

-- The LORO/NOSTRO list of a view (2 LORO, 1 NOSTRO, 0 none).
CREATE OR REPLACE FUNCTION "StoreNostroF"("@ownID" integer, "@UserName" varchar, "@isDelete" integer,
  "@NOSTRO" integer DEFAULT NULL, OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
BEGIN
  IF "@isDelete" = 2 THEN DELETE FROM FilterNostro WHERE UserName = "@UserName" AND OwnerID = "@ownID"; END IF;
  IF "@isDelete" = 1 THEN
    INSERT INTO FilterNostro (UserName, OwnerID, NOSTRO) VALUES ("@UserName", "@ownID", "@NOSTRO");
  END IF;
  "@RESULTS" := '{}';
  "@RETURN_VALUE" := 0;
END $$;

-- Brokers: 0 (the directory of the analysis views) every broker, the retired ones
-- too, since their deals stay in the reports; any other value the active ones.
CREATE OR REPLACE FUNCTION "GetBrokerInfo"("@ParamMainInfo" smallint DEFAULT 0,
  OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE c1 refcursor;
BEGIN
  OPEN c1 FOR SELECT BrID AS "BrID", ShortName AS "ShortName", FullName AS "FullName", CommissionCcy AS "CommissionCcy"
    FROM Brokers WHERE "@ParamMainInfo" = 0 OR IsActive ORDER BY ShortName, BrID;
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

-- The parent of a currency (a currency without one is its own parent).
CREATE OR REPLACE FUNCTION "GetParentCcy"("@CcyName" varchar, OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE c1 refcursor;
BEGIN
  OPEN c1 FOR SELECT p.Ccy AS "Ccy" FROM Currencies c JOIN Currencies p ON p.CcyID = COALESCE(c.ParentID, c.CcyID)
    WHERE c.Ccy = "@CcyName";
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

-- The child currencies of a parent, without the parent itself.
CREATE OR REPLACE FUNCTION "GetChildrenCcy"("@ParentCcy" varchar, OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE c1 refcursor;
BEGIN
  OPEN c1 FOR SELECT c.Ccy AS "Ccy" FROM Currencies c JOIN Currencies p ON c.ParentID = p.CcyID
    WHERE p.Ccy = "@ParentCcy" AND c.CcyID <> p.CcyID ORDER BY c.Ccy;
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

-- A procedure of one result set from a fixed query.
CREATE OR REPLACE FUNCTION kv_one_result(query text, OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE c1 refcursor;
BEGIN
  OPEN c1 FOR EXECUTE query;
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

CREATE OR REPLACE FUNCTION "GetAllCpID"(OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[]) LANGUAGE sql AS $$
  SELECT * FROM kv_one_result('SELECT CPID AS "CPID", FullBankName AS "FullBankName", BankCode AS "BankCode",
    ShortName AS "ShortName" FROM Counterparties ORDER BY FullBankName, CPID')
$$;

CREATE OR REPLACE FUNCTION "GetTraderFromStaff"(OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[]) LANGUAGE sql AS $$
  SELECT * FROM kv_one_result('SELECT ShortName AS "ShortName", StaffID AS "StaffID" FROM Staff WHERE IsTrader
    ORDER BY ShortName, StaffID')
$$;

CREATE OR REPLACE FUNCTION "GetCustomEditValue"("@CustomID" smallint, OUT "@RETURN_VALUE" integer,
  OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE c1 refcursor;
BEGIN
  OPEN c1 FOR SELECT CustomValue AS "CustomValue" FROM CustomEditValues WHERE CustomID = "@CustomID";
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

-- Directory lists of the analysis control.
CREATE OR REPLACE FUNCTION "GetCurrencyList"(OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[]) LANGUAGE sql AS $$
  SELECT * FROM kv_one_result('SELECT CcyID AS "CcyID", Ccy AS "Ccy", CcyName AS "CcyName", CcyType AS "CcyType",
    ParentID AS "ParentID" FROM Currencies ORDER BY Ccy')
$$;

CREATE OR REPLACE FUNCTION "GetPairList"(OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[]) LANGUAGE sql AS $$
  SELECT * FROM kv_one_result('SELECT PairID AS "PairID", PairName AS "PairName", Ccy1 AS "Ccy1", Ccy2 AS "Ccy2",
    Ccy1ID AS "Ccy1ID", Ccy2ID AS "Ccy2ID" FROM CurrencyPairs ORDER BY PairName')
$$;

CREATE OR REPLACE FUNCTION "GetDealerList"(OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[]) LANGUAGE sql AS $$
  SELECT * FROM kv_one_result('SELECT StaffID AS "StaffID", ShortName AS "ShortName", FullName AS "FullName",
    DeskID AS "DeskID" FROM Staff WHERE IsTrader ORDER BY ShortName, StaffID')
$$;

CREATE OR REPLACE FUNCTION "GetDeskList"(OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[]) LANGUAGE sql AS $$
  SELECT * FROM kv_one_result('SELECT DeskID AS "DeskID", DeskName AS "DeskName" FROM Desks ORDER BY DeskName, DeskID')
$$;

CREATE OR REPLACE FUNCTION "GetLocalTCIDList"(OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[]) LANGUAGE sql AS $$
  SELECT * FROM kv_one_result('SELECT TCID AS "TCID", Description AS "Description" FROM LocalTCIDs ORDER BY TCID')
$$;

CREATE OR REPLACE FUNCTION "GetAttributeList"(OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[]) LANGUAGE sql AS $$
  SELECT * FROM kv_one_result('SELECT AttributeID AS "AttributeID", AttributeName AS "AttributeName" FROM Attributes
    ORDER BY AttributeName, AttributeID')
$$;

CREATE OR REPLACE FUNCTION "GetCategoryList"(OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[]) LANGUAGE sql AS $$
  SELECT * FROM kv_one_result('SELECT CategoryID AS "CategoryID", ParentID AS "ParentID", CategoryKey AS "CategoryKey",
    CategoryName AS "CategoryName" FROM Categories ORDER BY CategoryKey')
$$;

-- Counterparty types with their counterparties (one row per counterparty).
CREATE OR REPLACE FUNCTION "GetBankList"(OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[]) LANGUAGE sql AS $$
  SELECT * FROM kv_one_result('SELECT t.CpTypeID AS "CpTypeID", t.TypeName AS "TypeName", c.CPID AS "CPID",
    c.BankCode AS "BankCode", c.ShortName AS "ShortName"
    FROM CounterpartyTypes t LEFT JOIN Counterparties c ON c.CpTypeID = t.CpTypeID
    ORDER BY t.CpTypeID, c.BankCode NULLS FIRST')
$$;

-- The user dictionary "Staff" with the roles.
CREATE OR REPLACE FUNCTION "GetStaff"(OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[]) LANGUAGE sql AS $$
  SELECT * FROM kv_one_result('SELECT StaffID AS "StaffID", ShortName AS "ShortName", FullName AS "FullName",
    UserName AS "UserName", RoleID AS "RoleID", DeskID AS "DeskID", IsTrader AS "IsTrader" FROM Staff ORDER BY StaffID')
$$;

-- ------------------------------------------------------------------ position views

-- Deals per currency pair (owner 2): near legs of every currency deal and far legs
-- of swaps, a pair's rows together.
CREATE OR REPLACE FUNCTION "cnt_OpenPosition"("@UserName" varchar, "@DateReport" timestamp DEFAULT NULL,
  OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE
  c1 refcursor;
  w text := kv_deal_filter("@UserName", 2, true) || ' AND t.pairccy IS NOT NULL';
  vd text := kv_date_range("@UserName", 2, 2, 't.valdatep1c1', false);
BEGIN
  IF "@DateReport" IS NOT NULL THEN
    w := w || ' AND t.dealtime < ' || quote_literal(("@DateReport"::date + 1)::text);
  END IF;
  IF vd IS NOT NULL THEN w := w || ' AND ' || vd; END IF;
  OPEN c1 FOR EXECUTE format(
    'SELECT pairccy AS "PairCcy", ticketnum AS "TicketNum", confname AS "ConfName", bank1id AS "Bank1ID",'
    ' rate AS "Rate", tcid AS "TCID", dealtime AS "DealTime", status AS "Status", volume AS "Volume",'
    ' volume2 AS "Volume2", valdate AS "ValDate", valdate2 AS "ValDate2" FROM ('
    ' SELECT t.pairccy, t.ticketnum, t.confname, t.bank1id, t.exchrate1 AS rate, t.tcid, t.dealtime, t.status,'
    '  t.volume1 AS volume, t.volumep1c2 AS volume2, t.valdatep1c1 AS valdate, t.valdatep1c2 AS valdate2, 1 AS leg'
    '  FROM tickets t WHERE %1$s'
    ' UNION ALL'
    ' SELECT t.pairccy, t.ticketnum, t.confname, t.bank1id, t.exchrate2, t.tcid, t.dealtime, t.status,'
    '  t.volumep2c1, t.volumep2c2, t.valdatep2c1, t.valdatep2c2, 2 FROM tickets t'
    '  WHERE %1$s AND t.puredealtype = 8 AND t.volumep2c1 IS NOT NULL'
    ') x ORDER BY pairccy, ticketnum, leg', w);
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

-- Deals per currency (owner 7): every cash-flow leg of the selected deals, and with
-- a report date the row that carries the earlier legs into each currency.
CREATE OR REPLACE FUNCTION "cnt_CurrencyPosition"("@UserName" varchar, OUT "@RETURN_VALUE" integer,
  OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE
  c1 refcursor;
  w text := kv_deal_filter("@UserName", 7, false);
  ccys text[] := kv_filter_list("@UserName", 7, 'Currency');
  f date;
  legw text[] := '{}';
  sql text;
BEGIN
  SELECT DateFrom INTO f FROM FilterDates WHERE UserName = "@UserName" AND OwnerID = 7 AND Kind = 2;
  legw := legw || kv_date_range("@UserName", 7, 2, 'vd', false) || kv_in_list('ccy', ccys, true);
  legw := array_remove(legw, NULL);
  sql := format(
    'WITH legs AS ('
    ' SELECT t.ccy1id AS ccy, t.volume1 AS volume, t.valdatep1c1 AS vd, t.dealtime, t.ticketnum, t.dealerid,'
    '  t.bank1id, t.puredealtype, t.tcid, t.status, 1 AS leg FROM tickets t WHERE %1$s AND t.volume1 IS NOT NULL'
    '  AND t.valdatep1c1 IS NOT NULL AND t.puredealtype <> 32'
    ' UNION ALL SELECT t.ccy2id, t.volumep1c2, t.valdatep1c2, t.dealtime, t.ticketnum, t.dealerid, t.bank1id,'
    '  t.puredealtype, t.tcid, t.status, 2 FROM tickets t WHERE %1$s AND t.ccy2id IS NOT NULL'
    '  AND t.volumep1c2 IS NOT NULL AND t.valdatep1c2 IS NOT NULL'
    ' UNION ALL SELECT t.ccy1id, t.volumep2c1, t.valdatep2c1, t.dealtime, t.ticketnum, t.dealerid, t.bank1id,'
    '  t.puredealtype, t.tcid, t.status, 3 FROM tickets t WHERE %1$s AND t.volumep2c1 IS NOT NULL'
    '  AND t.valdatep2c1 IS NOT NULL'
    ' UNION ALL SELECT t.ccy2id, t.volumep2c2, t.valdatep2c2, t.dealtime, t.ticketnum, t.dealerid, t.bank1id,'
    '  t.puredealtype, t.tcid, t.status, 4 FROM tickets t WHERE %1$s AND t.ccy2id IS NOT NULL'
    '  AND t.volumep2c2 IS NOT NULL AND t.valdatep2c2 IS NOT NULL)'
    ' SELECT ccy AS "Ccy", 0 AS "isCom", volume AS "Volume", dealtime AS "DealTime", ticketnum AS "TicketNum",'
    '  dealerid AS "DealerID", bank1id AS "Bank1ID", puredealtype AS "PureDealType", tcid AS "TCID",'
    '  status AS "Status", leg AS "Leg" FROM legs WHERE %2$s', w,
    CASE WHEN cardinality(legw) = 0 THEN '1 = 1' ELSE array_to_string(legw, ' AND ') END);
  IF f IS NOT NULL THEN
    legw := array_remove(ARRAY['vd < ' || quote_literal(f::text), kv_in_list('ccy', ccys, true)], NULL);
    sql := sql || format(' UNION ALL SELECT ccy, 2, sum(volume)::numeric(19,4), NULL, NULL, NULL, NULL, NULL, NULL,'
      ' NULL, 0 FROM legs WHERE %s GROUP BY ccy', array_to_string(legw, ' AND '));
  END IF;
  OPEN c1 FOR EXECUTE sql || ' ORDER BY 1, 2, 5 NULLS FIRST, 11';
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO korvane_dealer;
