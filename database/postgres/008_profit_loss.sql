-- Korvane deal database on PostgreSQL, schema version 8: the rates of the day per
-- currency and the procedures of the profit-and-loss views revalued at current
-- rates (owners 11 and 30).
--
-- As before, the statements are built from the stored filter state with every value
-- quoted as a literal and every column taken from a fixed list.

-- Units of a currency per US dollar: the market mid rate and the central bank's fixing.
CREATE TABLE IF NOT EXISTS CurrencyRates (
  CcyID integer PRIMARY KEY REFERENCES Currencies(CcyID),
  RateDate date,
  PerUSD double precision,
  CBPerUSD double precision);

GRANT SELECT ON CurrencyRates TO korvane_dealer;
GRANT SELECT, INSERT, UPDATE, DELETE ON CurrencyRates TO korvane_feed;

-- The positions revalued by the views: the currency legs of the spot, outright and
-- swap deals dealt up to the report day (the start of the stored deal-date range)
-- and still open on it. Result set 1 the legs with the deal fields of the detail
-- window, set 2 one row per currency and value date with the position carried in
-- (legs dealt before the report day), the day's sells and buys, the legs, the
-- commission carried in the leg's currency, and the administrative rates quoted as
-- the views revalue (USD per unit for GBP, EUR and AUD, units per USD otherwise).
-- @TotalCom returns the commission, in USD, of the deals whose commission currency
-- is neither of theirs.
CREATE OR REPLACE FUNCTION kv_profit_loss(usr text, owner integer, usd_rub boolean,
  OUT total_com numeric, OUT results refcursor[])
LANGUAGE plpgsql AS $$
DECLARE
  c1 refcursor;
  c2 refcursor;
  report date;
  w text := kv_deal_filter(usr, owner, false, false) || ' AND t.puredealtype IN (2, 4, 8)';
  openw text[] := '{}';
  ow text;
  carried text;
  legs text;
  rate text := 'CASE WHEN r.%1$s IS NULL OR r.%1$s <= 0 THEN NULL'
               ' WHEN c.ccy IN (''GBP'', ''EUR'', ''AUD'') THEN 1.0 / r.%1$s ELSE r.%1$s END';
  fields text := 't.dealid AS tradeid, t.ticketnum, t.tcid, t.status, t.conftime, t.dealtime, t.bank1id, t.dealerid,'
                 ' t.puredealtype, t.dealtype, t.commissionccy, t.commission, t.ccy1 AS dccy1, t.ccy2 AS dccy2';
