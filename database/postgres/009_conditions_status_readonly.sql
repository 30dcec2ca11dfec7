-- Korvane deal database on PostgreSQL, schema version 9: stored conditions typed
-- against the deal columns and bounded in size, deleted and faulty deals left out of
-- every figure, and read-only sessions that cannot be made writable from inside.

-- ---------------------------------------------------------------- conditions
--
-- A stored condition is applied by the rules the client checks before it stores one
-- (database/condition.cpp), with the same refusals: at most 2000 values and AND / OR
-- nested at most 20 deep, a known deal column, NULL only with = and <>, LIKE only on
-- text, and literals of the column's kind (text columns 'text', number columns
-- numbers, date and date-time columns dates, flag columns True and False). Values go
-- in as quoted literals cast to their kind; columns come from the deal table.

-- The kind of a literal ("t" of the tree), in the words of the refusals.
CREATE OR REPLACE FUNCTION kv_literal_kind(t text) RETURNS text LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE t WHEN 's' THEN 'a text' WHEN 'd' THEN 'a date' WHEN 'b' THEN 'True or False' ELSE 'a number' END
$$;

CREATE OR REPLACE FUNCTION kv_condition_sql(tree jsonb, alias text, depth integer) RETURNS text
LANGUAGE plpgsql STABLE AS $$
DECLARE
  kind text := tree->>'k';
  parts text[] := '{}';
  child jsonb;
  f text := tree->>'f';
  shown text;
  col text;
  cat "char";
  typ name;
  colkind text;
  op text := tree->>'op';
  v jsonb;
  t text;
  x text;
  n integer;
  lits text[] := '{}';
  lit text;
