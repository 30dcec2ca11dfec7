// Filters on a recordset: the suite's filter texts select the right rows, Null and
// case rules hold, bad filters fail without losing the current filter.
#include <gtest/gtest.h>

#include <QDateTime>

#include "recordset_fixture.h"

using namespace kv::ado;
using adotest::ids;

namespace {

// A filter text and the TradeIDs (or IDs) it must leave visible, in table order.
struct FilterCase {
  const char* filter;
  std::vector<int> expected;
};

TEST(RecordsetFilter, SelectsTheRows) {
  // Worked cases: Del <> 2 gives {1, 5, 7} while Del <> NULL gives {1, 2, 5, 6, 7}, so rows 2 and
  // 6 hold 2 and a Null never satisfies <>. Bank1ID = NULL matches row 3, yet IN ('deut', 'citi',
  // NULL) gives {1, 6, 8}, so a NULL inside IN matches nothing. Volume = 12.34561 matches nothing
  // while >= 12.34559 takes row 4 at 12.3456, so the literal is not rounded to four places.
  const FilterCase cases[] = {
      {"Summary = False", {1, 2, 4, 6, 7, 8}},
      {"Summary = True", {3, 5}},
      {"summary=false", {1, 2, 4, 6, 7, 8}},
      {"Summary = 0", {1, 2, 4, 6, 7, 8}},
      {"Summary = -1", {3, 5}},
      {"Bank1ID=''", {2, 7}},
      {"Ccy = 840", {1, 3, 8}},
      {"ccy = 840", {1, 3, 8}},
      {"[Ccy] = 840", {1, 3, 8}},
      {"Ccy = '840'", {1, 3, 8}},
      {"Ccy = 5 AND ValDate = #2026-03-02#", {4}},
      {"DealTime >= #2026-03-02# AND DealTime < #2026-03-03# AND Ccy = 840", {1}},
      {"DealTime >= #2026-03-02# AND DealTime < #2026-03-03# AND Ccy = 3", {6}},
      {"(ValDate = #2026-03-02#  AND Ccy = 3) OR (ValDate = #2026-03-04# AND Ccy = 5)", {5, 6}},
      {"Ccy = 3 AND Summary = False AND Del <> 2", {7}},
      {"(Del <> 2 and Ccy <> 840) or (Del = NULL and Ccy <> 840)", {4, 5, 7}},
      {"UserName = 'O''Brien'", {1, 5}},
      {"LinkStr = 'EUR=,[BID,ASK]'", {1, 8}},
      {"LinkStr = ''", {4}},
      {"Rate < 2", {1, 2, 3, 5, 8}},
      {"Rate = 1", {8}},
      {"TradeID < 2.5", {1, 2}},
      {"Del = NULL", {3, 4, 8}},
      {"Del <> NULL", {1, 2, 5, 6, 7}},
      {"Del <> 2", {1, 5, 7}},
      {"Del > NULL", {}},
      {"Volume > 0", {1, 4, 6, 8}},
      {"Volume = 12.3456", {4}},
      {"Volume = -250000.5", {2}},
      {"Volume = 12.34561", {}},
      {"Volume >= 12.34559", {1, 4, 6}},
      {"Bank1ID LIKE 'b%'", {4, 5}},
      {"UserName LIKE '*ONES'", {4, 6}},
      {"TradeID IN (2, 4, 99)", {2, 4}},
      {"Bank1ID IN ('deut', 'citi', NULL)", {1, 6, 8}},
      {"Big > 4000000000", {1}},
      {"Big = 5000000000", {1}},
      {"Big < 0", {3}},
      {"UserName > 'm'", {1, 2, 3, 5}},
      {"ValDate > #2026-03-02#", {3, 5}},
      {"Ccy = 5 OR TradeID = 1 OR Ccy = 3", {1, 4, 5, 6, 7}},
      {"Ccy = 5 OR Bank1ID = NULL", {3, 4, 5}},
      {"(Ccy = 5 OR Ccy = 3) AND (TradeID = 4 OR TradeID = 7 OR Summary = True)", {4, 5, 7}},
  };
  // One recordset serves every case: each setFilter replaces the last filter and does not narrow
  // it further.
  auto rs = adotest::deals();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    rs->setFilter(QString::fromUtf8(c.filter));
    EXPECT_EQ(rs->filter(), QString::fromUtf8(c.filter));
    EXPECT_EQ(rs->recordCount(), static_cast<int>(c.expected.size()));
    EXPECT_EQ(ids(rs), c.expected);
  }
  // An empty QString clears the filter and shows all eight rows again.
  rs->setFilter(QString());
  EXPECT_EQ(rs->recordCount(), 8);
  EXPECT_TRUE(rs->filter().isEmpty());
}

