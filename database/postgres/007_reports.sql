-- Korvane deal database on PostgreSQL, schema version 7: the broker tariffs and the
-- procedures of the counterparty position (owner 10), the broker commissions (owner
-- 15) and the deposit report (owner 70).
--
-- As in the earlier versions, the statements are built from the stored filter state
-- with every value quoted as a literal and every column taken from a fixed list.

-- A broker's tariff per currency it charges in: the rate per million of a deal's USD
-- amount and the fee for every trading day with commissions in that currency.
CREATE TABLE BrokerTariffs (
  BrID integer NOT NULL REFERENCES Brokers(BrID),
  CcyID integer NOT NULL REFERENCES Currencies(CcyID),
  CommissionBp double precision NOT NULL DEFAULT 0,
  DailyFee numeric(19,4) NOT NULL DEFAULT 0,
  PRIMARY KEY (BrID, CcyID));

GRANT SELECT ON BrokerTariffs TO korvane_dealer;
GRANT SELECT, INSERT, UPDATE, DELETE ON BrokerTariffs TO korvane_feed;

-- The stored value-date range (kind 2) on one date column, TRUE without one.
CREATE OR REPLACE FUNCTION kv_value_range(usr text, owner integer, expr text) RETURNS text
LANGUAGE sql STABLE AS $$ SELECT coalesce(kv_date_range(usr, owner, 2, expr, false), 'TRUE') $$;

-- The deal columns of the detail window and the ticket, after a report's own.
CREATE OR REPLACE FUNCTION kv_report_deal_fields() RETURNS text LANGUAGE sql IMMUTABLE AS $$
  SELECT 't.dealid AS "TradeID", t.ticketnum AS "TicketNum", t.tcid AS "TCID", t.status AS "Status",'
         ' t.conftime AS "ConfTime", t.dealtime AS "DealTime", t.bank1id AS "Bank1ID", t.dealerid AS "DealerID",'
         ' t.puredealtype AS "PureDealType", t.dealtype AS "DealType"'
$$;

-- The deals of the counterparty position: the stored deal filter (no deal dates) and
-- the netting condition (kind 7).
CREATE OR REPLACE FUNCTION kv_netting_filter(usr text, pairs boolean) RETURNS text
LANGUAGE plpgsql STABLE AS $$
DECLARE
  w text := kv_deal_filter(usr, 10, pairs, false);
  n text := kv_condition(usr, 10, 7, 't');
BEGIN
  IF n IS NOT NULL THEN w := w || ' AND (' || n || ')'; END IF;
  RETURN w;
END $$;