BEGIN
  IF jsonb_typeof(tree) IS DISTINCT FROM 'object' THEN
    RAISE EXCEPTION 'The condition is refused: it is not a condition tree.';
  END IF;
  IF kind IN ('and', 'or') THEN
    IF depth >= 20 THEN RAISE EXCEPTION 'The condition is refused: AND and OR are nested more than 20 levels deep.'; END IF;
    IF jsonb_typeof(tree->'c') IS DISTINCT FROM 'array' THEN
      RAISE EXCEPTION 'The condition is refused: it is not a condition tree.';
    END IF;
    FOR child IN SELECT value FROM jsonb_array_elements(tree->'c') LOOP
      parts := parts || kv_condition_sql(child, alias, depth + 1);
    END LOOP;
    IF cardinality(parts) = 0 THEN RAISE EXCEPTION 'The condition is refused: an empty %.', upper(kind); END IF;
    RETURN '(' || array_to_string(parts, CASE kind WHEN 'and' THEN ' AND ' ELSE ' OR ' END) || ')';
  END IF;
  IF kind IS DISTINCT FROM 'cmp' OR f IS NULL OR jsonb_typeof(tree->'v') IS DISTINCT FROM 'array' THEN
    RAISE EXCEPTION 'The condition is refused: it is not a condition tree.';
  END IF;
  shown := CASE WHEN length(f) > 40 THEN left(f, 40) || '...' ELSE f END;
  SELECT a.attname, ty.typcategory, ty.typname INTO col, cat, typ
    FROM pg_attribute a JOIN pg_type ty ON ty.oid = a.atttypid
   WHERE a.attrelid = 'tickets'::regclass AND a.attnum > 0 AND NOT a.attisdropped
     AND a.attname <> 'conversation' AND a.attname = lower(btrim(f));
  IF col IS NULL THEN
    RAISE EXCEPTION 'The condition is refused: "%" is not a column that a condition may use.', shown;
  END IF;
  colkind := CASE WHEN cat = 'S' THEN 'text' WHEN cat = 'N' THEN 'number' WHEN cat = 'B' THEN 'flag'
                  WHEN cat = 'D' THEN 'date' END;
  IF colkind IS NULL THEN RAISE EXCEPTION 'The condition is refused: "%" is not a column that a condition may use.', shown; END IF;
  col := CASE WHEN coalesce(alias, '') = '' THEN quote_ident(col) ELSE quote_ident(alias) || '.' || quote_ident(col) END;
  n := jsonb_array_length(tree->'v');
  IF EXISTS (SELECT 1 FROM jsonb_array_elements(tree->'v') e WHERE e.value->>'t' = 'null')
     AND NOT (op IN ('=', '<>') AND n = 1) THEN
    RAISE EXCEPTION 'The condition is refused: NULL can only be compared with = or <> (column %).', shown;
  END IF;
  IF op = 'in' AND n = 0 THEN RAISE EXCEPTION 'The condition is refused: IN needs at least one value (column %).', shown; END IF;
  IF op IS DISTINCT FROM 'in' AND n <> 1 THEN
    RAISE EXCEPTION 'The condition is refused: the comparison on % needs one value.', shown;
  END IF;
  IF op = 'like' AND colkind <> 'text' THEN
    RAISE EXCEPTION 'The condition is refused: LIKE compares text, and % does not hold text.', shown;
  END IF;
  FOR v IN SELECT value FROM jsonb_array_elements(tree->'v') LOOP
    t := v->>'t';
    x := v->>'v';
    IF t = 'null' THEN
      lits := lits || 'NULL'::text;
      CONTINUE;
    END IF;
    IF x IS NULL OR t IS NULL OR t NOT IN ('s', 'n', 'd', 'b') THEN
      RAISE EXCEPTION 'The condition is refused: it is not a condition tree.';
    END IF;
    IF colkind = 'text' THEN
      IF t <> 's' THEN
        RAISE EXCEPTION 'The condition is refused: % holds text: compare it with a value in quotes, not with %.', shown, kv_literal_kind(t);
      END IF;
      lit := quote_literal(x);
    ELSIF colkind = 'number' THEN
      IF t <> 'n' THEN
        RAISE EXCEPTION 'The condition is refused: % holds numbers: compare it with a number, not with %.', shown, kv_literal_kind(t);
      END IF;
      -- Whole numbers compare as integers, the others as doubles, as on the embedded database.
      IF x ~ '^[-+]?[0-9]{1,18}$' THEN lit := quote_literal(x) || '::bigint';
      ELSIF x ~ '^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$' THEN lit := quote_literal(x) || '::float8';
      ELSE RAISE EXCEPTION 'The condition is refused: it is not a condition tree.';
      END IF;
    ELSIF colkind = 'date' THEN
      IF t <> 'd' THEN
        RAISE EXCEPTION 'The condition is refused: % holds dates: compare it with a date written #yyyy-mm-dd#, not with %.', shown, kv_literal_kind(t);
      END IF;
      IF x ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}$' THEN lit := quote_literal(x) || '::date';
      ELSIF x ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$' THEN lit := quote_literal(x) || '::timestamp';
      ELSE RAISE EXCEPTION 'The condition is refused: it is not a condition tree.';
      END IF;
    ELSE
      IF t <> 'b' THEN
        RAISE EXCEPTION 'The condition is refused: % holds True or False: compare it with True or False, not with %.', shown, kv_literal_kind(t);
      END IF;
      IF x NOT IN ('0', '1') THEN RAISE EXCEPTION 'The condition is refused: it is not a condition tree.'; END IF;
      lit := CASE x WHEN '1' THEN 'true' ELSE 'false' END;
    END IF;
    lits := lits || lit;
  END LOOP;
  IF op = 'in' THEN RETURN col || ' IN (' || array_to_string(lits, ', ') || ')'; END IF;
  lit := lits[1];
  IF lit = 'NULL' THEN
    RETURN col || CASE op WHEN '=' THEN ' IS NULL' ELSE ' IS NOT NULL' END;
  END IF;
  IF op = 'like' THEN RETURN col || ' ILIKE ' || lit || ' ESCAPE ''\'''; END IF;
  IF op IS NULL OR op NOT IN ('=', '<>', '<', '>', '<=', '>=') THEN
    RAISE EXCEPTION 'The condition is refused: unsupported operator.';
  END IF;
  RETURN col || ' ' || op || ' ' || lit;
