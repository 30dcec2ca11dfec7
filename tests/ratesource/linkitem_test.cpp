// Link item strings: the tenor rules for value dates as seen from a given day, the
// weekend rule and the spreadsheet test mode.
#include <gtest/gtest.h>

#include "linkitem.h"

namespace {

using kv::ostrel::LinkBuilder;

// Shortens the many date literals of the table below.
QDate d(int y, int m, int day) { return QDate(y, m, day); }

// One table row: the day the tenor is reckoned from, the value date asked for, and the tenor
// expected.
struct TenorCase {
  QDate today;
  QDate valueDate;
  const char* expected;  // "" no item; "-" spot; else the tenor
};

class BuildLinkTest : public ::testing::TestWithParam<TenorCase> {};

TEST_P(BuildLinkTest, GivesTheTenorItemOfTheDate) {
  const TenorCase& c = GetParam();
  LinkBuilder b;
  // The currency goes in lower case while every expected item is upper case, so each case also
  // checks that the currency is upper-cased.
  const QString item = b.BuildLink(QStringLiteral("eur"), c.valueDate, c.today);
  const QString expected = QString::fromLatin1(c.expected);
  // An empty expectation means a null string. Otherwise the spot item always comes first, and a
  // tenor adds a second item after a semicolon: from Monday 2 March, Thursday 5 March gives
  // "EUR=,[BID,ASK];EURSN=,[BID,ASK]".
  if (expected.isEmpty()) EXPECT_EQ(item, QString()) << qPrintable(c.valueDate.toString(Qt::ISODate));
  else if (expected == QLatin1String("-")) EXPECT_EQ(item, QStringLiteral("EUR=,[BID,ASK]"));
  else
    EXPECT_EQ(item, QStringLiteral("EUR=,[BID,ASK];EUR%1=,[BID,ASK]").arg(expected))
        << qPrintable(c.valueDate.toString(Qt::ISODate));
}

// 2 March 2026 is a Monday.
INSTANTIATE_TEST_SUITE_P(
    Dated, BuildLinkTest,
    ::testing::Values(
        // Today Monday 2 March.
        TenorCase{d(2026, 3, 2), d(2026, 3, 2), "ON"}, TenorCase{d(2026, 3, 2), d(2026, 3, 3), "TN"},
        TenorCase{d(2026, 3, 2), d(2026, 3, 4), "-"}, TenorCase{d(2026, 3, 2), d(2026, 3, 5), "SN"},
        TenorCase{d(2026, 3, 2), d(2026, 3, 6), ""}, TenorCase{d(2026, 3, 2), d(2026, 3, 9), ""},
        TenorCase{d(2026, 3, 2), d(2026, 3, 18), ""}, TenorCase{d(2026, 3, 2), d(2026, 3, 11), "SW"},
        TenorCase{d(2026, 3, 2), d(2026, 3, 16), "2W"}, TenorCase{d(2026, 3, 2), d(2026, 5, 4), "2M"},
        TenorCase{d(2026, 3, 2), d(2026, 4, 6), ""}, TenorCase{d(2026, 3, 2), d(2027, 3, 4), "1Y"},
        TenorCase{d(2026, 3, 2), d(2027, 3, 5), ""}, TenorCase{d(2026, 3, 2), d(2026, 3, 7), ""},
        TenorCase{d(2026, 3, 2), d(2026, 3, 1), ""}, TenorCase{d(2026, 3, 2), d(2025, 12, 31), ""},
        // Today Friday 6 March.
        TenorCase{d(2026, 3, 6), d(2026, 3, 6), "ON"}, TenorCase{d(2026, 3, 6), d(2026, 3, 9), "TN"},
        TenorCase{d(2026, 3, 6), d(2026, 3, 10), "-"}, TenorCase{d(2026, 3, 6), d(2026, 3, 11), "SN"},
        TenorCase{d(2026, 3, 6), d(2026, 3, 17), "SW"}, TenorCase{d(2026, 3, 6), d(2026, 3, 20), "2W"},
        TenorCase{d(2026, 3, 6), d(2026, 4, 10), "1M"},
        // Today Saturday 7 March: the start is the Friday before.
        TenorCase{d(2026, 3, 7), d(2026, 3, 6), "ON"}, TenorCase{d(2026, 3, 7), d(2026, 3, 9), "TN"},
        TenorCase{d(2026, 3, 7), d(2026, 3, 10), "-"},
        // Today Wednesday 4 March: a spot on Friday reaches one month by the Sunday after.
        TenorCase{d(2026, 3, 4), d(2026, 4, 6), "1M"}, TenorCase{d(2026, 3, 4), d(2026, 4, 8), "1M"},
        TenorCase{d(2026, 3, 4), d(2026, 4, 7), ""}));

// Saturday and Sunday both become the Friday before, and a Friday stays as it is.
TEST(WeekendToFriday, MovesSaturdayAndSundayBackKeepingTheTime) {
  EXPECT_EQ(kv::ostrel::WeekendToFriday(d(2026, 3, 7)), d(2026, 3, 6));
  EXPECT_EQ(kv::ostrel::WeekendToFriday(d(2026, 3, 8)), d(2026, 3, 6));
  EXPECT_EQ(kv::ostrel::WeekendToFriday(d(2026, 3, 6)), d(2026, 3, 6));
  // Half a day is added to Sunday's serial. The check on the fraction below shows that only the
  // whole days change while the time of day is kept.
  const kv::Date sundayNoon = kv::Date::fromSerial(kv::Date::fromQDate(d(2026, 3, 8)).serial + 0.5);
  const kv::Date friday = kv::ostrel::WeekendToFriday(sundayNoon);
  EXPECT_EQ(friday.toQDate(), d(2026, 3, 6));
  EXPECT_DOUBLE_EQ(friday.serial - std::floor(friday.serial), 0.5);
}

// In test mode every call gets the next cell pair, whatever the currency and dates.
TEST(ExcelTestMode, HandsOutCellPairsWhateverTheDate) {
  LinkBuilder b;
  b.setExcelTestMode(true);
  QStringList items;
  // Saturday 7 March seen from Monday 2 March gives no item in normal mode, yet each call here
  // still gets a pair.
  for (int i = 0; i < 10; ++i) items << b.BuildLink(QStringLiteral("EUR"), d(2026, 3, 7), d(2026, 3, 2));
  EXPECT_EQ(items.front(), QStringLiteral("R1C1:R1C2"));
  EXPECT_EQ(items[1], QStringLiteral("R1C2:R1C3"));
  EXPECT_EQ(items[8], QStringLiteral("R1C9:R1C10"));
  // A row holds nine pairs, so the tenth call wraps: R1C9:R1C10 is followed by R2C1:R2C2.
  EXPECT_EQ(items[9], QStringLiteral("R2C1:R2C2"));
  // Leaving the test mode does not reset the cursor.
  b.setExcelTestMode(false);
  // Wednesday 4 March is the spot day seen from Monday 2 March, so normal mode gives the bare spot
  // item.
  EXPECT_EQ(b.BuildLink(QStringLiteral("EUR"), d(2026, 3, 4), d(2026, 3, 2)), QStringLiteral("EUR=,[BID,ASK]"));
  b.setExcelTestMode(true);
  // R2C2:R2C3 follows the last pair handed out, so the normal-mode call neither reset the cursor
  // nor moved it on.
  EXPECT_EQ(b.BuildLink(QStringLiteral("EUR"), d(2026, 3, 4), d(2026, 3, 2)), QStringLiteral("R2C2:R2C3"));
}

}  // namespace
