-- Korvane deal database on PostgreSQL, schema version 4: the kind of a deposit and
-- the procedures of the day-aggregated position views (owners 3, 4 and 5).

-- Deposits: 0 or 1 a deposit, 2 a roll-over, 4 a long deposit; NULL for other deals.
ALTER TABLE Tickets ADD COLUMN IF NOT EXISTS DepoType smallint;
ALTER TABLE Archive ADD COLUMN IF NOT EXISTS DepoType smallint;

-- The stored filters that select deals (alias t), as kv_deal_filter has them, with
-- the deal-date range read only when deal_dates is set: a view that hands over no
-- deal dates is not restricted by a range stored earlier under its owner code.
CREATE OR REPLACE FUNCTION kv_deal_filter(usr text, owner integer, currency_on_deal boolean, deal_dates boolean)
RETURNS text LANGUAGE plpgsql STABLE AS $$
DECLARE
  w text[] := '{}';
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
  IF cardinality(w) = 0 THEN RETURN '1 = 1'; END IF;
  RETURN array_to_string(w, ' AND ');
END $$;

CREATE OR REPLACE FUNCTION kv_deal_filter(usr text, owner integer, currency_on_deal boolean) RETURNS text
LANGUAGE sql STABLE AS $$ SELECT kv_deal_filter(usr, owner, currency_on_deal, true) $$;

-- The deals dealt up to a report day (no condition without one).
CREATE OR REPLACE FUNCTION kv_report_day(date_report timestamp) RETURNS text LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN date_report IS NULL THEN '1 = 1'
              ELSE 't.dealtime < ' || quote_literal((date_report::date + 1)::text) END
$$;