END $$;

CREATE OR REPLACE FUNCTION kv_condition_sql(tree jsonb, alias text) RETURNS text
LANGUAGE plpgsql STABLE AS $$
BEGIN
  -- Bounded before anything is built: a tree stored past the client's checks cannot
  -- make the server build and plan a query of any size.
  IF (SELECT count(*) FROM jsonb_path_query(tree, 'strict $.** ? (@.k == "cmp").v[*]', '{}', true)) > 2000 THEN
    RAISE EXCEPTION 'The condition is refused: it compares with more than 2000 separate values.';
  END IF;
  RETURN kv_condition_sql(tree, alias, 0);
END $$;

-- ---------------------------------------------------------------- deal status
--
-- Deleted (-1) and faulty (-2) deals count in no position, flow, margin or profit
-- figure: the stored filters of every report procedure leave them out, and so does
-- the broker position, which reads only its own filters.
CREATE OR REPLACE FUNCTION kv_counted_deals() RETURNS text LANGUAGE sql IMMUTABLE AS $$
  SELECT 't.status NOT IN (-1, -2)'
$$;

CREATE OR REPLACE FUNCTION kv_deal_filter(usr text, owner integer, currency_on_deal boolean, deal_dates boolean)
RETURNS text LANGUAGE plpgsql STABLE AS $$
DECLARE
  w text[] := ARRAY[kv_counted_deals()];
  ids text[];
  a text;
  b text;
BEGIN
  IF deal_dates THEN w := w || kv_date_range(usr, owner, 1, 't.dealtime', true); END IF;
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
  RETURN array_to_string(w, ' AND ');
END $$;