TEST(RecordsetFilter, ThousandsOfOrTermsOnManyRows) {
  auto rs = Recordset::create();
  rs->appendField("TradeID", adInteger);
  rs->open();
  for (int i = 1; i <= 100000; ++i) rs->appendRow({kv::Value(i)});
  QStringList terms;
  // Makes 10,000 terms for the even IDs 2 through 20,000, joined into one filter with OR.
  for (int i = 2; i <= 20000; i += 2) terms << QStringLiteral("TradeID = %1").arg(i);
  rs->setFilter(terms.join(QStringLiteral(" OR ")));
  EXPECT_EQ(rs->recordCount(), 10000);
  rs->moveLast();
  // The last visible row in table order is the highest matching ID.
  EXPECT_EQ(rs->value(0).toInt32(), 20000);
}

struct ErrorCase {
  const char* filter;
  const char* fragment;
};

TEST(RecordsetFilter, BadFiltersFailAndKeepTheCurrentFilter) {
  const ErrorCase cases[] = {
      {"Nope = 1", "there is no field 'Nope'"},
      {"Ccy = 1 OR Nope = 2", "there is no field 'Nope'"},
      {"Ccy = 'abc'", "'abc' cannot be compared with field 'Ccy'"},
      {"ValDate = 'soon'", "cannot be compared with field 'ValDate'"},
      {"Rate LIKE '1%'", "LIKE needs a text field"},
      {"Ccy = ", "value is missing"},
  };
  auto rs = adotest::deals();
  // "Ccy = 840" leaves 1, 3 and 8, and moveNext puts the cursor on 3. Every failed setFilter below
  // must keep that filter, that count and that row.
  rs->setFilter("Ccy = 840");
  rs->moveNext();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    try {
      rs->setFilter(QString::fromUtf8(c.filter));
      ADD_FAILURE() << "no error";
    } catch (const kv::AutomationError& e) {
      // 3001 is the number expected for every bad filter in the list.
      EXPECT_EQ(e.number(), 3001);
      EXPECT_TRUE(e.description().contains(QString::fromUtf8(c.fragment))) << e.description().toStdString();
    }
    EXPECT_EQ(rs->filter(), QStringLiteral("Ccy = 840"));
    EXPECT_EQ(rs->recordCount(), 3);
    EXPECT_EQ(rs->value("TradeID").toInt32(), 3);  // the cursor did not move
  }
}

TEST(RecordsetFilter, EditsUnderAFilter) {
  auto rs = adotest::deals();
  rs->setFilter("Ccy = 840");
  ASSERT_EQ(rs->recordCount(), 3);

  // A new row stays visible until the filter is set again, even when it does not match.
  rs->addNew();
  rs->setValue("TradeID", 9);
  rs->setValue("Ccy", 5);
  rs->update();
  // Three matching rows plus the new one make four, and absolutePosition 4 shows the new row comes
  // last.
  EXPECT_EQ(rs->recordCount(), 4);
  EXPECT_EQ(rs->value("TradeID").toInt32(), 9);
  EXPECT_EQ(rs->absolutePosition(), 4);
  rs->setFilter("Ccy = 840");
  // Setting the filter again drops row 9, whose Ccy of 5 does not match.
  EXPECT_EQ(ids(rs), (std::vector<int>{1, 3, 8}));

  // A changed row keeps its place until the filter is set again.
  rs->moveFirst();
  // Row 1 moves to Ccy 978 and still counts among the three rows until the filter is set again.
  // After that, only 3 and 8 match.
  rs->setValue("Ccy", 978);
  rs->update();
  EXPECT_EQ(rs->recordCount(), 3);
  rs->setFilter(rs->filter());
  EXPECT_EQ(ids(rs), (std::vector<int>{3, 8}));

  // Deleting leaves the cursor on the deleted row until it moves.
  rs->moveFirst();
  rs->deleteCurrent();
  // Of rows 3 and 8, only 8 is left visible. The cursor still sits on the deleted row, so reading
  // a value from it throws.
  EXPECT_EQ(rs->recordCount(), 1);
  EXPECT_THROW(rs->value("TradeID"), kv::AutomationError);
  rs->moveNext();
  EXPECT_EQ(rs->value("TradeID").toInt32(), 8);
  rs->clearFilter();
  EXPECT_EQ(rs->recordCount(), 8);  // 8 + 1 added - 1 deleted
  EXPECT_EQ(ids(rs), (std::vector<int>{1, 2, 4, 5, 6, 7, 8, 9}));
}

