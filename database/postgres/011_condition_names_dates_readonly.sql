-- Korvane deal database on PostgreSQL, schema version 11: a stored condition names
-- its columns and writes its dates as the client reads them, and a read-only session
-- can neither advance a sequence nor create a large object.

-- ---------------------------------------------------------------- conditions
--
-- As the client (database/condition.cpp): a column is found by its name without
-- surrounding blanks with only the ASCII letters folded to lower case, whatever the
-- database's locale does with other letters (lower() turns the Kelvin sign into "k"
-- under some locales), and a date literal of a year before 1 is refused in the
-- client's words instead of as a damaged tree.

-- The deal column a condition names (not Conversation) and the kind of its values.
CREATE OR REPLACE FUNCTION kv_condition_column(f text, shown text, OUT col name, OUT colkind text)
LANGUAGE plpgsql STABLE AS $$
DECLARE
  cat "char";
BEGIN
  SELECT a.attname, ty.typcategory INTO col, cat
    FROM pg_attribute a JOIN pg_type ty ON ty.oid = a.atttypid
   WHERE a.attrelid = 'tickets'::regclass AND a.attnum > 0 AND NOT a.attisdropped AND a.attname <> 'conversation'
     AND a.attname = translate(btrim(f, E' \t\n\r\f' || chr(11)), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz');
  colkind := CASE cat WHEN 'S' THEN 'text' WHEN 'N' THEN 'number' WHEN 'B' THEN 'flag' WHEN 'D' THEN 'date' END;
  IF col IS NULL OR colkind IS NULL THEN
    RAISE EXCEPTION 'The condition is refused: "%" is not a column that a condition may use.', shown;
  END IF;
END $$;

-- One literal ({"t": kind, "v": text} of the tree) as SQL for a column of the kind.
CREATE OR REPLACE FUNCTION kv_condition_literal(v jsonb, colkind text, shown text) RETURNS text
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  t text := v->>'t';
  x text := v->>'v';
BEGIN
  IF t = 'null' THEN RETURN 'NULL'; END IF;
  IF x IS NULL OR t IS NULL OR t NOT IN ('s', 'n', 'd', 'b') THEN
    RAISE EXCEPTION 'The condition is refused: it is not a condition tree.';
  END IF;
  CASE colkind
    WHEN 'text' THEN
      IF t <> 's' THEN
        RAISE EXCEPTION 'The condition is refused: % holds text: compare it with a value in quotes, not with %.', shown, kv_literal_kind(t);
      END IF;
      RETURN quote_literal(x);
    WHEN 'number' THEN
      IF t <> 'n' THEN
        RAISE EXCEPTION 'The condition is refused: % holds numbers: compare it with a number, not with %.', shown, kv_literal_kind(t);
      END IF;
      -- Whole numbers compare as integers, the others as doubles, as on the embedded database.
      IF x ~ '^[-+]?[0-9]{1,18}$' THEN RETURN quote_literal(x) || '::bigint'; END IF;
      IF x ~ '^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$' THEN RETURN quote_literal(x) || '::float8'; END IF;
    WHEN 'date' THEN
      IF t <> 'd' THEN
        RAISE EXCEPTION 'The condition is refused: % holds dates: compare it with a date written #yyyy-mm-dd#, not with %.', shown, kv_literal_kind(t);
      END IF;
      IF x ~ '^-[0-9]{4}-[0-9]{2}-[0-9]{2}( [0-9]{2}:[0-9]{2}:[0-9]{2})?$' THEN
        RAISE EXCEPTION 'The condition is refused: % holds dates: compare it with a date of the years 1 to 9999, not with #%#.', shown, x;
      END IF;
      IF x ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}$' THEN RETURN quote_literal(x) || '::date'; END IF;
      IF x ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$' THEN RETURN quote_literal(x) || '::timestamp'; END IF;
    ELSE
      IF t <> 'b' THEN
        RAISE EXCEPTION 'The condition is refused: % holds True or False: compare it with True or False, not with %.', shown, kv_literal_kind(t);
      END IF;
      IF x IN ('0', '1') THEN RETURN CASE x WHEN '1' THEN 'true' ELSE 'false' END; END IF;
  END CASE;
  RAISE EXCEPTION 'The condition is refused: it is not a condition tree.';
