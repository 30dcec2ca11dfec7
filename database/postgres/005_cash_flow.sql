-- Korvane deal database on PostgreSQL, schema version 5: the cash-flow procedure of
-- the cash-flow view (owner 6) and the dealers report (owner 72).

-- The deals cnt_CashFlow reads (alias t): the stored deal filters without the
-- currency list, the report day, the dealer condition, the LORO/NOSTRO codes, the
-- roll-over switch, the deal types that give flows, and, when a value-date range or
-- a currency list is stored, a flow of the deal inside them.
CREATE OR REPLACE FUNCTION kv_cash_flow_deals(usr text, owner integer, date_report timestamp, rollovers boolean)
RETURNS text LANGUAGE plpgsql STABLE AS $$
DECLARE
  w text[] := ARRAY[kv_deal_filter(usr, owner, false, true), kv_report_day(date_report)];
  cond text := kv_condition(usr, owner, 1, 't');
  codes text[];
  ccys text[] := kv_filter_list(usr, owner, 'Currency');
  legs text[];
BEGIN
  IF cond IS NOT NULL THEN w := w || ('(' || cond || ')'); END IF;
  SELECT coalesce(array_agg(coalesce(NOSTRO, 0)::text ORDER BY Seq), '{}') INTO codes FROM FilterNostro
   WHERE UserName = usr AND OwnerID = owner;
  w := w || kv_in_list('t.loronostro', codes, true);
  IF NOT rollovers THEN w := w || '(t.puredealtype <> 16 OR coalesce(t.depotype, 0) <> 2)'::text; END IF;
  w := w || 't.puredealtype IN (2, 4, 8, 16)'::text;
  IF kv_date_range(usr, owner, 2, 'x', false) IS NOT NULL OR cardinality(ccys) > 0 THEN
    legs := ARRAY[kv_cash_flow_leg(usr, owner, 't.ccy1id', 't.valdatep1c1'),
                  't.puredealtype IN (2, 4, 8) AND ' || kv_cash_flow_leg(usr, owner, 't.ccy2id', 't.valdatep1c2'),
                  't.puredealtype IN (8, 16) AND ' || kv_cash_flow_leg(usr, owner, 't.ccy1id', 't.valdatep2c1'),
                  't.puredealtype = 8 AND ' || kv_cash_flow_leg(usr, owner, 't.ccy2id', 't.valdatep2c2')];
    w := w || ('((' || array_to_string(legs, ') OR (') || '))');
  END IF;
  w := array_remove(w, NULL);
  RETURN array_to_string(w, ' AND ');
END $$;

-- One leg inside the stored value-date range and currency list.
CREATE OR REPLACE FUNCTION kv_cash_flow_leg(usr text, owner integer, ccy text, vd text)
RETURNS text LANGUAGE sql STABLE AS $$
  SELECT array_to_string(array_remove(ARRAY[ccy || ' IS NOT NULL AND ' || vd || ' IS NOT NULL',
                                            kv_date_range(usr, owner, 2, vd, false),
                                            kv_in_list(ccy, kv_filter_list(usr, owner, 'Currency'), true)], NULL),
                         ' AND ')
$$;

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
  m text := '::numeric(19,4)';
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