TEST(RecordsetFilter, RowsAddedThroughACloneReachAFilteredView) {
  auto rs = adotest::deals();
  rs->setFilter("Ccy = 5");
  rs->setSort("TradeID DESC");
  auto other = rs->clone();
  other->addNew();
  other->setValue("TradeID", 10);
  other->setValue("Ccy", 5);
  other->update();
  other->addNew();
  other->setValue("TradeID", 11);
  other->setValue("Ccy", 3);
  other->update();
  // Row 10 has Ccy 5 and joins the original's filtered view, sorted descending. Row 11 has Ccy 3
  // and stays out.
  EXPECT_EQ(ids(rs), (std::vector<int>{10, 5, 4}));
  // The clone counts all 8 + 2 rows, so it does not share the original's filter.
  EXPECT_EQ(other->recordCount(), 10);
}

TEST(RecordsetFilter, FindMovesToTheNextMatch) {
  auto rs = adotest::deals();
  rs->moveFirst();
  // Find starts at the current row. With a skip of 1, the search starts one row past the current
  // one. Passing the last match leaves the cursor at EOF.
  rs->find("Ccy = 840");
  EXPECT_EQ(rs->value("TradeID").toInt32(), 1);
  rs->find("Ccy = 840", 1);
  EXPECT_EQ(rs->value("TradeID").toInt32(), 3);
  rs->find("Ccy = 840", 1);
  EXPECT_EQ(rs->value("TradeID").toInt32(), 8);
  rs->find("Ccy = 840", 1);
  EXPECT_TRUE(rs->eof());
  rs->moveLast();
  // The third argument set to false searches backward. LIKE ignores case here, and the doubled
  // quote stands for one quote. Passing the first match leaves the cursor at BOF.
  rs->find("UserName LIKE 'o''b%'", 0, false);
  EXPECT_EQ(rs->value("TradeID").toInt32(), 5);
  rs->find("UserName LIKE 'o''b%'", 1, false);
  EXPECT_EQ(rs->value("TradeID").toInt32(), 1);
  rs->find("UserName LIKE 'o''b%'", 1, false);
  EXPECT_TRUE(rs->bof());
  // Find takes only a single condition, so a criterion joined with AND throws.
  EXPECT_THROW(rs->find("Ccy = 1 AND Ccy = 2"), kv::AutomationError);
}

}  // namespace

