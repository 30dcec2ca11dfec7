-- Korvane deal database on PostgreSQL, schema version 6: the rates of the day and the
-- deposit taxes per currency, and the procedures of the deposit, range and
-- per-currency profit-and-loss views (owners 12, 13, 14 and 20).
--
-- As in version 2, the statements are built from the stored filter state with every
-- value quoted as a literal and every column taken from a fixed list; the deal filter
-- is version 4's kv_deal_filter.

-- Units of a currency per US dollar: the market mid rate and the central bank's fixing.
CREATE TABLE CurrencyRates (
  CcyID integer PRIMARY KEY REFERENCES Currencies(CcyID),
  RateDate date,
  PerUSD double precision,
  CBPerUSD double precision);

-- Deposit taxes: the share taken off the rate of deposits given, and the factor on
-- the part of a taken deposit's rate above the cap (a fraction a year).
CREATE TABLE DepoTaxes (
  CcyID integer PRIMARY KEY REFERENCES Currencies(CcyID),
  GiveTax double precision NOT NULL DEFAULT 0,
  TakeTax double precision NOT NULL DEFAULT 0,
  MaxTakeRate double precision NOT NULL DEFAULT 0);

-- The deposits by start day: the days of the deposit views read them alone.
CREATE INDEX ix_Tickets_DepoStart ON Tickets (PureDealType, ValDateP1C1);

GRANT SELECT ON CurrencyRates, DepoTaxes TO korvane_dealer;
GRANT SELECT, INSERT, UPDATE, DELETE ON CurrencyRates, DepoTaxes TO korvane_feed;

-- The deposits of a deposit view: every deposit that runs over a day of the stored
-- range (kind 2), dealt up to the report day when one is given; one row each.
CREATE OR REPLACE FUNCTION kv_profit_depo_sql(usr text, owner integer, date_report timestamp, with_fixed boolean)
RETURNS text LANGUAGE plpgsql STABLE AS $$
DECLARE
  w text := kv_deal_filter(usr, owner, true, false);
  f date;
  t date;
BEGIN
  IF date_report IS NOT NULL THEN
    w := w || ' AND t.dealtime < ' || quote_literal((date_report::date + 1)::text);
  END IF;
  SELECT DateFrom, DateTo INTO f, t FROM FilterDates WHERE UserName = usr AND OwnerID = owner AND Kind = 2;
  IF t IS NOT NULL THEN w := w || ' AND t.valdatep1c1 <= ' || quote_literal(t::text); END IF;
  IF f IS NOT NULL THEN w := w || ' AND t.valdatep2c1 > ' || quote_literal(f::text); END IF;
  RETURN format(
    'SELECT t.ccy1id AS "Ccy", coalesce(x.givetax, 0)::float8 AS "GiveTax", coalesce(x.taketax, 0)::float8 AS "TakeTax",'
    ' coalesce(x.maxtakerate, 0)::float8 AS "MaxTakeRate", coalesce(r.perusd, 0)::float8 AS "CurrentRate",'
    ' c.yearlength AS "DepoBase", CASE WHEN t.volume1 < 0 THEN 2 ELSE 1 END AS "PayReceive",'
    ' abs(t.volume1)::float8 AS "Volume", t.deporate AS "Rate", (t.valdatep2c1 - t.valdatep1c1) AS "Duration", %2$s'
    ' t.valdatep1c1 AS "ValDate", t.valdatep2c1 AS "MatDate", (t.volumep2c1 + t.volume1)::float8 AS "Interest",'
    ' t.dealid AS "TradeID", t.ticketnum AS "TicketNum", t.tcid AS "TCID", t.status AS "Status",'
    ' t.conftime AS "ConfTime", t.dealtime AS "DealTime", t.bank1id AS "Bank1ID", t.dealerid AS "DealerID",'
    ' t.puredealtype AS "PureDealType", t.dealtype AS "DealType", t.volumep2c1 AS "Volume2",'
    ' t.valdatep2c1 AS "ValDate2"'
    ' FROM tickets t LEFT JOIN currencies c ON c.ccyid = t.ccy1id LEFT JOIN depotaxes x ON x.ccyid = t.ccy1id'
    ' LEFT JOIN currencyrates r ON r.ccyid = t.ccy1id'
    ' WHERE %1$s AND t.puredealtype = 16 AND t.volume1 IS NOT NULL AND t.valdatep1c1 IS NOT NULL'
    ' AND t.valdatep2c1 IS NOT NULL ORDER BY t.ccy1id, t.valdatep1c1, t.ticketnum, t.dealid',
    w, CASE WHEN with_fixed THEN '1 AS "FixedRate",' ELSE '' END);