BEGIN
  SELECT DateFrom INTO report FROM FilterDates WHERE UserName = usr AND OwnerID = owner AND Kind = 1;
  IF usd_rub THEN
    w := w || ' AND ((t.ccy1id IN (SELECT ccyid FROM currencies WHERE ccy = ''USD'' OR parentid IN'
              ' (SELECT ccyid FROM currencies WHERE ccy = ''USD'')) AND t.ccy2id IN (SELECT ccyid FROM currencies'
              ' WHERE ccy = ''RUB'' OR parentid IN (SELECT ccyid FROM currencies WHERE ccy = ''RUB'')))'
              ' OR (t.ccy2id IN (SELECT ccyid FROM currencies WHERE ccy = ''USD'' OR parentid IN'
              ' (SELECT ccyid FROM currencies WHERE ccy = ''USD'')) AND t.ccy1id IN (SELECT ccyid FROM currencies'
              ' WHERE ccy = ''RUB'' OR parentid IN (SELECT ccyid FROM currencies WHERE ccy = ''RUB''))))';
  END IF;
  IF report IS NOT NULL THEN
    w := w || ' AND t.dealtime < ' || quote_literal((report + 1)::text);
    openw := openw || ('l.valdate >= ' || quote_literal(report::text));
    carried := 'l.dealtime < ' || quote_literal(report::text);
  ELSE
    carried := 'false';
  END IF;
  IF NOT usd_rub THEN
    openw := openw || kv_in_list('l.ccy', kv_filter_list(usr, owner, 'Currency'), true);
  END IF;
  openw := array_remove(openw, NULL);
  ow := CASE WHEN cardinality(openw) = 0 THEN '1 = 1' ELSE array_to_string(openw, ' AND ') END;
  legs := format(
    'WITH legs AS ('
    ' SELECT t.ccy1id AS ccy, t.ccy1 AS code, t.valdatep1c1 AS valdate, t.volume1 AS volume, t.volumep1c2 AS volume2,'
    '  t.valdatep1c2 AS valdate2, t.exchrate1 AS rate, CASE WHEN t.commissionccy = t.ccy1 THEN t.commission END AS com,'
    '  %2$s FROM tickets t WHERE %1$s AND t.volume1 IS NOT NULL'
    ' UNION ALL SELECT t.ccy2id, t.ccy2, t.valdatep1c2, t.volumep1c2, t.volume1, t.valdatep1c1, t.exchrate1,'
    '  CASE WHEN t.commissionccy = t.ccy2 AND t.commissionccy <> t.ccy1 THEN t.commission END, %2$s FROM tickets t'
    '  WHERE %1$s AND t.ccy2id IS NOT NULL AND t.volumep1c2 IS NOT NULL'
    ' UNION ALL SELECT t.ccy1id, t.ccy1, t.valdatep2c1, t.volumep2c1, t.volumep2c2, t.valdatep2c2, t.exchrate2, NULL,'
    '  %2$s FROM tickets t WHERE %1$s AND t.puredealtype = 8 AND t.volumep2c1 IS NOT NULL'
    ' UNION ALL SELECT t.ccy2id, t.ccy2, t.valdatep2c2, t.volumep2c2, t.volumep2c1, t.valdatep2c1, t.exchrate2, NULL,'
    '  %2$s FROM tickets t WHERE %1$s AND t.puredealtype = 8 AND t.ccy2id IS NOT NULL AND t.volumep2c2 IS NOT NULL) ',
    w, fields);
  OPEN c1 FOR EXECUTE legs || format(
    'SELECT l.ccy AS "Ccy", l.valdate AS "ValDate", l.volume AS "Volume", l.volume2 AS "Volume2",'
    ' l.valdate2 AS "ValDate2", l.rate AS "Rate", l.tradeid AS "TradeID", l.ticketnum AS "TicketNum", l.tcid AS "TCID",'
    ' l.status AS "Status", l.conftime AS "ConfTime", l.dealtime AS "DealTime", l.bank1id AS "Bank1ID",'
    ' l.dealerid AS "DealerID", l.puredealtype AS "PureDealType", l.dealtype AS "DealType"'
    ' FROM legs l WHERE %s ORDER BY l.ccy, l.valdate, l.ticketnum', ow);
  OPEN c2 FOR EXECUTE legs || format(
    'SELECT l.ccy AS "Caption", l.valdate AS "ValDate",'
    ' sum(CASE WHEN %2$s THEN l.volume ELSE 0 END)::double precision AS "moveOVP",'
    ' sum(CASE WHEN NOT (%2$s) AND l.volume < 0 THEN l.volume ELSE 0 END)::double precision AS "Sell",'
    ' sum(CASE WHEN NOT (%2$s) AND l.volume >= 0 THEN l.volume ELSE 0 END)::double precision AS "Buy",'
    ' count(*) AS "Deals", coalesce(sum(l.com), 0)::double precision AS "Comission",'
    ' max(%3$s) AS "StartRate", max(%4$s) AS "CurrentRate" FROM legs l'
    ' JOIN currencies c ON c.ccyid = l.ccy LEFT JOIN currencyrates r ON r.ccyid = l.ccy'
    ' WHERE %1$s GROUP BY l.ccy, l.valdate ORDER BY l.ccy, l.valdate',
    ow, carried, format(rate, 'cbperusd'), format(rate, 'perusd'));
  EXECUTE legs || format(
    'SELECT round(sum(d.commission::double precision / r.perusd)::numeric, 4) FROM (SELECT DISTINCT l.tradeid,'
    ' l.commission, l.commissionccy, l.dccy1, l.dccy2 FROM legs l WHERE %s) d'
    ' JOIN currencies c ON c.ccy = d.commissionccy JOIN currencyrates r ON r.ccyid = c.ccyid'
    ' WHERE d.commission IS NOT NULL AND r.perusd > 0 AND d.commissionccy <> d.dccy1'
    ' AND d.commissionccy <> coalesce(d.dccy2, '''')', ow) INTO total_com;
  total_com := coalesce(total_com, 0);
  results := ARRAY[c1, c2];
END $$;

CREATE OR REPLACE FUNCTION "cnt_ProfitLoss"("@UserName" varchar, INOUT "@TotalCom" numeric(19,4) DEFAULT 0,
  OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
BEGIN
  SELECT p.total_com, p.results INTO "@TotalCom", "@RESULTS" FROM kv_profit_loss("@UserName", 11, false) p;
  "@RETURN_VALUE" := 0;
END $$;

CREATE OR REPLACE FUNCTION "cnt_ProfitLossUR"("@UserName" varchar, INOUT "@TotalCom" numeric(19,4) DEFAULT 0,
  OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
BEGIN
  SELECT p.total_com, p.results INTO "@TotalCom", "@RESULTS" FROM kv_profit_loss("@UserName", 30, true) p;
  "@RETURN_VALUE" := 0;
END $$;

GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO korvane_dealer;