-- Forward positions per pair and trade day (owner 3): one row per spot, outright and
-- swap deal, the deal's only leg or a swap's far leg, ordered by pair, deal time
-- and ticket; the value-date range applies to the row's leg.
CREATE OR REPLACE FUNCTION "cnt_ForwardPosition"("@UserName" varchar, "@DateReport" timestamp DEFAULT NULL,
  OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE
  c1 refcursor;
  w text := kv_deal_filter("@UserName", 3, true) || ' AND ' || kv_report_day("@DateReport");
  vd text := coalesce(kv_date_range("@UserName", 3, 2, 'valdate', false), '1 = 1');
BEGIN
  OPEN c1 FOR EXECUTE format(
    'SELECT pairccy AS "PairCcy", dealtime AS "DealTime", volume AS "Volume", volume2 AS "Volume2",'
    ' valdate AS "ValDate", valdate2 AS "ValDate2", rate AS "Rate", tradeid AS "TradeID", ticketnum AS "TicketNum",'
    ' tcid AS "TCID", status AS "Status", conftime AS "ConfTime", bank1id AS "Bank1ID", dealerid AS "DealerID",'
    ' puredealtype AS "PureDealType", dealtype AS "DealType" FROM ('
    ' SELECT t.pairccy, t.dealtime, t.volume1 AS volume, t.volumep1c2 AS volume2, t.valdatep1c1 AS valdate,'
    '  t.valdatep1c2 AS valdate2, t.exchrate1 AS rate, t.dealid AS tradeid, t.ticketnum, t.tcid, t.status,'
    '  t.conftime, t.bank1id, t.dealerid, t.puredealtype, t.dealtype FROM tickets t'
    '  WHERE %1$s AND t.puredealtype IN (2, 4) AND t.pairccy IS NOT NULL'
    ' UNION ALL'
    ' SELECT t.pairccy, t.dealtime, t.volumep2c1, t.volumep2c2, t.valdatep2c1, t.valdatep2c2, t.exchrate2,'
    '  t.dealid, t.ticketnum, t.tcid, t.status, t.conftime, t.bank1id, t.dealerid, t.puredealtype, t.dealtype'
    '  FROM tickets t WHERE %1$s AND t.puredealtype = 8 AND t.pairccy IS NOT NULL AND t.volumep2c1 IS NOT NULL'
    ') x WHERE %2$s ORDER BY pairccy, dealtime, ticketnum', w, vd);
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

-- Purchases and sales per currency and trade day (owner 4). Result set 1: the
-- currency legs of the spot, outright and swap deals (near legs, and a swap's far
-- legs) ordered by currency, deal time, deal and leg; the value-date range and the
-- currency list apply to the leg. Result set 2: the deals behind those legs, one row
-- each, ordered by deal.
CREATE OR REPLACE FUNCTION "cnt_SingleCurrency"("@UserName" varchar, "@DateReport" timestamp DEFAULT NULL,
  OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE
  c1 refcursor;
  c2 refcursor;
  w text := kv_deal_filter("@UserName", 4, false) || ' AND ' || kv_report_day("@DateReport");
  legw text[] := array_remove(ARRAY[kv_date_range("@UserName", 4, 2, 'valdate', false),
                                    kv_in_list('ccy', kv_filter_list("@UserName", 4, 'Currency'), true)], NULL);
  lw text;
  legs text;
BEGIN
  lw := CASE WHEN cardinality(legw) = 0 THEN '1 = 1' ELSE array_to_string(legw, ' AND ') END;
  legs := format(
    'WITH legs AS ('
    ' SELECT t.ccy1id AS ccy, t.dealtime, t.volume1 AS volume, t.dealid AS tradeid, t.valdatep1c1 AS valdate,'
    '  1 AS leg FROM tickets t WHERE %1$s AND t.puredealtype IN (2, 4, 8) AND t.volume1 IS NOT NULL'
    ' UNION ALL SELECT t.ccy2id, t.dealtime, t.volumep1c2, t.dealid, t.valdatep1c2, 2 FROM tickets t'
    '  WHERE %1$s AND t.puredealtype IN (2, 4, 8) AND t.ccy2id IS NOT NULL AND t.volumep1c2 IS NOT NULL'
    ' UNION ALL SELECT t.ccy1id, t.dealtime, t.volumep2c1, t.dealid, t.valdatep2c1, 3 FROM tickets t'
    '  WHERE %1$s AND t.puredealtype = 8 AND t.volumep2c1 IS NOT NULL'
    ' UNION ALL SELECT t.ccy2id, t.dealtime, t.volumep2c2, t.dealid, t.valdatep2c2, 4 FROM tickets t'
    '  WHERE %1$s AND t.puredealtype = 8 AND t.ccy2id IS NOT NULL AND t.volumep2c2 IS NOT NULL) ', w);
  OPEN c1 FOR EXECUTE legs || format(
    'SELECT ccy AS "Ccy", dealtime AS "DealTime", volume AS "Volume", tradeid AS "TradeID", valdate AS "ValDate",'
    ' leg AS "Leg" FROM legs WHERE %s ORDER BY ccy, dealtime, tradeid, leg', lw);
  OPEN c2 FOR EXECUTE legs || format(
    'SELECT t.dealid AS "TradeID", t.ticketnum AS "TicketNum", t.tcid AS "TCID", t.bank1id AS "Bank1ID",'
    ' t.puredealtype AS "PureDealType", t.dealtype AS "DealType", t.ccy1id AS "Ccy1", t.ccy2id AS "Ccy2",'
    ' t.volume1 AS "Volume1", t.exchrate1 AS "ExchRate1", t.deporate AS "DepoRate", t.exchrate2 AS "ExchRate2",'
    ' t.valdatep1c1 AS "ValDateP1C1", t.valdatep2c1 AS "ValDateP2C1", t.status AS "Status", t.conftime AS "ConfTime",'
    ' t.dealtime AS "DealTime", t.dealerid AS "DealerID" FROM tickets t'
    ' WHERE t.dealid IN (SELECT tradeid FROM legs WHERE %s) ORDER BY t.dealid', lw);
  "@RESULTS" := ARRAY[c1, c2];
  "@RETURN_VALUE" := 0;
END $$;

-- Deposits given and taken per currency and value day (owner 5): one row per
-- deposit with its term in days, its kind and its interest (the maturity flow plus
-- the start flow: earned on a deposit given, paid on one taken), ordered by
-- currency, value day and ticket. No deal-date range: the view hands over none.
CREATE OR REPLACE FUNCTION "cnt_DepoPosition"("@UserName" varchar, "@DateReport" timestamp DEFAULT NULL,
  OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE
  c1 refcursor;
  w text := kv_deal_filter("@UserName", 5, true, false) || ' AND ' || kv_report_day("@DateReport") || ' AND '
            || coalesce(kv_date_range("@UserName", 5, 2, 't.valdatep1c1', false), '1 = 1');
BEGIN
  OPEN c1 FOR EXECUTE format(
    'SELECT t.ccy1id AS "Ccy", t.valdatep1c1 AS "ValDate", t.volume1 AS "Volume", t.deporate AS "Rate",'
    ' (t.valdatep2c1 - t.valdatep1c1) AS "Duration", t.depotype AS "DepoType",'
    ' (t.volumep2c1 + t.volume1)::double precision AS "Interest", t.volumep2c1 AS "Volume2",'
    ' t.valdatep2c1 AS "ValDate2", t.dealtime AS "DealTime", t.dealid AS "TradeID", t.ticketnum AS "TicketNum",'
    ' t.tcid AS "TCID", t.status AS "Status", t.conftime AS "ConfTime", t.bank1id AS "Bank1ID",'
    ' t.dealerid AS "DealerID", t.puredealtype AS "PureDealType", t.dealtype AS "DealType"'
    ' FROM tickets t WHERE %s AND t.puredealtype = 16 AND t.volume1 IS NOT NULL'
    ' ORDER BY t.ccy1id, t.valdatep1c1, t.ticketnum', w);
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO korvane_dealer;