-- Counterparty position per currency: every flow of the spot, outright, swap and
-- deposit deals with its value date in the stored range, summed per deal and
-- currency, ordered by counterparty, currency and deal.
CREATE OR REPLACE FUNCTION "cnt_Netting"("@UserName" varchar, OUT "@RETURN_VALUE" integer,
  OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE
  c1 refcursor;
  w text := kv_netting_filter("@UserName", false);
  cl text := coalesce(kv_in_list('ccy', kv_filter_list("@UserName", 10, 'Currency'), true), 'TRUE');
BEGIN
  OPEN c1 FOR EXECUTE format(
    'WITH legs AS ('
    ' SELECT t.dealid AS tradeid, t.ccy1id AS ccy, t.volume1 AS volume FROM tickets t'
    '  WHERE %1$s AND t.puredealtype IN (2, 4, 8, 16) AND t.volume1 IS NOT NULL AND %2$s'
    ' UNION ALL SELECT t.dealid, t.ccy2id, t.volumep1c2 FROM tickets t'
    '  WHERE %1$s AND t.puredealtype IN (2, 4, 8) AND t.ccy2id IS NOT NULL AND t.volumep1c2 IS NOT NULL AND %3$s'
    ' UNION ALL SELECT t.dealid, t.ccy1id, t.volumep2c1 FROM tickets t'
    '  WHERE %1$s AND t.puredealtype IN (8, 16) AND t.volumep2c1 IS NOT NULL AND %4$s'
    ' UNION ALL SELECT t.dealid, t.ccy2id, t.volumep2c2 FROM tickets t'
    '  WHERE %1$s AND t.puredealtype = 8 AND t.ccy2id IS NOT NULL AND t.volumep2c2 IS NOT NULL AND %5$s)'
    ' SELECT t.counterpartyid AS "CounterpartyID", f.ccy AS "Ccy", f.volume AS "Volume", NULL::float8 AS "Volume2",'
    ' t.valdatep1c1 AS "ValDate", t.valdatep2c1 AS "ValDate2", coalesce(t.exchrate1, t.deporate) AS "Rate",'
    ' t.netting AS "NETTING", %7$s'
    ' FROM (SELECT tradeid, ccy, sum(volume)::float8 AS volume FROM legs WHERE %6$s GROUP BY tradeid, ccy) f'
    ' JOIN tickets t ON t.dealid = f.tradeid ORDER BY t.counterpartyid, f.ccy, t.dealid',
    w, kv_value_range("@UserName", 10, 't.valdatep1c1'), kv_value_range("@UserName", 10, 't.valdatep1c2'),
    kv_value_range("@UserName", 10, 't.valdatep2c1'), kv_value_range("@UserName", 10, 't.valdatep2c2'), cl,
    kv_report_deal_fields());
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

-- Counterparty position per currency pair: the spot, outright and swap deals with a
-- flow in the stored value-date range, with the flows of each currency in it.
CREATE OR REPLACE FUNCTION "cnt_NettingPair"("@UserName" varchar, OUT "@RETURN_VALUE" integer,
  OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE
  c1 refcursor;
  w text := kv_netting_filter("@UserName", true);
  near text := kv_value_range("@UserName", 10, 't.valdatep1c1');
  far text := kv_value_range("@UserName", 10, 't.valdatep2c1');
BEGIN
  OPEN c1 FOR EXECUTE format(
    'SELECT t.counterpartyid AS "CounterpartyID", t.pairccy AS "PairCcy",'
    ' ((CASE WHEN %2$s THEN t.volume1 ELSE 0 END)'
    '  + (CASE WHEN t.puredealtype = 8 AND %3$s THEN coalesce(t.volumep2c1, 0) ELSE 0 END))::float8 AS "Volume",'
    ' ((CASE WHEN %2$s THEN coalesce(t.volumep1c2, 0) ELSE 0 END)'
    '  + (CASE WHEN t.puredealtype = 8 AND %3$s THEN coalesce(t.volumep2c2, 0) ELSE 0 END))::float8 AS "Volume2",'
    ' t.valdatep1c1 AS "ValDate", t.valdatep2c1 AS "ValDate2", t.exchrate1 AS "Rate", t.netting AS "NETTING", %4$s'
    ' FROM tickets t WHERE %1$s AND t.puredealtype IN (2, 4, 8) AND t.pairccy IS NOT NULL'
    ' AND (%2$s OR (t.puredealtype = 8 AND %3$s)) ORDER BY t.counterpartyid, t.pairccy, t.dealid',
    w, near, far, kv_report_deal_fields());
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

-- Broker commissions per broker, trade day and commission currency, with the
-- broker's daily fee in that currency and the sum in US dollars at the rate of the
-- day. Only the trade-date range (kind 1) and the brokers kept as the owner's dealer
-- list filter the deals.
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
  parts := array_remove(ARRAY[kv_date_range("@UserName", 15, 1, 't.dealtime', true),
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

-- The deposit report: the deposits dealt in the stored deal-date range (kind 1), the
-- dealers as their condition (kind 1). Result sets: the rows per currency and trade
-- day with a summary row per currency (Summary 2), the deposits, and their counts.
-- A deposit given earns its rate less the GiveTax share; one taken costs its rate
-- plus TakeTax times the part above MaxTakeRate (a fraction a year).
CREATE OR REPLACE FUNCTION "ncnt_DepoReport1"("@UserName" varchar, OUT "@RETURN_VALUE" integer,
  OUT "@RESULTS" refcursor[])
LANGUAGE plpgsql AS $$
DECLARE
  c1 refcursor;
  c2 refcursor;
  c3 refcursor;
  w text := kv_deal_filter("@UserName", 70, true, true);
  dc text := kv_condition("@UserName", 70, 1, 't');
  d text;
  sums text :=
    'sum(CASE WHEN volume1 < 0 THEN volume1 ELSE 0 END) AS given, sum(CASE WHEN volume1 > 0 THEN volume1 ELSE 0 END) AS taken,'
    ' sum(CASE WHEN volume1 < 0 THEN -volume1 * rate ELSE 0 END) AS gr,'
    ' sum(CASE WHEN volume1 < 0 THEN -volume1 * ratetax ELSE 0 END) AS grt,'
    ' sum(CASE WHEN volume1 > 0 THEN volume1 * rate ELSE 0 END) AS tr,'
    ' sum(CASE WHEN volume1 > 0 THEN volume1 * ratetax ELSE 0 END) AS trt, count(*) AS deals, sum(interest) AS interest,'
    ' sum(CASE WHEN volume1 < 0 THEN interest ELSE 0 END) AS giveinterest,'
    ' sum(CASE WHEN volume1 > 0 THEN interest ELSE 0 END) AS takeinterest';
  figures text :=
    '(given + taken)::float8 AS "Pozition", ((tr - gr) / nullif(given + taken, 0))::float8 AS "PozitionRate",'
    ' ((trt - grt) / nullif(given + taken, 0))::float8 AS "PozitionRateT", given::float8 AS "Given",'
    ' (gr / nullif(-given, 0))::float8 AS "ARGive", (grt / nullif(-given, 0))::float8 AS "ARTGive",'
    ' taken::float8 AS "Taken", (tr / nullif(taken, 0))::float8 AS "ARTake", (trt / nullif(taken, 0))::float8 AS "ARTTake",'
    ' deals AS "Deals", summary AS "Summary", interest::float8 AS "Interest", giveinterest::float8 AS "GiveInterest",'
    ' takeinterest::float8 AS "TakeInterest"';
BEGIN
  IF dc IS NOT NULL THEN w := w || ' AND (' || dc || ')'; END IF;
  d := format(
    'WITH d AS (SELECT t.ccy1id AS ccy, t.tradedate AS odate, c.ccy AS caption, t.ticketnum, t.tcid, t.bank1id,'
    ' t.dealtype, t.dealtime, t.dealerid, t.volume1, t.deporate AS rate, t.valdatep1c1, t.valdatep2c1,'
    ' (coalesce(t.volumep2c1, 0) + t.volume1)::float8 AS interest,'
    ' (CASE WHEN t.volume1 < 0 THEN t.deporate * (1 - coalesce(x.givetax, 0))'
    '  WHEN coalesce(x.taketax, 0) > 0 AND t.deporate > coalesce(x.maxtakerate, 0) * 100'
    '  THEN t.deporate + (t.deporate - x.maxtakerate * 100) * x.taketax ELSE t.deporate END)::float8 AS ratetax,'
    ' (t.valdatep2c1 - t.valdatep1c1) AS days, coalesce(nullif(t.yearlength, 0), 360) AS base, t.depotype,'
    ' t.dealid AS tradeid, t.status, t.conftime'
    ' FROM tickets t LEFT JOIN currencies c ON c.ccyid = t.ccy1id LEFT JOIN depotaxes x ON x.ccyid = t.ccy1id'
    ' WHERE %s AND t.puredealtype = 16 AND t.volume1 IS NOT NULL AND t.deporate IS NOT NULL) ', w);
  OPEN c1 FOR EXECUTE d || format(
    ', days AS (SELECT ccy, odate, 0 AS summary, %1$s FROM d GROUP BY ccy, odate),'
    ' ccys AS (SELECT ccy, 2 AS summary, %1$s FROM d GROUP BY ccy)'
    ' SELECT ccy AS "Ccy", odate AS "ODate", %2$s FROM days UNION ALL SELECT ccy, NULL, %2$s FROM ccys'
    ' ORDER BY "Ccy", "Summary", "ODate"', sums, figures);
  OPEN c2 FOR EXECUTE d ||
    'SELECT ccy AS "Ccy", odate AS "ODate", caption AS "Caption", ticketnum AS "TicketNum", tcid AS "TCID",'
    ' bank1id AS "Bank1ID", dealtype AS "DealType", dealtime AS "DealTime", dealerid AS "DealerID",'
    ' volume1 AS "Volume1", rate AS "Rate", valdatep1c1 AS "ValDateP1C1", valdatep2c1 AS "ValDateP2C1",'
    ' interest AS "Interest", (abs(volume1) * abs(ratetax - rate) / 100.0 * days / base)::float8 AS "Tax",'
    ' ratetax AS "RateTax", depotype AS "DepoType", tradeid AS "TradeID", status AS "Status", conftime AS "ConfTime"'
    ' FROM d ORDER BY ccy, odate, ticketnum, tradeid';
  OPEN c3 FOR EXECUTE d || 'SELECT count(DISTINCT ccy) AS "CcyCount", count(*) AS "DealCount" FROM d';
  "@RESULTS" := ARRAY[c1, c2, c3];
  "@RETURN_VALUE" := 0;
END $$;

GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO korvane_dealer;