-- Broker commissions (as in schema version 7), of the deals that count.
CREATE OR REPLACE FUNCTION "cnt_BrokerPosition"("@UserName" varchar, OUT "@RETURN_VALUE" integer,
  OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE
  c1 refcursor;
  brokers text[];
  parts text[];
  w text;
BEGIN
  SELECT coalesce(array_agg(StaffID ORDER BY Seq), '{}') INTO brokers FROM FilterDealers
   WHERE UserName = "@UserName" AND OwnerID = 15;
  parts := array_remove(ARRAY[kv_counted_deals(), kv_date_range("@UserName", 15, 1, 't.dealtime', true),
                              kv_in_list('t.brokerid', brokers, true)], NULL);
  w := CASE WHEN cardinality(parts) = 0 THEN 'TRUE' ELSE array_to_string(parts, ' AND ') END;
  OPEN c1 FOR EXECUTE format(
    'SELECT b.brid AS "BrID", b.ttdate AS "TTDate", b.ccy AS "Ccy", b.dealsvolume AS "DealsVolume",'
    ' coalesce(f.dailyfee, 0)::float8 AS "DailyVolume", (b.dealsvolume + coalesce(f.dailyfee, 0))::float8 AS "SumVolume",'
    ' ((b.dealsvolume + coalesce(f.dailyfee, 0)) / nullif(r.perusd, 0))::float8 AS "USDSum",'
    ' coalesce(r.perusd, 0)::float8 AS "RecRate" FROM ('
    ' SELECT t.brokerid AS brid, t.tradedate AS ttdate, c.ccyid AS ccy, sum(t.commission)::float8 AS dealsvolume'
    '  FROM tickets t JOIN currencies c ON c.ccy = t.commissionccy'
    '  WHERE %s AND t.brokerid IS NOT NULL AND t.commission IS NOT NULL'
    '  GROUP BY t.brokerid, t.tradedate, c.ccyid) b'
    ' LEFT JOIN brokertariffs f ON f.brid = b.brid AND f.ccyid = b.ccy'
    ' LEFT JOIN currencyrates r ON r.ccyid = b.ccy ORDER BY b.brid, b.ttdate, b.ccy', w);
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

-- ---------------------------------------------------------------- read-only sessions
--
-- A read-only connection logs on with default_transaction_read_only, which the
-- session itself could lift (BEGIN READ WRITE, SET). So it also registers here
-- (kv_read_only_session, called by the client right after log-on); every table
-- refuses writes from a registered session, whatever its transaction mode or role.
-- The registry is written only by the schema owner's function: a session can add
-- itself, never remove itself. A session is known by its process id and start
-- time, so a later session that gets the same process id is not taken for it.
CREATE TABLE kv_ReadOnlySessions (
  Pid integer NOT NULL,
  Started timestamptz,                          -- NULL: any session of this process id
  Registered timestamptz NOT NULL DEFAULT now());
GRANT SELECT ON kv_ReadOnlySessions TO PUBLIC;

CREATE OR REPLACE FUNCTION kv_mark_read_only(started timestamptz) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = public, pg_temp AS $$
  DELETE FROM kv_ReadOnlySessions WHERE Pid NOT IN (SELECT pid FROM pg_stat_activity WHERE pid IS NOT NULL);
  INSERT INTO kv_ReadOnlySessions (Pid, Started) VALUES (pg_backend_pid(), started);
$$;
REVOKE ALL ON FUNCTION kv_mark_read_only(timestamptz) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION kv_mark_read_only(timestamptz) TO PUBLIC;

-- Registers the calling session. Its start time is read here, as the logged-on role,
-- which sees its own session's row in full.
CREATE OR REPLACE FUNCTION kv_read_only_session() RETURNS void
LANGUAGE sql SET search_path = public, pg_temp AS $$
  SELECT kv_mark_read_only((SELECT backend_start FROM pg_stat_activity WHERE pid = pg_backend_pid()));
$$;

-- Refuses a write of a registered session. A session that cannot see its own start
-- time (it took on another role) is taken for the registered one.
CREATE OR REPLACE FUNCTION kv_refuse_read_only() RETURNS trigger
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
DECLARE
  mine timestamptz;
BEGIN
  IF EXISTS (SELECT 1 FROM kv_ReadOnlySessions WHERE Pid = pg_backend_pid()) THEN
    SELECT backend_start INTO mine FROM pg_stat_activity WHERE pid = pg_backend_pid();
    IF mine IS NULL OR EXISTS (SELECT 1 FROM kv_ReadOnlySessions
                                WHERE Pid = pg_backend_pid() AND (Started IS NULL OR Started = mine)) THEN
      RAISE EXCEPTION 'The connection is read-only: % cannot be changed through it.', TG_TABLE_NAME
        USING ERRCODE = '25006';
    END IF;
  END IF;
  RETURN NULL;
END $$;

DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT c.relname FROM pg_class c JOIN pg_namespace s ON s.oid = c.relnamespace
            WHERE s.nspname = current_schema() AND c.relkind IN ('r', 'p') AND c.relname <> 'kv_readonlysessions' LOOP
    EXECUTE format('CREATE TRIGGER kv_read_only BEFORE INSERT OR UPDATE OR DELETE OR TRUNCATE ON %I '
                   'FOR EACH STATEMENT EXECUTE FUNCTION kv_refuse_read_only()', r.relname);
  END LOOP;
END $$;

-- ---------------------------------------------------------------- statement time-out
--
-- Every session of this database has a statement time-out: a command's own time-out
-- where it sets one (the views' procedures run with 1200 seconds), else this default.
DO $$
BEGIN
  EXECUTE format('ALTER DATABASE %I SET statement_timeout = %L', current_database(), '20min');
END $$;
