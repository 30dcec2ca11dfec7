-- Korvane deal database on PostgreSQL, schema version 13: the sums of the cash flow
-- (a day's flows per kind, the cumulated position, a currency's summary row) and the
-- currency position's carried-in row come as numeric(38,4), as version 12 gave the
-- other procedures' sums. As numeric(19,4) a sum of 1,000,000,000,000,000 or more
-- failed the procedure with the server's own error ("numeric field overflow"); now it
-- reaches the client, which refuses a sum beyond the range of an amount with error 6,
-- as the embedded database does. The currency position's legs come as numeric(38,4)
-- too: a column whose rows differ in precision has none, and the client would read it
-- as a double, not as an amount.
--
-- The functions are those of versions 2 and 5 with only the types of these columns
-- changed.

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
    ' SELECT ccy AS "Ccy", 0 AS "isCom", volume::numeric(38,4) AS "Volume", dealtime AS "DealTime",'
    '  ticketnum AS "TicketNum", dealerid AS "DealerID", bank1id AS "Bank1ID", puredealtype AS "PureDealType",'
    '  tcid AS "TCID",'
    '  status AS "Status", leg AS "Leg" FROM legs WHERE %2$s', w,
    CASE WHEN cardinality(legw) = 0 THEN '1 = 1' ELSE array_to_string(legw, ' AND ') END);
  IF f IS NOT NULL THEN
    legw := array_remove(ARRAY['vd < ' || quote_literal(f::text), kv_in_list('ccy', ccys, true)], NULL);
    sql := sql || format(' UNION ALL SELECT ccy, 2, sum(volume)::numeric(38,4), NULL, NULL, NULL, NULL, NULL, NULL,'
      ' NULL, 0 FROM legs WHERE %s GROUP BY ccy', array_to_string(legw, ' AND '));
  END IF;
  OPEN c1 FOR EXECUTE sql || ' ORDER BY 1, 2, 5 NULLS FIRST, 11';
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

