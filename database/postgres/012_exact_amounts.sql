-- Korvane deal database on PostgreSQL, schema version 12: the amounts that the
-- procedures compute from amounts (sums per group, a deal's flows added up, a day's
-- fee added to its commissions) come as amounts, exact to the ten-thousandth, where
-- they came as double precision, which is exact only below about 900,000,000,000
-- (the views read them as amounts). The embedded database computes them exactly as
-- well. They are numeric(38,4): a sum beyond the range of an amount reaches the client,
-- which refuses it with error 6 as the embedded database does. Rates, amounts in US
-- dollars and other figures computed with a rate stay double precision.
--
-- The functions are those of versions 4, 6, 7, 8 and 9 with only the types of these
-- columns changed.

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
    ' (t.volumep2c1 + t.volume1)::numeric(38,4) AS "Interest", t.volumep2c1 AS "Volume2",'
    ' t.valdatep2c1 AS "ValDate2", t.dealtime AS "DealTime", t.dealid AS "TradeID", t.ticketnum AS "TicketNum",'
    ' t.tcid AS "TCID", t.status AS "Status", t.conftime AS "ConfTime", t.bank1id AS "Bank1ID",'
    ' t.dealerid AS "DealerID", t.puredealtype AS "PureDealType", t.dealtype AS "DealType"'
    ' FROM tickets t WHERE %s AND t.puredealtype = 16 AND t.volume1 IS NOT NULL'
    ' ORDER BY t.ccy1id, t.valdatep1c1, t.ticketnum', w);
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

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
    ' t.valdatep1c1 AS "ValDate", t.valdatep2c1 AS "MatDate", (t.volumep2c1 + t.volume1)::numeric(38,4) AS "Interest",'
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
    ' FROM (SELECT tradeid, ccy, sum(volume)::numeric(38,4) AS volume FROM legs WHERE %6$s GROUP BY tradeid, ccy) f'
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
    '  + (CASE WHEN t.puredealtype = 8 AND %3$s THEN coalesce(t.volumep2c1, 0) ELSE 0 END))::numeric(38,4) AS "Volume",'
    ' ((CASE WHEN %2$s THEN coalesce(t.volumep1c2, 0) ELSE 0 END)'
    '  + (CASE WHEN t.puredealtype = 8 AND %3$s THEN coalesce(t.volumep2c2, 0) ELSE 0 END))::numeric(38,4) AS "Volume2",'
    ' t.valdatep1c1 AS "ValDate", t.valdatep2c1 AS "ValDate2", t.exchrate1 AS "Rate", t.netting AS "NETTING", %4$s'
    ' FROM tickets t WHERE %1$s AND t.puredealtype IN (2, 4, 8) AND t.pairccy IS NOT NULL'
    ' AND (%2$s OR (t.puredealtype = 8 AND %3$s)) ORDER BY t.counterpartyid, t.pairccy, t.dealid',
    w, near, far, kv_report_deal_fields());
  "@RESULTS" := ARRAY[c1];
  "@RETURN_VALUE" := 0;
END $$;

-- Broker commissions (as in schema version 9).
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
    ' coalesce(f.dailyfee, 0)::numeric(19,4) AS "DailyVolume",'
    ' (b.dealsvolume + coalesce(f.dailyfee, 0))::numeric(38,4) AS "SumVolume",'
    ' ((b.dealsvolume + coalesce(f.dailyfee, 0)) / nullif(r.perusd, 0))::float8 AS "USDSum",'
    ' coalesce(r.perusd, 0)::float8 AS "RecRate" FROM ('
    ' SELECT t.brokerid AS brid, t.tradedate AS ttdate, c.ccyid AS ccy, sum(t.commission)::numeric(38,4) AS dealsvolume'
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
    '(given + taken)::numeric(38,4) AS "Pozition", ((tr - gr) / nullif(given + taken, 0))::float8 AS "PozitionRate",'
    ' ((trt - grt) / nullif(given + taken, 0))::float8 AS "PozitionRateT", given::numeric(38,4) AS "Given",'
    ' (gr / nullif(-given, 0))::float8 AS "ARGive", (grt / nullif(-given, 0))::float8 AS "ARTGive",'
    ' taken::numeric(38,4) AS "Taken", (tr / nullif(taken, 0))::float8 AS "ARTake", (trt / nullif(taken, 0))::float8 AS "ARTTake",'
    ' deals AS "Deals", summary AS "Summary", interest::numeric(38,4) AS "Interest", giveinterest::numeric(38,4) AS "GiveInterest",'
    ' takeinterest::numeric(38,4) AS "TakeInterest"';
BEGIN
  IF dc IS NOT NULL THEN w := w || ' AND (' || dc || ')'; END IF;
  d := format(
    'WITH d AS (SELECT t.ccy1id AS ccy, t.tradedate AS odate, c.ccy AS caption, t.ticketnum, t.tcid, t.bank1id,'
    ' t.dealtype, t.dealtime, t.dealerid, t.volume1, t.deporate AS rate, t.valdatep1c1, t.valdatep2c1,'
    ' (coalesce(t.volumep2c1, 0) + t.volume1)::numeric(38,4) AS interest,'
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
    ' sum(CASE WHEN %2$s THEN l.volume ELSE 0 END)::numeric(38,4) AS "moveOVP",'
    ' sum(CASE WHEN NOT (%2$s) AND l.volume < 0 THEN l.volume ELSE 0 END)::numeric(38,4) AS "Sell",'
    ' sum(CASE WHEN NOT (%2$s) AND l.volume >= 0 THEN l.volume ELSE 0 END)::numeric(38,4) AS "Buy",'
    ' count(*) AS "Deals", coalesce(sum(l.com), 0)::numeric(38,4) AS "Comission",'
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

GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO korvane_dealer;
