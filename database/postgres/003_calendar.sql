-- Korvane deal database on PostgreSQL, schema version 3: the holiday-calendar
-- procedures, the same as those of the embedded catalogue (procedures_calendar.cpp),
-- with their return values and in-out parameters.
--
-- A calendar is a row of Calendars; CalendarDays holds only the days that carry a
-- mark. Weekday numbers (WD) count from CalendarSettings.FirstDay (1 Sunday ..
-- 7 Saturday; any other value counts from Monday).

-- Ordinary currencies have type 0, settlement variants of a parent 2.
ALTER TABLE Currencies ALTER COLUMN CcyType SET DEFAULT 0;

-- The calendars, the holiday types, the definitions and, last, the first day of the
-- week.
CREATE OR REPLACE FUNCTION "CldAllInfo"(OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE c1 refcursor; c2 refcursor; c3 refcursor; c4 refcursor;
BEGIN
  OPEN c1 FOR SELECT c.ID1 AS "ID1", c.Year1 AS "Year1", cu.Ccy AS "Ccy"
    FROM Calendars c JOIN Currencies cu ON cu.CcyID = c.ID1 ORDER BY c.ID1, c.Year1;
  OPEN c2 FOR SELECT TID1 AS "TID1", Description1 AS "Description1" FROM HolidayTypes ORDER BY TID1;
  OPEN c3 FOR SELECT ID2 AS "ID2", Name1 AS "Name1", D1 AS "D1", TID1 AS "TID1", Comment AS "Comment", MD AS "MD",
      MY AS "MY", WD AS "WD", Del AS "Del"
    FROM Holidays ORDER BY ID2;
  OPEN c4 FOR SELECT COALESCE((SELECT FirstDay FROM CalendarSettings LIMIT 1), 2) AS "FirstDay";
  "@RESULTS" := ARRAY[c1, c2, c3, c4];
  "@RETURN_VALUE" := 0;
END $$;

-- Every day of a calendar's year with its mark, in date order; 2 without such a
-- calendar.
CREATE OR REPLACE FUNCTION "CldGetMain"("@ID1" integer DEFAULT NULL, "@Year1" integer DEFAULT NULL,
  OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE c1 refcursor;
BEGIN
  "@RESULTS" := '{}';
  IF NOT EXISTS (SELECT 1 FROM Calendars WHERE ID1 = "@ID1" AND Year1 = "@Year1") THEN
    "@RETURN_VALUE" := 2;
    RETURN;
  END IF;
  OPEN c1 FOR SELECT d::date AS "ODate", c.TID1 AS "TID1", h.Name1 AS "Name1", h.Comment AS "Comment2", c.Comment AS "Comment"
    FROM generate_series(make_date("@Year1", 1, 1), make_date("@Year1", 12, 31), interval '1 day') AS g(d)
    LEFT JOIN CalendarDays c ON c.ID1 = "@ID1" AND c.Year1 = "@Year1" AND c.Day1 = extract(doy FROM d)::integer
    LEFT JOIN Holidays h ON h.ID2 = c.ID2
    ORDER BY 1;
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

-- Creates a calendar (only the currency and the year: 0, or 1 when it exists), or
-- writes a day: the definition (id and type) and the day, given, else that of @ODate,
-- else for a dated definition its day and month in this year (29 February becomes
-- 28 February in a common year). A weekday definition without a day marks every such
-- weekday of the year that carries no mark yet; a single day is written over whatever
-- it carried. 2 no calendar, 3 no currency, 4 the day is not in the year, 5 a year
-- outside 1900..3000, 6 no definition of that type.
CREATE OR REPLACE FUNCTION "CldIUMain"(INOUT "@TID1" integer DEFAULT NULL, INOUT "@ID1" integer DEFAULT NULL,
  "@ID2" integer DEFAULT NULL, INOUT "@Year1" integer DEFAULT NULL, INOUT "@Day1" integer DEFAULT NULL,
  "@ODate" date DEFAULT NULL, "@Comment" varchar DEFAULT NULL,
  OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE
  first_day integer;
  weekday integer;
  added integer;
BEGIN
  "@RESULTS" := '{}';
  IF "@Year1" IS NULL OR "@Year1" < 1900 OR "@Year1" > 3000 THEN "@RETURN_VALUE" := 5; RETURN; END IF;
  IF NOT EXISTS (SELECT 1 FROM Currencies WHERE CcyID = "@ID1") THEN "@RETURN_VALUE" := 3; RETURN; END IF;
  IF "@TID1" IS NULL AND "@ID2" IS NULL AND "@Day1" IS NULL AND "@ODate" IS NULL THEN
    INSERT INTO Calendars (ID1, Year1) VALUES ("@ID1", "@Year1") ON CONFLICT DO NOTHING;
    GET DIAGNOSTICS added = ROW_COUNT;
    "@RETURN_VALUE" := CASE WHEN added = 1 THEN 0 ELSE 1 END;
    RETURN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM Calendars WHERE ID1 = "@ID1" AND Year1 = "@Year1") THEN "@RETURN_VALUE" := 2; RETURN; END IF;
  IF NOT EXISTS (SELECT 1 FROM Holidays WHERE ID2 = "@ID2" AND TID1 = "@TID1") THEN "@RETURN_VALUE" := 6; RETURN; END IF;
  IF "@Day1" IS NULL AND "@ODate" IS NOT NULL AND extract(year FROM "@ODate") = "@Year1" THEN
    "@Day1" := extract(doy FROM "@ODate")::integer;
  END IF;
  IF "@Day1" IS NULL AND "@ODate" IS NULL AND "@TID1" <> 2 THEN
    SELECT extract(doy FROM make_date("@Year1", MY,
             CASE WHEN MY = 2 AND MD = 29
                   AND NOT ("@Year1" % 4 = 0 AND ("@Year1" % 100 <> 0 OR "@Year1" % 400 = 0)) THEN 28 ELSE MD END))::integer
      INTO "@Day1"
      FROM Holidays WHERE ID2 = "@ID2" AND MY BETWEEN 1 AND 12 AND MD BETWEEN 1 AND 31;
  END IF;
  IF ("@Day1" IS NULL AND NOT ("@TID1" = 2 AND "@ODate" IS NULL))
     OR ("@Day1" IS NOT NULL AND ("@Day1" < 1 OR "@Day1" > extract(doy FROM make_date("@Year1", 12, 31))
          OR ("@ODate" IS NOT NULL AND "@ODate" <> make_date("@Year1", 1, 1) + ("@Day1" - 1)))) THEN
    "@RETURN_VALUE" := 4;
    RETURN;
  END IF;
  IF "@Day1" IS NULL THEN
    first_day := COALESCE((SELECT CASE WHEN FirstDay BETWEEN 1 AND 7 THEN FirstDay END FROM CalendarSettings LIMIT 1), 2);
    SELECT WD INTO weekday FROM Holidays WHERE ID2 = "@ID2";
    INSERT INTO CalendarDays (ID1, Year1, Day1, ODate, TID1, ID2, Comment)
      SELECT "@ID1", "@Year1", extract(doy FROM d)::integer, d::date, 2, "@ID2", NULL
        FROM generate_series(make_date("@Year1", 1, 1), make_date("@Year1", 12, 31), interval '1 day') AS g(d)
       WHERE (extract(dow FROM d)::integer - (first_day - 1) + 7) % 7 + 1 = weekday
      ON CONFLICT (ID1, Year1, Day1) DO NOTHING;
  ELSE
    INSERT INTO CalendarDays (ID1, Year1, Day1, ODate, TID1, ID2, Comment)
      VALUES ("@ID1", "@Year1", "@Day1", make_date("@Year1", 1, 1) + ("@Day1" - 1), "@TID1", "@ID2",
              NULLIF(trim("@Comment"), ''))
      ON CONFLICT (ID1, Year1, Day1) DO UPDATE SET ODate = excluded.ODate, TID1 = excluded.TID1, ID2 = excluded.ID2,
        Comment = excluded.Comment;
  END IF;
  "@RETURN_VALUE" := 0;
END $$;

-- Removes (@Del 2) or restores (@Del 4) a definition, or adds one (no @ID2; @ID2 then
-- gives its id) or changes it. 1 no such definition, 2 another has that name (without
-- regard to case), 3 the definition is incomplete.
CREATE OR REPLACE FUNCTION "CldIUCelebrate"(INOUT "@ID2" integer DEFAULT NULL, "@Name1" varchar DEFAULT NULL,
  "@Comment" varchar DEFAULT NULL, INOUT "@TID1" integer DEFAULT NULL, "@D1" date DEFAULT NULL,
  "@MY" integer DEFAULT NULL, "@MD" integer DEFAULT NULL, "@WD" integer DEFAULT NULL, "@Del" smallint DEFAULT NULL,
  OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
BEGIN
  "@RESULTS" := '{}';
  IF "@Del" IS NOT NULL THEN
    IF NOT EXISTS (SELECT 1 FROM Holidays WHERE ID2 = "@ID2") THEN "@RETURN_VALUE" := 1; RETURN; END IF;
    IF "@Del" = 2 THEN UPDATE Holidays SET Del = 2 WHERE ID2 = "@ID2"; "@RETURN_VALUE" := 0; RETURN; END IF;
    IF "@Del" = 4 THEN UPDATE Holidays SET Del = NULL WHERE ID2 = "@ID2"; "@RETURN_VALUE" := 0; RETURN; END IF;
    "@RETURN_VALUE" := 3;
    RETURN;
  END IF;
  "@Name1" := trim("@Name1");
  IF "@Name1" IS NULL OR "@Name1" = '' THEN "@RETURN_VALUE" := 3; RETURN; END IF;
  IF "@TID1" IS NULL OR "@TID1" = 1 OR NOT EXISTS (SELECT 1 FROM HolidayTypes WHERE TID1 = "@TID1") THEN
    "@RETURN_VALUE" := 3;
    RETURN;
  END IF;
  IF "@TID1" = 2 AND ("@WD" IS NULL OR "@WD" < 1 OR "@WD" > 7) THEN "@RETURN_VALUE" := 3; RETURN; END IF;
  IF "@TID1" <> 2 AND "@D1" IS NULL THEN "@RETURN_VALUE" := 3; RETURN; END IF;
  IF "@ID2" IS NOT NULL AND NOT EXISTS (SELECT 1 FROM Holidays WHERE ID2 = "@ID2") THEN "@RETURN_VALUE" := 1; RETURN; END IF;
  IF EXISTS (SELECT 1 FROM Holidays WHERE lower(Name1) = lower("@Name1") AND ID2 IS DISTINCT FROM "@ID2") THEN
    "@RETURN_VALUE" := 2;
    RETURN;
  END IF;
  IF "@ID2" IS NOT NULL THEN
    UPDATE Holidays
       SET Name1 = "@Name1", Comment = NULLIF(trim("@Comment"), ''), TID1 = "@TID1",
           D1 = CASE WHEN "@TID1" = 2 THEN NULL ELSE "@D1" END,
           MY = CASE WHEN "@TID1" = 2 THEN NULL ELSE COALESCE("@MY", extract(month FROM "@D1")::integer) END,
           MD = CASE WHEN "@TID1" = 2 THEN NULL ELSE COALESCE("@MD", extract(day FROM "@D1")::integer) END,
           WD = CASE WHEN "@TID1" = 2 THEN "@WD" END
     WHERE ID2 = "@ID2";
  ELSE
    INSERT INTO Holidays (Name1, D1, TID1, Comment, MD, MY, WD, Del)
    VALUES ("@Name1", CASE WHEN "@TID1" = 2 THEN NULL ELSE "@D1" END, "@TID1", NULLIF(trim("@Comment"), ''),
            CASE WHEN "@TID1" = 2 THEN NULL ELSE COALESCE("@MD", extract(day FROM "@D1")::integer) END,
            CASE WHEN "@TID1" = 2 THEN NULL ELSE COALESCE("@MY", extract(month FROM "@D1")::integer) END,
            CASE WHEN "@TID1" = 2 THEN "@WD" END, NULL)
    RETURNING ID2 INTO "@ID2";
  END IF;
  "@RETURN_VALUE" := 0;
END $$;

GRANT EXECUTE ON FUNCTION "CldAllInfo"(), "CldGetMain"(integer, integer),
  "CldIUMain"(integer, integer, integer, integer, integer, date, varchar),
  "CldIUCelebrate"(integer, varchar, varchar, integer, date, integer, integer, integer, smallint) TO korvane_dealer;