-- Cash flows per currency and value date (the embedded catalogue's native body
-- describes the rules). Result set 1: a row per currency and value date, then the
-- currency's summary row (Summary 2); result set 2: the deals behind the rows.
CREATE OR REPLACE FUNCTION "cnt_CashFlow"("@UserName" varchar, "@DateReport" timestamp DEFAULT NULL,
  "@R1" smallint DEFAULT 0, "@N1" smallint DEFAULT 0, "@ownID" integer DEFAULT 6,
  OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE
  c1 refcursor;
  c2 refcursor;
  owner integer := coalesce("@ownID", 6);
  w text := kv_cash_flow_deals("@UserName", owner, "@DateReport", coalesce("@R1", 0) = 2);
  lw text[] := array_remove(ARRAY[kv_date_range("@UserName", owner, 2, 'vd', false),
                                  kv_in_list('ccy', kv_filter_list("@UserName", owner, 'Currency'), true)], NULL);
  netting boolean := coalesce("@N1", 0) = 2;
  flows text;
  m text := '::numeric(38,4)';
BEGIN
  -- Every flow of the deals (k: 0 spot, 1 outright, 2 swap, 3 deposit principal,
  -- 4 interest), those inside the filters, then the netting group of each: the
  -- counterparty with netting on, else the flow itself.
  flows := format(
    'WITH d AS (SELECT * FROM tickets t WHERE %1$s),'
    ' f AS ('
    '  SELECT dealid, counterpartyid AS cp, ccy1id AS ccy, valdatep1c1 AS vd,'
    '   CASE puredealtype WHEN 2 THEN 0 WHEN 4 THEN 1 WHEN 8 THEN 2 ELSE 3 END AS k, volume1 AS a, 1 AS l FROM d'
    '  UNION ALL SELECT dealid, counterpartyid, ccy2id, valdatep1c2,'
    '   CASE puredealtype WHEN 2 THEN 0 WHEN 4 THEN 1 ELSE 2 END, volumep1c2, 2 FROM d WHERE puredealtype IN (2, 4, 8)'
    '  UNION ALL SELECT dealid, counterpartyid, ccy1id, valdatep2c1, 2, volumep2c1, 3 FROM d WHERE puredealtype = 8'
    '  UNION ALL SELECT dealid, counterpartyid, ccy2id, valdatep2c2, 2, volumep2c2, 4 FROM d WHERE puredealtype = 8'
    '  UNION ALL SELECT dealid, counterpartyid, ccy1id, valdatep2c1, 3, -volume1, 5 FROM d'
    '   WHERE puredealtype = 16 AND volume1 IS NOT NULL'
    '  UNION ALL SELECT dealid, counterpartyid, ccy1id, valdatep2c1, 4, volumep2c1 + volume1, 6 FROM d'
    '   WHERE puredealtype = 16 AND volume1 IS NOT NULL AND volumep2c1 IS NOT NULL),'
    ' fl AS (SELECT dealid, ccy, vd, k, a,'
    '   CASE WHEN %2$L AND cp IS NOT NULL THEN ''c'' || cp ELSE ''f'' || dealid || ''.'' || l END AS g'
    '  FROM f WHERE ccy IS NOT NULL AND vd IS NOT NULL AND a IS NOT NULL AND %3$s),'
    ' bykind AS (SELECT ccy, vd, g, k, sum(a) AS t FROM fl GROUP BY ccy, vd, g, k),'
    ' byday AS (SELECT ccy, vd, g, sum(t) AS t FROM bykind GROUP BY ccy, vd, g),'
    ' kinds AS (SELECT ccy, vd,'
    '   sum(least(t, 0)) FILTER (WHERE k = 0) AS ss, sum(greatest(t, 0)) FILTER (WHERE k = 0) AS sb,'
    '   sum(least(t, 0)) FILTER (WHERE k = 1) AS os, sum(greatest(t, 0)) FILTER (WHERE k = 1) AS ob,'
    '   sum(least(t, 0)) FILTER (WHERE k = 2) AS ws, sum(greatest(t, 0)) FILTER (WHERE k = 2) AS wb,'
    '   sum(least(t, 0)) FILTER (WHERE k = 3) AS dg, sum(greatest(t, 0)) FILTER (WHERE k = 3) AS dt,'
    '   sum(least(t, 0)) FILTER (WHERE k = 4) AS it, sum(greatest(t, 0)) FILTER (WHERE k = 4) AS ir'
    '  FROM bykind GROUP BY ccy, vd),'
    ' days AS (SELECT ccy, vd, sum(least(t, 0)) AS ds, sum(greatest(t, 0)) AS db FROM byday GROUP BY ccy, vd),'
    ' counts AS (SELECT ccy, vd, count(DISTINCT dealid) AS n FROM fl GROUP BY ccy, vd),'
    ' ccycounts AS (SELECT ccy, count(DISTINCT dealid) AS n FROM fl GROUP BY ccy),'
    ' r AS (SELECT c.ccy, c.vd, c.n, coalesce(ds, 0) AS ds, coalesce(db, 0) AS db,'
    '   coalesce(ss, 0) AS ss, coalesce(sb, 0) AS sb, coalesce(os, 0) AS os, coalesce(ob, 0) AS ob,'
    '   coalesce(ws, 0) AS ws, coalesce(wb, 0) AS wb, coalesce(dg, 0) AS dg, coalesce(dt, 0) AS dt,'
    '   coalesce(it, 0) AS it, coalesce(ir, 0) AS ir'
    '  FROM counts c LEFT JOIN kinds USING (ccy, vd) LEFT JOIN days USING (ccy, vd)) ',
    w, netting,
    CASE WHEN cardinality(lw) = 0 THEN '1 = 1' ELSE array_to_string(lw, ' AND ') END);
  OPEN c1 FOR EXECUTE flows || format(
    'SELECT ccy AS "Ccy", vd AS "ValDate", (ds + db)%1$s AS "Daily", ds%1$s AS "Daily_Sell", db%1$s AS "Daily_Buy",'
    ' cum%1$s AS "Cumulated", (ss + sb)%1$s AS "Spot", ss%1$s AS "Spot_Sell", sb%1$s AS "Spot_Buy",'
    ' (os + ob)%1$s AS "Outright", os%1$s AS "Outright_Sell", ob%1$s AS "Outright_Buy",'
    ' (ws + wb)%1$s AS "Swap", ws%1$s AS "Swap_Sell", wb%1$s AS "Swap_Buy",'
    ' (dg + dt)%1$s AS "Deposit", dg%1$s AS "Deposit_Give", dt%1$s AS "Deposit_Take",'
    ' it%1$s AS "Take", ir%1$s AS "Return", (it + ir)%1$s AS "Interest", n::integer AS "Deals", summary AS "Summary"'
    ' FROM ('
    '  SELECT ccy, vd, ds, db, sum(ds + db) OVER (PARTITION BY ccy ORDER BY vd) AS cum, ss, sb, os, ob, ws, wb,'
    '   dg, dt, it, ir, n, 0 AS summary FROM r'
    '  UNION ALL'
    '  SELECT r.ccy, NULL::date, sum(ds), sum(db), sum(ds + db), sum(ss), sum(sb), sum(os), sum(ob), sum(ws),'
    '   sum(wb), sum(dg), sum(dt), sum(it), sum(ir), max(cc.n), 2 FROM r JOIN ccycounts cc USING (ccy) GROUP BY r.ccy'
    ' ) x ORDER BY ccy, summary, vd', m);
  OPEN c2 FOR EXECUTE format(
    'SELECT t.dealid AS "TradeID", t.ticketnum AS "TicketNum", t.tcid AS "TCID", t.bank1id AS "Bank1ID",'
    ' t.puredealtype AS "PureDealType", t.dealtype AS "DealType", t.ccy1id AS "Ccy1", t.ccy2id AS "Ccy2",'
    ' t.volume1 AS "Volume1", t.exchrate1 AS "ExchRate1", t.deporate AS "DepoRate", t.exchrate2 AS "ExchRate2",'
    ' t.valdatep1c1 AS "ValDateP1C1", t.valdatep2c1 AS "ValDateP2C1", t.status AS "Status", t.conftime AS "ConfTime",'
    ' t.dealtime AS "DealTime", t.dealerid AS "DealerID", t.counterpartyid AS "CounterPartyID",'
    ' t.volumep1c2 AS "VolumeP1C2", t.volumep2c1 AS "VolumeP2C1", t.volumep2c2 AS "VolumeP2C2",'
    ' t.valdatep1c2 AS "ValDateP1C2", t.valdatep2c2 AS "ValDateP2C2", t.depotype AS "DepoType"'
    ' FROM tickets t WHERE %s ORDER BY t.dealid', w);
  "@RESULTS" := ARRAY[c1, c2];
  "@RETURN_VALUE" := 0;
END $$;

GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO korvane_dealer;
