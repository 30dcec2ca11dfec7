// Currency arithmetic, Variant arithmetic and comparison, dates, arrays, the
// QVariant bridge and the error helpers.

#include <gtest/gtest.h>

#include <QObject>

#include "automation/value.h"
#include "locale_guard.h"

using namespace kv;

namespace {

// Parses with the C locale, so the decimal separator is always a point whatever locale the test
// machine uses. The optional result is dereferenced as it is, so callers pass only texts that
// parse.
Currency cur(const char* text) { return *parseCurrency(QString::fromLatin1(text), QLocale::c()); }

template <class F>
int errorOf(F&& f) {
  try {
    f();
  } catch (const AutomationError& e) {
    return e.number();
  }
  return 0;
}

// Currency holds four decimal places as a scaled integer, so 100000 additions of 0.01 come to
// exactly 1000. The same sum in double collects rounding error.
TEST(CurrencyMath, SumsDoNotDrift) {
  Currency sum;
  double dsum = 0;
  for (int i = 0; i < 100000; ++i) {
    sum = sum + Currency::fromDouble(0.01);
    dsum += 0.01;
  }
  EXPECT_EQ(sum, cur("1000"));
  EXPECT_NE(dsum, 1000.0);  // the reason Currency exists
  // The Variant sum of Currency values stays Currency and exact.
  Value total(std::int16_t(0));
  // total starts as an Integer 0. The first addition of a Currency turns it into Currency, and
  // 1000 × 0.1 then gives exactly 100.
  for (int i = 0; i < 1000; ++i) total = add(total, Value(cur("0.1")));
  // ASSERT rather than EXPECT, so toCurrency is never reached on a result of another type.
  ASSERT_EQ(total.type(), VarType::Currency);
  EXPECT_EQ(total.toCurrency(), cur("100"));
}

// Ties at the fifth decimal go to the even fourth digit. For example, 1.2345 × 0.5 = 0.61725 keeps
// its even 2 and gives 0.6172, while 1.2355 × 0.5 = 0.61775 has an odd 7 and rounds up to 0.6178.
TEST(CurrencyMath, ProductsAndQuotientsRoundHalfEven) {
  struct Case {
    const char *a, *b;
    char op;
    const char* expected;
  } cases[] = {
      {"1.2345", "0.5", '*', "0.6172"},   // 0.61725 -> even
      {"1.2355", "0.5", '*', "0.6178"},   // 0.61775 -> even
      {"-1.2345", "0.5", '*', "-0.6172"},
      {"1", "3", '/', "0.3333"},
      {"2", "3", '/', "0.6667"},
      {"-2", "3", '/', "-0.6667"},
      {"0.0001", "2", '/', "0"},          // 0.00005 -> even (0)
      {"0.0003", "2", '/', "0.0002"},     // 0.00015 -> even (0.0002)
  };
  for (const auto& c : cases) {
    // The op character chooses between the two operators, and a failure message shows both
    // operands and the result.
    Currency r = c.op == '*' ? cur(c.a) * cur(c.b) : cur(c.a) / cur(c.b);
    EXPECT_EQ(r, cur(c.expected)) << c.a << c.op << c.b << " gave " << r.toString().toStdString();
  }
}

TEST(CurrencyMath, Errors) {
  // max is the largest scaled value, 922337203685477.5807. Adding the smallest unit, 0.0001,
  // cannot be held.
  const Currency max = Currency::fromScaled(INT64_MAX);
  EXPECT_EQ(errorOf([&] { (void)(max + cur("0.0001")); }), err::Overflow);
  // -max - 0.0001 would be exactly INT64_MIN, which still fits. It takes 0.0002 to go past the
  // bottom of the range.
  EXPECT_EQ(errorOf([&] { (void)(-max - cur("0.0002")); }), err::Overflow);
  EXPECT_EQ(errorOf([&] { (void)(max * cur("2")); }), err::Overflow);
  EXPECT_EQ(errorOf([&] { (void)(cur("1") / Currency{}); }), err::DivisionByZero);
  // 0/0 is expected to report Overflow, while a nonzero value divided by zero reports
  // DivisionByZero.
  EXPECT_EQ(errorOf([&] { (void)(Currency{} / Currency{}); }), err::Overflow);
  // INT64_MIN has no positive counterpart of the same width, so negating it cannot be held.
  EXPECT_EQ(errorOf([&] { (void)-Currency::fromScaled(INT64_MIN); }), err::Overflow);
  // toString drops trailing zeros of the fraction but keeps every significant digit, down to
  // 0.0001.
  EXPECT_EQ(cur("-12.3400").toString(), QStringLiteral("-12.34"));
  EXPECT_EQ(cur("0.0001").toString(), QStringLiteral("0.0001"));
}

// Each case pairs a computed result with the value of the type the operation should produce. For
// example, Integer 32767 + 1 gives Long 32768, Long INT32_MAX + 1 goes to Double, true counts as
// -1 so true + true gives Integer -2, and Date minus Date gives Double days (46085.5 - 46083 =
// 2.5).
TEST(Arithmetic, ResultTypesAndPromotion) {
  struct Case {
    const char* name;
    Value result;
    Value expected;
  } cases[] = {
      {"int16 overflow widens", add(Value(std::int16_t(32767)), Value(std::int16_t(1))), Value(std::int32_t(32768))},
      {"byte sum widens", add(Value(std::uint8_t(200)), Value(std::uint8_t(100))), Value(std::int16_t(300))},
      {"long overflow to double", add(Value(INT32_MAX), Value(1)), Value(2147483648.0)},
      {"true + true", add(Value(true), Value(true)), Value(std::int16_t(-2))},
      {"empty + empty", add(Value(), Value()), Value(std::int16_t(0))},
      {"text + text joins", add(Value("ab"), Value("cd")), Value("abcd")},
      {"text + number adds", add(Value("1.5"), Value(2)), Value(3.5)},
      {"text + empty", add(Value("x"), Value()), Value("x")},
      {"currency + long", add(Value(cur("1.5")), Value(2)), Value(cur("3.5"))},
      {"currency + double", add(Value(cur("1.5")), Value(0.25)), Value(1.75)},
      {"currency * currency", multiply(Value(cur("1.5")), Value(cur("1.5"))), Value(cur("2.25"))},
      {"date + days", add(Value(Date{46083}), Value(2)), Value(Date{46085})},
      {"date - date", subtract(Value(Date{46085.5}), Value(Date{46083})), Value(2.5)},
      {"null propagates", add(Value::null(), Value(1)), Value::null()},
      {"null in division", divide(Value(1), Value::null()), Value::null()},
      {"int / int is double", divide(Value(1), Value(2)), Value(0.5)},
      {"single / int16 is single", divide(Value(1.0f), Value(std::int16_t(4))), Value(0.25f)},
      {"negate int16 min", negate(Value(std::int16_t(-32768))), Value(std::int32_t(32768))},
      {"negate empty", negate(Value()), Value(std::int16_t(0))},
  };
  // On a failure the message shows the result's type name and its text, with "?" where the result
  // has no text form.
  for (const auto& c : cases)
    EXPECT_TRUE(c.result.sameAs(c.expected))
        << c.name << ": got " << c.result.typeName().toStdString() << " " << c.result.toStringOr("?").toStdString();
}

TEST(Arithmetic, Errors) {
  EXPECT_EQ(errorOf([] { divide(Value(1), Value(0)); }), err::DivisionByZero);
  EXPECT_EQ(errorOf([] { divide(Value(0), Value(0)); }), err::Overflow);
  // Int64 has no wider integer type to widen into, so INT64_MAX + 1 is expected to report
  // Overflow.
  EXPECT_EQ(errorOf([] { add(Value(INT64_MAX), Value(std::int64_t(1))); }), err::Overflow);
  EXPECT_EQ(errorOf([] { add(Value("abc"), Value(1)); }), err::TypeMismatch);
  // 1e308 × 10 exceeds the double range and is expected to raise Overflow rather than produce
  // infinity.
  EXPECT_EQ(errorOf([] { multiply(Value(1e308), Value(10.0)); }), err::Overflow);
  EXPECT_EQ(errorOf([] { add(Value(Array(0, 1)), Value(1)); }), err::TypeMismatch);
  // Adding a day to serial 2958465 is expected to report Overflow.
  EXPECT_EQ(errorOf([] { add(Value(Date{2958465}), Value(1)); }), err::Overflow);
}

// Binary mode compares case-sensitively and Text mode does not. Null on either side gives no
// ordering (nullopt). Text that reads as a number compares numerically, so 10 > "9" even though
// "10" < "9" as text. Empty equals both 0 and "", and true equals -1.
TEST(Compare, NumbersTextAndNull) {
  struct Case {
    Value a, b;
    CompareMode mode;
    std::optional<int> expected;
  } cases[] = {
      {"a", "A", CompareMode::Binary, 1},
      {"a", "A", CompareMode::Text, 0},
      {"abc", "abd", CompareMode::Text, -1},
      {Value::null(), 1, CompareMode::Binary, std::nullopt},
      {"x", Value::null(), CompareMode::Binary, std::nullopt},
      {10, "9", CompareMode::Binary, 1},  // numeric text compares as a number
      {"9", 10, CompareMode::Binary, -1},
      {1, "abc", CompareMode::Binary, -1},  // a number sorts before text
      {"abc", 1, CompareMode::Binary, 1},
      {Value(cur("1.5")), 1, CompareMode::Binary, 1},
      {Value(cur("2")), Value(std::int64_t(2)), CompareMode::Binary, 0},
      {Value(), 0, CompareMode::Binary, 0},
      {Value(), "", CompareMode::Binary, 0},
      {true, -1, CompareMode::Binary, 0},
      {Value(Date{46083}), "2026-03-02", CompareMode::Binary, 0},
      {2.5, Value(std::int16_t(2)), CompareMode::Binary, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare(c.a, c.b, c.mode), c.expected)
        << c.a.toStringOr("Null").toStdString() << " vs " << c.b.toStringOr("Null").toStdString();
  // An array cannot be compared with a scalar.
  EXPECT_EQ(errorOf([] { compare(Value(Array(0, 0)), Value(1)); }), err::TypeMismatch);
}

// Serial 0 is 1899-12-30 at midnight. The integer part counts days and the fraction is the time of
// day, always added forward. So -1.25 is 1899-12-29 at 06:00, not a quarter day before that.
TEST(Dates, SerialsRoundTrip) {
  struct Case {
    QDateTime dt;
    double serial;
  } cases[] = {
      {QDateTime(QDate(1899, 12, 30), QTime(0, 0)), 0.0},
      {QDateTime(QDate(1900, 1, 1), QTime(0, 0)), 2.0},
      {QDateTime(QDate(2026, 3, 2), QTime(0, 0)), 46083.0},
      {QDateTime(QDate(2026, 3, 2), QTime(12, 0)), 46083.5},
      {QDateTime(QDate(2026, 3, 2), QTime(18, 0)), 46083.75},
      {QDateTime(QDate(1899, 12, 29), QTime(6, 0)), -1.25},  // negative serial, positive time
      {QDateTime(QDate(1899, 12, 30), QTime(6, 0)), 0.25},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(Date::fromQDateTime(c.dt).serial, c.serial) << c.dt.toString(Qt::ISODate).toStdString();
    // The conversion is checked in both directions for every case.
    EXPECT_EQ(Date{c.serial}.toQDateTime(), c.dt) << c.serial;
  }
  // Milliseconds survive the trip.
  QDateTime ms(QDate(2026, 3, 2), QTime(13, 45, 10, 123));
  EXPECT_EQ(Date::fromQDateTime(ms).toQDateTime(), ms);
  // A time that rounds to midnight moves to the next day rather than showing 24:00.
  Date late{46083.0 + 0.99999999999};
  // The fraction falls short of a whole day by under a thousandth of a millisecond (1e-11 ×
  // 86400000 ms). Rounding it to milliseconds reaches midnight, which is carried into the next
  // day's date.
  EXPECT_EQ(late.toQDateTime(), QDateTime(QDate(2026, 3, 3), QTime(0, 0)));
  // day() is the integer part of the serial, and hasTime() is true only when a fraction is
  // present.
  EXPECT_EQ(Date{46083.75}.day(), 46083);
  EXPECT_TRUE(Date{46083.75}.hasTime());
  EXPECT_FALSE(Date{46083}.hasTime());
  // An invalid QDate has no serial and is refused with TypeMismatch.
  EXPECT_EQ(errorOf([] { Date::fromQDate(QDate()); }), err::TypeMismatch);
}

TEST(Dates, TextParsing) {
  // Expected values are built through fromQDateTime, so these cases rely on the conversion checked
  // in SerialsRoundTrip.
  auto d = [](int y, int m, int dd, int h = 0, int mi = 0, int s = 0) {
    return std::optional<Date>(Date::fromQDateTime(QDateTime(QDate(y, m, dd), QTime(h, mi, s))));
  };
  // Read at run time because "3/2", which has no year, takes the current one.
  const int year = QDate::currentDate().year();
  struct Case {
    const char* text;
    QLocale locale;
    std::optional<Date> expected;
  } cases[] = {
      {"2026-03-02", enUS(), d(2026, 3, 2)},
      {"2026-03-02T10:11:12", deDE(), d(2026, 3, 2, 10, 11, 12)},
      {"2026-03-02 10:11", enGB(), d(2026, 3, 2, 10, 11)},
      {"3/2/2026", enUS(), d(2026, 3, 2)},
      {"3/2/2026", enGB(), d(2026, 2, 3)},
      {"02.03.2026", deDE(), d(2026, 3, 2)},
      {"02.03.2026 13:05:00", ruRU(), d(2026, 3, 2, 13, 5)},
      {"13/2/2026", enUS(), d(2026, 2, 13)},  // impossible month: day and month swap
      {"2 March 2026", enUS(), d(2026, 3, 2)},
      {"March 2, 2026", enUS(), d(2026, 3, 2)},
      {"Monday, March 2, 2026", enUS(), d(2026, 3, 2)},
      {"2. März 2026", deDE(), d(2026, 3, 2)},
      {"2 марта 2026", ruRU(), d(2026, 3, 2)},
      {"3/2/2026 1:05 PM", enUS(), d(2026, 3, 2, 13, 5)},
      {"3/2/2026 12:30 AM", enUS(), d(2026, 3, 2, 0, 30)},
      {"3/2/29", enUS(), d(2029, 3, 2)},
      {"3/2/30", enUS(), d(1930, 3, 2)},
      {"3/2", enUS(), d(year, 3, 2)},
      {"2/30/2026", enUS(), std::nullopt},
      {"25:00", enUS(), std::nullopt},
      {"13:00 PM", enUS(), std::nullopt},
      {"45000", enUS(), std::nullopt},
      {"abc", enUS(), std::nullopt},
      {"", enUS(), std::nullopt},
  };
  for (const auto& c : cases) {
    // Cases include the two-digit year pivot, where 29 becomes 2029 and 30 becomes 1930. They also
    // cover a first number above 12 in a US date being taken as the day, and a plain number or an
    // empty text being rejected.
    auto r = parseDate(QString::fromUtf8(c.text), c.locale);
    // ASSERT stops this test at the first mismatch, so the expected optional is never dereferenced
    // when it is empty.
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.text;
    if (r) {
      EXPECT_DOUBLE_EQ(r->serial, c.expected->serial) << c.text;
    }
  }
  // A pure time has no date part.
  EXPECT_DOUBLE_EQ(parseDate(QStringLiteral("10:30"), enUS())->serial, 0.4375);
}

TEST(Dates, GeneralDateText) {
  // The expected texts below are US English formats and depend on the guard's locale being in
  // place.
  LocaleGuard guard(enUS());
  EXPECT_EQ(Value(Date{46083}).toString(), QStringLiteral("3/2/2026"));  // no time at midnight
  EXPECT_EQ(Value(Date{46083.5}).toString(), QStringLiteral("3/2/2026 12:00:00 PM"));
  // 0.75 of a day is 18:00, and with no day part only the time is shown.
  EXPECT_EQ(Value(Date{0.75}).toString(), QStringLiteral("6:00:00 PM"));  // no date for a pure time
  // The text converts back to the same date.
  Value t(Value(Date{46083.25}).toString());
  EXPECT_DOUBLE_EQ(t.toDate().serial, 46083.25);
}

TEST(Arrays, TwoRowTableWithBounds) {
  // Two rows with three columns each. In the calls below, the first index is the row and the
  // second is the column.
  Array a(0, 1, 0, 2);  // (0 To 1, 0 To 2): row 0 ids, row 1 names
  EXPECT_EQ(a.dims(), 2);
  EXPECT_EQ(a.lbound(1), 0);
  EXPECT_EQ(a.ubound(1), 1);
  EXPECT_EQ(a.ubound(2), 2);
  for (int j = 0; j <= 2; ++j) {
    a.at(0, j) = Value(j + 10);
    a.at(1, j) = Value(QStringLiteral("n%1").arg(j));
  }
  // Only the last dimension's upper bound changes, here from 2 to 4. The new columns 3 and 4 start
  // Empty.
  a.redimPreserve(4);
  EXPECT_EQ(a.ubound(2), 4);
  for (int j = 0; j <= 2; ++j) {
    EXPECT_EQ(a.at(0, j).toInt32(), j + 10);
    EXPECT_EQ(a.at(1, j).toString(), QStringLiteral("n%1").arg(j));
  }
  EXPECT_TRUE(a.at(1, 4).isEmpty());
  // Each pair breaks a different bound: row 2 is past 1, column 5 is past the new 4, and row -1 is
  // below 0.
  for (auto bad : {std::pair{2, 0}, std::pair{0, 5}, std::pair{-1, 0}})
    EXPECT_EQ(errorOf([&] { (void)a.at(bad.first, bad.second); }), err::SubscriptOutOfRange);
  EXPECT_EQ(errorOf([&] { (void)a.at(0); }), err::SubscriptOutOfRange);  // wrong dimension count
  EXPECT_EQ(errorOf([&] { a.lbound(3); }), err::SubscriptOutOfRange);
  // A lower bound above the upper is refused, although an upper bound one below the lower, as in
  // (0, -1), is the empty form.
  EXPECT_EQ(errorOf([&] { Array(5, 3); }), err::SubscriptOutOfRange);
  // A directory table without entries: two rows, no columns.
  Array none(0, 1, 0, -1);
  EXPECT_TRUE(none.isEmpty());
  EXPECT_EQ(none.ubound(2), -1);
  // Growing the empty second dimension to 0 gives each row one Empty column.
  none.redimPreserve(0);
  EXPECT_TRUE(none.at(1, 0).isEmpty());
}

TEST(Arrays, OneDimensionalLowerBoundsAndCopyOnWrite) {
  // The lower bound is 1, so index 0 is out of range even though the array holds three elements.
  Array a(1, 3);
  a.at(1) = Value(1);
  a.at(3) = Value(3);
  EXPECT_EQ(errorOf([&] { (void)a.at(0); }), err::SubscriptOutOfRange);
  Array empty(0, -1);
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.ubound(), -1);
  // Shrinking to 1 To 1 keeps the element at index 1 and drops the rest.
  a.redimPreserve(1);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(a.at(1).toInt32(), 1);

  Value v(Array(0, 1));
  v.toArray().at(0) = Value(7);
  Value copy = v;
  // Writing through the copy must not change v. The two Values keep separate elements once either
  // one is written.
  copy.toArray().at(0) = Value(8);
  EXPECT_EQ(v.toArray().at(0).toInt32(), 7);
  EXPECT_EQ(copy.toArray().at(0).toInt32(), 8);
  EXPECT_FALSE(v.sameAs(copy));
  // toArray on a Value that holds no array throws TypeMismatch.
  EXPECT_EQ(errorOf([] { Value(1).toArray(); }), err::TypeMismatch);
}

TEST(QVariantBridge, RoundTrips) {
  QObject obj;
  Array arr(0, 1);
  arr.at(0) = Value(1);
  arr.at(1) = Value("x");
  const Value values[] = {
      Value(),
      Value::null(),
      Value(true),
      Value(std::uint8_t(7)),
      Value(std::int16_t(-3)),
      Value(std::int32_t(100000)),
      Value(std::int64_t(1) << 40),
      Value(1.5f),
      Value(2.25),
      Value(QStringLiteral("text")),
      Value(Date{46083}),
      Value(Date{46083.5}),
      Value::object(&obj),
      Value(arr),
  };
  for (const Value& v : values) {
    // Each Value goes out to QVariant and back, and must return with the same type and contents.
    Value back = Value::fromQVariant(v.toQVariant());
    EXPECT_TRUE(back.sameAs(v)) << v.typeName().toStdString() << " came back as " << back.typeName().toStdString();
  }
  // Currency goes out as a plain double; wrapped in QVariant it keeps its type.
  Value money(cur("1.2345"));
  // Out as a plain double, other code can read the Currency as a number.
  EXPECT_EQ(money.toQVariant().metaType().id(), QMetaType::Double);
  // QVariant::fromValue wraps the Value itself, so the Currency type survives the round trip.
  EXPECT_TRUE(Value::fromQVariant(QVariant::fromValue(money)).sameAs(money));
  // SQL-style typed nulls are Null.
  EXPECT_TRUE(Value::fromQVariant(QVariant(QMetaType::fromType<int>())).isNull());
  // A QTime carries no date, so 06:00 comes back as the pure time 0.25.
  EXPECT_EQ(Value::fromQVariant(QVariant(QTime(6, 0))).toDate().serial, 0.25);
}

TEST(Errors, DescriptionsAndSteps) {
  AutomationError e(err::Overflow, {});
  EXPECT_EQ(e.description(), QStringLiteral("Overflow"));
  // what() joins the number and the description as "number: description".
  EXPECT_STREQ(AutomationError(13, "custom").what(), "13: custom");
  EXPECT_EQ(AutomationError::standardDescription(94), QStringLiteral("Invalid use of Null"));

  std::vector<int> seen;
  // The handler receives each failure. Each call of steps runs one callable and returns whether it
  // finished without throwing.
  Steps steps([&](const AutomationError& err) { seen.push_back(err.number()); });
  int ran = 0;
  EXPECT_TRUE(steps([&] { ++ran; }));
  EXPECT_FALSE(steps([&] { kv::raise(err::SubscriptOutOfRange); }));
  // An exception that is not an AutomationError reaches the handler as InvalidProcedureCall.
  EXPECT_FALSE(steps([&] { throw std::runtime_error("boom"); }));
  // A failure does not stop later steps from running.
  EXPECT_TRUE(steps([&] { ++ran; }));
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(seen, (std::vector<int>{err::SubscriptOutOfRange, err::InvalidProcedureCall}));
  // Both failures are counted, and ok() is false after any failure.
  EXPECT_EQ(steps.failures(), 2);
  EXPECT_FALSE(steps.ok());
}

TEST(TypeNames, AsTypeNameReports) {
  QObject obj;
  EXPECT_EQ(Value().typeName(), QStringLiteral("Empty"));
  EXPECT_EQ(Value(std::int16_t(1)).typeName(), QStringLiteral("Integer"));
  EXPECT_EQ(Value(1).typeName(), QStringLiteral("Long"));
  EXPECT_EQ(Value(Currency{}).typeName(), QStringLiteral("Currency"));
  EXPECT_EQ(Value::nothing().typeName(), QStringLiteral("Nothing"));
  EXPECT_EQ(Value::object(&obj).typeName(), QStringLiteral("QObject"));
  // An array reports "Variant()" as its name, while its type is still VarType::Array.
  EXPECT_EQ(Value(Array(0, 0)).typeName(), QStringLiteral("Variant()"));
  EXPECT_EQ(Value(Array(0, 0)).type(), VarType::Array);
}

}  // namespace

namespace {

TEST(Construction, WideAndUnsignedIntegers) {
  EXPECT_EQ(Value(qint64(1) << 40).type(), VarType::Int64);
  EXPECT_EQ(Value(std::int64_t(5)).type(), VarType::Int64);
  // 4000000000 does not fit a signed 32-bit value, so it is stored as Int64 with its value intact.
  EXPECT_EQ(Value(4000000000u).type(), VarType::Int64);
  EXPECT_EQ(Value(4000000000u).toInt64(), 4000000000LL);
  // A 16-bit unsigned value can exceed the signed 16-bit range, so it is stored as Int32. A char
  // is also stored as Int32.
  EXPECT_EQ(Value(std::uint16_t(65535)).type(), VarType::Int32);
  EXPECT_EQ(Value('x').type(), VarType::Int32);
}

}  // namespace
