// Values from the feed: spot pairs, four-field tenor values, the terminal's markers,
// text that is no number, numbers that cannot be a rate, and the fixed number format
// whatever the user's locale.
#include <gtest/gtest.h>

#include <QLocale>
#include <QStringList>

#include <cmath>

#include "feedvalue.h"

namespace {

using kv::ostrel::FeedValue;
using kv::ostrel::parseFeedValue;

struct ValueCase {
  const char* name;
  QString value;
  double rang;
  qint64 days;
  FeedValue::Outcome outcome;
  double bid, ask;
  const char* error;
};

class FeedValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(FeedValueTest, ReadsTheValue) {
  const ValueCase& c = GetParam();
  const FeedValue v = parseFeedValue(c.value, c.rang, c.days);
  EXPECT_EQ(v.outcome, c.outcome);
  EXPECT_EQ(v.errorText(), QString::fromLatin1(c.error));
  if (c.outcome == FeedValue::Rate) {
    EXPECT_NEAR(v.bid, c.bid, 1e-12);
    EXPECT_NEAR(v.ask, c.ask, 1e-12);
    EXPECT_EQ(v.isError(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, FeedValueTest,
    ::testing::Values(
        ValueCase{"spot", "1.1050\t1.1052", 1, 2, FeedValue::Rate, 1.105, 1.1052, ""},
        ValueCase{"scaled", "1.1050\t1.1052", 100, 2, FeedValue::Rate, 0.01105, 0.011052, ""},
        ValueCase{"noScale", "1.1050\t1.1052", 0, 2, FeedValue::Rate, 1.105, 1.1052, ""},
        ValueCase{"forward", "1.1000\t1.1002\t25\t26", 1, 2, FeedValue::Rate, 1.1025, 1.1028, ""},
        ValueCase{"tomorrow", "1.1000\t1.1002\t3\t4", 1, 1, FeedValue::Rate, 1.0997, 1.0998, ""},
        ValueCase{"pointsNotNumbers", "1.1\t1.2\tx\ty", 1, 30, FeedValue::Rate, 1.1, 1.2, ""},
        ValueCase{"trailingNul", QStringLiteral("1.1050\t1.1052") + QChar(0), 1, 2, FeedValue::Rate, 1.105, 1.1052, ""},
        ValueCase{"awaited", "#N/A", 1, 2, FeedValue::Awaited, 0, 0, "Query..."},
        ValueCase{"noData", "#N/A No data", 1, 2, FeedValue::NotFound, 0, 0, "Data Not Found!"},
        ValueCase{"valueError", "1.1\t#VALUE!", 1, 2, FeedValue::NotFound, 0, 0, "Data Not Found!"},
        ValueCase{"empty", "", 1, 2, FeedValue::NotFound, 0, 0, "Data Not Found!"},
        ValueCase{"lowerCaseMarker", "#n/a", 1, 2, FeedValue::NotNumeric, 0, 0, "Input Data Not Numeric"},
        ValueCase{"text", "abc\t1.2", 1, 2, FeedValue::NotNumeric, 0, 0, "Input Data Not Numeric"},
        ValueCase{"singleNumber", "1.2", 1, 2, FeedValue::NotNumeric, 0, 0, "Input Data Not Numeric"},
        ValueCase{"decimalComma", "1,1050\t1,1052", 1, 2, FeedValue::NotNumeric, 0, 0, "Input Data Not Numeric"},
        // Numbers that cannot be a rate are refused as "#N/A" is: the row waits.
        ValueCase{"huge", "1e308\t1e308", 1, 2, FeedValue::Awaited, 0, 0, "Query..."},
        ValueCase{"beyondAmounts", "1e23\t1.1", 1, 2, FeedValue::Awaited, 0, 0, "Query..."},
        ValueCase{"denormal", "1e-320\t1e-320", 1, 2, FeedValue::Awaited, 0, 0, "Query..."},
        ValueCase{"inverseBeyondAmounts", "1e-15\t1e-15", 1, 2, FeedValue::Awaited, 0, 0, "Query..."},
        ValueCase{"zero", "0\t1.1", 1, 2, FeedValue::Awaited, 0, 0, "Query..."},
        ValueCase{"negative", "-1.1\t1.2", 1, 2, FeedValue::Awaited, 0, 0, "Query..."},
        ValueCase{"pointsBelowZero", "0.0001\t0.0002\t-5\t-5", 1, 30, FeedValue::Awaited, 0, 0, "Query..."},
        ValueCase{"scaledBelowTheSmallest", "1e-12\t1e-12", 1000, 2, FeedValue::Awaited, 0, 0, "Query..."},
        ValueCase{"largestAmount", "922337203685477\t922337203685477", 1, 2, FeedValue::Rate, 922337203685477.0,
                  922337203685477.0, ""},
        ValueCase{"smallRate", "0.000001\t0.000002", 1, 2, FeedValue::Rate, 0.000001, 0.000002, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A number of the feed reads as the C locale reads it (without group separators),
// whatever its form: the plain decimals the feed writes, numbers near the limits of a
// double's precision, and every other form.
TEST(FeedValue, ReadsEveryNumberAsTheCLocaleDoes) {
  QLocale c = QLocale::c();
  c.setNumberOptions(QLocale::RejectGroupSeparator);
  QStringList texts = {"1.0850", "-1.0850", "+1.0850", "0", "-0", "00012.5000", "25", "922337203685477.5807",
                       "0.1", "0.30000000000000004", "9007199254740993", "1.7976931348623157", "123456789012345678901234567890",
                       "1.", ".5", "-.5", "1e5", "2E-4", " 1.5 ", "1.2.3", "-", "+", "", "1-2", "1,5", "1,000.5",
                       "inf", "nan", "0x10", "１.５", "1.5\t", "--1", "+-1", "1.0000000000000000000000000000000000001",
                       "0.0000000000000000000000000000000000001"};
  // Decimals of every length up to seventeen digits, on either side of the point.
  quint64 x = 88172645463325252ULL;
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const QString digits = QString::number(x % 100000000000000000ULL);
    const int point = static_cast<int>(x % static_cast<quint64>(digits.size()));
    texts << (i % 2 ? QStringLiteral("-") : QString()) + digits.left(point + 1) + QLatin1Char('.') + digits.mid(point + 1) +
                 QLatin1Char('0');
  }
  for (const QString& t : texts) {
    bool ok = false;
    const double expected = c.toDouble(t.trimmed(), &ok);
    const auto got = kv::ostrel::parseFeedNumber(t);
    SCOPED_TRACE(t.toStdString());
    ASSERT_EQ(got.has_value(), ok && std::isfinite(expected));
    if (got) {
      EXPECT_EQ(*got, expected);
    }
  }
}

TEST(FeedValue, ReadsTheFixedFormatUnderALocaleWithADecimalComma) {
  const QLocale saved;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  const FeedValue v = parseFeedValue(QStringLiteral("1.1050\t1.1052\t2,5\t3"), 1, 10);
  QLocale::setDefault(saved);
  EXPECT_EQ(v.outcome, FeedValue::Rate);
  EXPECT_NEAR(v.bid, 1.105, 1e-12);  // the points "2,5" are no number: the bid stays spot
  EXPECT_NEAR(v.ask, 1.1055, 1e-12);
}

}  // namespace