END $$;

-- Deposit profit and loss of a report day (owner 12).
CREATE OR REPLACE FUNCTION "cnt_ProfitLossDepo"("@UserName" varchar, "@DateReport" timestamp DEFAULT NULL,
  OUT "@RETURN_VALUE" integer, OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE c1 refcursor;
BEGIN
  OPEN c1 FOR EXECUTE kv_profit_depo_sql("@UserName", 12, "@DateReport", false);
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

-- Deposit profit and loss over a range of days (owner 14): one call for the range.
CREATE OR REPLACE FUNCTION "cnt_ProfitLossDepoRange"("@UserName" varchar, OUT "@RETURN_VALUE" integer,
  OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE c1 refcursor;
BEGIN
  OPEN c1 FOR EXECUTE kv_profit_depo_sql("@UserName", 14, NULL, true);
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

-- Dealer results over the stored range of deal dates (owner 13), in USD at the rates
-- of the day: currency deals revalued at their pair's mid rate (both legs of a swap),
-- deposits at their rate against the currency's money-market rate over their term.
CREATE OR REPLACE FUNCTION "cnt_ProfitLossRange"("@UserName" varchar, OUT "@RETURN_VALUE" integer,
  OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE
  c1 refcursor;
  w text := kv_deal_filter("@UserName", 13, true, false);
  d text := kv_date_range("@UserName", 13, 2, 't.dealtime', true);
BEGIN
  IF d IS NOT NULL THEN w := w || ' AND ' || d; END IF;
  OPEN c1 FOR EXECUTE format(
    'SELECT coalesce(s.deskid, 0) AS "Caption", d.dealerid AS "StaffID",'
    ' sum(CASE WHEN d.cldeal = 2 THEN d.usd END)::float8 AS "BrClientDealVolume",'
    ' sum(CASE WHEN d.cldeal = 2 THEN 1 ELSE 0 END) AS "ClientCount", sum(d.usd)::float8 AS "BrDealVolume",'
    ' count(*) AS "DealCount", sum(d.pl)::float8 AS "ProfitLoss" FROM ('
    ' SELECT t.dealerid, t.cldeal, abs(t.volume1)::float8 / nullif(r1.perusd, 0) AS usd,'
    '  CASE WHEN t.puredealtype IN (2, 4, 8) THEN (t.volume1::float8 * (p.midrate - t.exchrate1)'
    '   + coalesce(t.volumep2c1::float8 * (p.midrate - t.exchrate2), 0)) / nullif(r2.perusd, 0)'
    '  WHEN t.puredealtype = 16 THEN (-t.volume1::float8 * (t.deporate - c1.interestrate) / 100.0'
    '   * (t.valdatep2c1 - t.valdatep1c1) / c1.yearlength) / nullif(r1.perusd, 0) ELSE 0 END AS pl'
    ' FROM tickets t LEFT JOIN currencypairs p ON p.pairid = t.pairccy'
    ' LEFT JOIN currencies c1 ON c1.ccyid = t.ccy1id'
    ' LEFT JOIN currencyrates r1 ON r1.ccyid = t.ccy1id LEFT JOIN currencyrates r2 ON r2.ccyid = t.ccy2id'
    ' WHERE %s AND t.volume1 IS NOT NULL) d LEFT JOIN staff s ON s.staffid = d.dealerid'
    ' GROUP BY d.dealerid, s.deskid ORDER BY coalesce(s.deskid, 0), d.dealerid', w);
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

-- Profit and loss per currency (owner 20): the currency legs of the spot, outright
-- and swap deals dealt in the first range (kind 2) with a value date in the second
-- (kind 1), their two USD sums, and the deals behind them.
CREATE OR REPLACE FUNCTION "cnt_ProfitCurrency"("@UserName" varchar, OUT "@RETURN_VALUE" integer,
  OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE
  c1 refcursor;
  c2 refcursor;
  c3 refcursor;
  w text := kv_deal_filter("@UserName", 20, false, false);
  d text := kv_date_range("@UserName", 20, 2, 't.dealtime', true);
  legw text[] := '{}';
  cte text;
BEGIN
  IF d IS NOT NULL THEN w := w || ' AND ' || d; END IF;
  legw := array_remove(legw || kv_date_range("@UserName", 20, 1, 'l.valdate', false)
    || kv_in_list('l.ccy', kv_filter_list("@UserName", 20, 'Currency'), true), NULL);
  cte := format(
    'WITH legs AS ('
    ' SELECT t.ccy1id AS ccy, t.valdatep1c1 AS valdate, t.volume1 AS volume, t.dealid AS tradeid, 1 AS leg'
    '  FROM tickets t WHERE %1$s AND t.puredealtype IN (2, 4, 8) AND t.volume1 IS NOT NULL AND t.valdatep1c1 IS NOT NULL'
    ' UNION ALL SELECT t.ccy2id, t.valdatep1c2, t.volumep1c2, t.dealid, 2 FROM tickets t WHERE %1$s'
    '  AND t.puredealtype IN (2, 4, 8) AND t.ccy2id IS NOT NULL AND t.volumep1c2 IS NOT NULL AND t.valdatep1c2 IS NOT NULL'
    ' UNION ALL SELECT t.ccy1id, t.valdatep2c1, t.volumep2c1, t.dealid, 3 FROM tickets t WHERE %1$s'
    '  AND t.puredealtype = 8 AND t.volumep2c1 IS NOT NULL AND t.valdatep2c1 IS NOT NULL'
    ' UNION ALL SELECT t.ccy2id, t.valdatep2c2, t.volumep2c2, t.dealid, 4 FROM tickets t WHERE %1$s'
    '  AND t.puredealtype = 8 AND t.ccy2id IS NOT NULL AND t.volumep2c2 IS NOT NULL AND t.valdatep2c2 IS NOT NULL),'
    ' chosen AS (SELECT l.* FROM legs l WHERE %2$s) ', w,
    CASE WHEN cardinality(legw) = 0 THEN '1 = 1' ELSE array_to_string(legw, ' AND ') END);
  OPEN c1 FOR EXECUTE cte ||
    'SELECT l.ccy AS "Ccy", l.valdate AS "ValDate", l.volume::float8 AS "Volume",'
    ' l.volume::float8 / nullif(r.perusd, 0) AS "USDVol1", l.volume::float8 / nullif(r.cbperusd, 0) AS "USDVol2",'
    ' l.tradeid AS "TradeID" FROM chosen l LEFT JOIN currencyrates r ON r.ccyid = l.ccy'
    ' ORDER BY l.ccy, l.valdate, l.tradeid, l.leg';
  OPEN c2 FOR EXECUTE cte ||
    'SELECT sum(l.volume::float8 / nullif(r.perusd, 0)) AS "Prl1", sum(l.volume::float8 / nullif(r.cbperusd, 0)) AS "Prl2"'
    ' FROM chosen l LEFT JOIN currencyrates r ON r.ccyid = l.ccy';
  OPEN c3 FOR EXECUTE cte ||
    'SELECT t.dealid AS "TradeID", t.ticketnum AS "TicketNum", t.tcid AS "TCID", t.bank1id AS "Bank1ID",'
    ' t.puredealtype AS "PureDealType", t.dealtype AS "DealType", t.ccy1id AS "Ccy1", t.ccy2id AS "Ccy2",'
    ' t.volume1 AS "Volume1", t.exchrate1 AS "ExchRate1", t.deporate AS "DepoRate", t.exchrate2 AS "ExchRate2",'
    ' t.valdatep1c1 AS "ValDateP1C1", t.valdatep2c1 AS "ValDateP2C1", t.status AS "Status", t.conftime AS "ConfTime",'
    ' t.dealtime AS "DealTime", t.dealerid AS "DealerID" FROM tickets t'
    ' WHERE t.dealid IN (SELECT tradeid FROM chosen) ORDER BY t.dealid';
  "@RESULTS" := ARRAY[c1, c2, c3];
  "@RETURN_VALUE" := 0;
END $$;

GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO korvane_dealer;