END $$;

CREATE OR REPLACE FUNCTION kv_condition_sql(tree jsonb, alias text, depth integer) RETURNS text
LANGUAGE plpgsql STABLE AS $$
DECLARE
  kind text := tree->>'k';
  op text := tree->>'op';
  f text := tree->>'f';
  shown text;
  parts text[] := '{}';
  child jsonb;
  c record;
  col text;
  n integer;
  lits text[] := '{}';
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
  -- The checks in the client's order: the column, NULL, the number of values, LIKE,
  -- then each value in turn.
  shown := CASE WHEN length(f) > 40 THEN left(f, 40) || '...' ELSE f END;
  c := kv_condition_column(f, shown);
  col := CASE WHEN coalesce(alias, '') = '' THEN quote_ident(c.col) ELSE quote_ident(alias) || '.' || quote_ident(c.col) END;
  n := jsonb_array_length(tree->'v');
  IF EXISTS (SELECT 1 FROM jsonb_array_elements(tree->'v') e WHERE e.value->>'t' = 'null')
     AND NOT (op IN ('=', '<>') AND n = 1) THEN
    RAISE EXCEPTION 'The condition is refused: NULL can only be compared with = or <> (column %).', shown;
  END IF;
  IF op = 'in' AND n = 0 THEN RAISE EXCEPTION 'The condition is refused: IN needs at least one value (column %).', shown; END IF;
  IF op IS DISTINCT FROM 'in' AND n <> 1 THEN
    RAISE EXCEPTION 'The condition is refused: the comparison on % needs one value.', shown;
  END IF;
  IF op = 'like' AND c.colkind <> 'text' THEN
    RAISE EXCEPTION 'The condition is refused: LIKE compares text, and % does not hold text.', shown;
  END IF;
  FOR child IN SELECT value FROM jsonb_array_elements(tree->'v') LOOP
    lits := lits || kv_condition_literal(child, c.colkind, shown);
  END LOOP;
  IF op = 'in' THEN RETURN col || ' IN (' || array_to_string(lits, ', ') || ')'; END IF;
  IF lits[1] = 'NULL' THEN
    RETURN col || CASE op WHEN '=' THEN ' IS NULL' ELSE ' IS NOT NULL' END;
  END IF;
  IF op = 'like' THEN RETURN col || ' ILIKE ' || lits[1] || ' ESCAPE ''\'''; END IF;
  IF op IS NULL OR op NOT IN ('=', '<>', '<', '>', '<=', '>=') THEN
    RAISE EXCEPTION 'The condition is refused: unsupported operator.';
  END IF;
  RETURN col || ' ' || op || ' ' || lits[1];
END $$;

-- ---------------------------------------------------------------- read-only sessions
--
-- The statement trigger of version 9 refuses a registered session's table writes, but
-- advancing a sequence and creating a large object write no table. The suite's users
-- need neither: the dealers' tables number their rows by identity columns, which take
-- their next value without a right on the sequence. So the dealer role loses its
-- rights on the sequences (the trading system keeps them), and large objects can be
-- created only by the trading system and the database's owner. Revoking the large
-- object functions from everyone needs a superuser (they belong to the system); an
-- installation by anyone else leaves them and says so.
REVOKE ALL ON ALL SEQUENCES IN SCHEMA public FROM korvane_dealer;

DO $$
DECLARE
  db_owner name := (SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = current_database());
BEGIN
  IF (SELECT rolsuper FROM pg_roles WHERE rolname = current_user) THEN
    REVOKE EXECUTE ON FUNCTION lo_create(oid), lo_creat(integer), lo_from_bytea(oid, bytea) FROM PUBLIC;
    EXECUTE format('GRANT EXECUTE ON FUNCTION lo_create(oid), lo_creat(integer), lo_from_bytea(oid, bytea) TO korvane_feed, %I',
                   db_owner);
  ELSE
    RAISE WARNING 'Large objects stay open to every role: as a superuser, run REVOKE EXECUTE ON FUNCTION lo_create(oid), '
                  'lo_creat(integer), lo_from_bytea(oid, bytea) FROM PUBLIC in this database, and grant them to korvane_feed.';
  END IF;
END $$;