namespace {

TEST(RecordsetFilter, VariantColumnsCompareByValue) {
  auto rs = Recordset::create();
  rs->appendField("ID", adInteger);
  rs->appendField("V", adVariant);
  rs->open();
  const kv::Value values[] = {kv::Value(5), kv::Value("abc"), kv::Value::null(), kv::Value(5.0),
                              kv::Value("ABD"), kv::Value(adotest::day(2026, 3, 2)), kv::Value(), kv::Value(-2)};
  int id = 0;
  for (const auto& v : values) rs->appendRow({kv::Value(++id), v});
  // V = 5 matches both the int 5 and the double 5.0. 'ABC' matches "abc" but not "ABD". V <> NULL
  // keeps row 7, whose Empty is not Null. V < 0 takes only the -2 in row 8.
  const FilterCase cases[] = {
      {"V = 5", {1, 4}},
      {"V = 'ABC'", {2}},
      {"V LIKE 'ab%'", {2, 5}},
      {"V = NULL", {3}},
      {"V <> NULL", {1, 2, 4, 5, 6, 7, 8}},
      {"V < 0", {8}},
      {"V IN (5, 'abd')", {1, 4, 5}},
      {"V = #2026-03-02#", {6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    rs->setFilter(QString::fromUtf8(c.filter));
    std::vector<int> got;
    for (Bookmark b : rs->visibleRows()) got.push_back(rs->valueAt(b, 0).toInt32());
    EXPECT_EQ(got, c.expected);
  }
  // Sorting: Null and Empty first, numbers by value, texts without case.
  rs->clearFilter();
  // The rows left are 1 (5), 4 (5.0), 6 (a date), 7 (Empty) and 8 (-2).
  rs->setFilter("V <> 'abc' AND V <> 'abd' AND V <> NULL");
  rs->setSort("V DESC, ID");
  std::vector<int> got;
  for (Bookmark b : rs->visibleRows()) got.push_back(rs->valueAt(b, 0).toInt32());
  // In descending order the date comes first. The tie between 5 and 5.0 is broken by ID ascending,
  // then -2 follows, and Empty comes last.
  EXPECT_EQ(got, (std::vector<int>{6, 1, 4, 8, 7}));
}

}  // namespace

namespace {

// Date-times around 30 Dec 1899, where the serials turn negative: the value model keeps
// the day negative and the time positive (29 Dec 05:00 is -1.2083, 18:00 is -1.75), so
// the raw serials of such a day run backwards. Filters, Find and sorts take them as
// points in time, in a date field and in a variant field, and numbers beside them as
// serials.
TEST(RecordsetFilter, DateTimesBefore1900CompareAsPointsInTime) {
  // Builds a date-time Value on the given day of December 1899 at the given whole hour.
  const auto at = [](int day, int hour) {
    return kv::Value(kv::Date::fromQDateTime(QDateTime(QDate(1899, 12, day), QTime(hour, 0))));
  };
  auto rs = Recordset::create();
  rs->appendField("ID", adInteger);
  rs->appendField("Ts", adDate, 8, adFldIsNullable);
  rs->appendField("V", adVariant);
  rs->appendField("Rate", adDouble);  // with Ts, too wide for the packed sort keys
  rs->open();
  // In time order: 5, 3, 1, 8, 2, 7, 4; 6 is Null.
  const kv::Value times[] = {at(29, 5), at(29, 18), at(29, 0), at(30, 6), at(28, 23), kv::Value::null(), at(30, 0), at(29, 12)};
  const double rates[] = {-1e300, 2.5, 1e300, -0.25, 7.75, 1.5, -3.5, 1e-300};
  ASSERT_EQ(times[0].toDate().serial, -1 - 5 / 24.0);
  // Ts and V get the same value on each row, so the same filter cases can run against a date field
  // and a variant field.
  for (int i = 0; i < 8; ++i) rs->appendRow({kv::Value(i + 1), times[i], times[i], kv::Value(rates[i])});

  // Row 2 at 18:00 is serial -1.75, below -1.5 for 12:00, yet it matches only "> 12:00". That
  // shows comparison by point in time. The number -1.5 likewise becomes 29 Dec 12:00, so Ts > -1.5
  // gives the later rows 2, 4 and 7 and excludes row 8, which falls exactly at 12:00.
  const FilterCase cases[] = {
      {"Ts < #1899-12-29 12:00#", {1, 3, 5}},
      {"Ts > #1899-12-29 12:00#", {2, 4, 7}},
      {"Ts = #1899-12-29 12:00#", {8}},
      {"Ts <= #1899-12-29 05:00#", {1, 3, 5}},
      {"Ts >= #1899-12-29 05:00#", {1, 2, 4, 7, 8}},
      {"Ts <> #1899-12-29 05:00#", {2, 3, 4, 5, 7, 8}},
      {"Ts >= #1899-12-29# AND Ts < #1899-12-30#", {1, 2, 3, 8}},
      {"Ts < #1899-12-29#", {5}},
      {"Ts > #1899-12-28 22:00# AND Ts < #1899-12-29 06:00#", {1, 3, 5}},
      {"Ts IN (#1899-12-29 18:00#, #1899-12-30 06:00#)", {2, 4}},
      {"Ts = #1899-12-29 18:00# OR Ts = #1899-12-28 23:00#", {2, 5}},
      {"Ts < 0", {1, 2, 3, 5, 8}},   // a number is a serial: 30 Dec 00:00
      {"Ts > -1.5", {2, 4, 7}},      // -1.5: 29 Dec 12:00
      {"Ts = NULL", {6}},
      {"Ts < NULL", {}},
  };
  for (const char* field : {"Ts", "V"}) {
    for (const auto& c : cases) {
      QString filter = QString::fromUtf8(c.filter);
      // The field name is substituted textually, and no other part of these filter texts contains
      // "Ts".
      filter.replace(QStringLiteral("Ts"), QLatin1String(field));
      SCOPED_TRACE(filter.toStdString());
      rs->setFilter(filter);
      EXPECT_EQ(ids(rs, "ID"), c.expected);
    }
  }
  rs->clearFilter();
  rs->moveFirst();
  // In table order, row 1 at 05:00 is not after noon and row 2 at 18:00 is, so Find stops on 2.
  rs->find("Ts > #1899-12-29 12:00#");
  EXPECT_EQ(rs->value("ID").toInt32(), 2);

  struct SortCase {
    const char* sort;
    std::vector<int> expected;
  };
  // The Null in row 6 sorts first ascending and last descending. The times are all distinct, so
  // Rate as a second key leaves the order unchanged.
  const SortCase sorts[] = {
      {"Ts", {6, 5, 3, 1, 8, 2, 7, 4}},
      {"Ts DESC", {4, 7, 2, 8, 1, 3, 5, 6}},
      {"Ts, Rate", {6, 5, 3, 1, 8, 2, 7, 4}},
      {"Ts DESC, Rate DESC", {4, 7, 2, 8, 1, 3, 5, 6}},
      {"V", {6, 5, 3, 1, 8, 2, 7, 4}},
      {"V DESC", {4, 7, 2, 8, 1, 3, 5, 6}},
  };
  for (const auto& c : sorts) {
    SCOPED_TRACE(c.sort);
    rs->setSort(QString::fromUtf8(c.sort));
    EXPECT_EQ(ids(rs, "ID"), c.expected);
  }
}

}  // namespace
