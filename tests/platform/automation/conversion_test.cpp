// Classic conversions: rounding, overflow boundaries, Empty/Null, text parsing.

#include <gtest/gtest.h>

#include "automation/value.h"
#include "locale_guard.h"

using namespace kv;

namespace {

// Runs a conversion; the expected value, or the error number it must throw.
struct ConvCase {
  const char* name;
  Value input;
  VarType target;
  Value expected;  // compared with sameAs; ignored when error != 0
  // Nonzero means convertTo must throw an AutomationError with this number; zero means the
  // conversion must succeed and match expected.
  int error = 0;
};

// Lets gtest print a case by its name in failure output and parameter listings instead of dumping
// the struct's bytes.
void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

class ConversionTable : public ::testing::TestWithParam<ConvCase> {};

TEST_P(ConversionTable, ConvertsOrRaises) {
  // Fixes en-US for the whole case, so text such as "2.5" or "1,234.5" parses with '.' as the
  // decimal point and ',' for grouping on any machine.
  LocaleGuard guard(enUS());
  const ConvCase& c = GetParam();
  if (c.error) {
    try {
      Value r = c.input.convertTo(c.target);
      // Reached only when no exception was thrown.
      FAIL() << "expected error " << c.error << ", got " << r.toStringOr("?").toStdString();
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), c.error);
    }
  } else {
    Value r = c.input.convertTo(c.target);
    // The message shows the result's type name as well as its text, so a correct number of the
    // wrong type can be told apart.
    EXPECT_TRUE(r.sameAs(c.expected)) << "got " << r.typeName().toStdString() << " "
                                      << r.toStringOr("?").toStdString();
  }
}

// Parses with the C locale regardless of the guard. The optional result is dereferenced, so
// callers pass only valid currency text.
Value cur(const char* text) { return Value(*parseCurrency(QString::fromLatin1(text), QLocale::c())); }
// The cast gives the expected Value the 16-bit integer type, matching what an Int16 conversion
// returns.
Value i16(int v) { return Value(static_cast<std::int16_t>(v)); }
Value i32(std::int32_t v) { return Value(v); }

INSTANTIATE_TEST_SUITE_P(
    Integer, ConversionTable,
    ::testing::Values(
        // CInt rounds half to even in both directions.
        ConvCase{"cint_0_5", 0.5, VarType::Int16, i16(0)},
        ConvCase{"cint_1_5", 1.5, VarType::Int16, i16(2)},
        ConvCase{"cint_2_5", 2.5, VarType::Int16, i16(2)},
        ConvCase{"cint_3_5", 3.5, VarType::Int16, i16(4)},
        ConvCase{"cint_neg_2_5", -2.5, VarType::Int16, i16(-2)},
        ConvCase{"cint_neg_3_5", -3.5, VarType::Int16, i16(-4)},
        ConvCase{"cint_2_51", 2.51, VarType::Int16, i16(3)},
        ConvCase{"cint_text", "2.5", VarType::Int16, i16(2)},
        ConvCase{"cint_currency_tie", cur("2.5"), VarType::Int16, i16(2)},
        ConvCase{"cint_currency_tie_odd", cur("-3.5"), VarType::Int16, i16(-4)},
        ConvCase{"cint_true", true, VarType::Int16, i16(-1)},
        ConvCase{"cint_empty", Value(), VarType::Int16, i16(0)},
        // Boundaries.
        ConvCase{"cint_max", 32767.0, VarType::Int16, i16(32767)},
        ConvCase{"cint_max_rounds_down", 32767.4, VarType::Int16, i16(32767)},
        ConvCase{"cint_max_rounds_over", 32767.5, VarType::Int16, {}, err::Overflow},
        ConvCase{"cint_min_tie_even", -32768.5, VarType::Int16, i16(-32768)},
        ConvCase{"cint_below_min", -32769.0, VarType::Int16, {}, err::Overflow},
        ConvCase{"cint_from_long", i32(40000), VarType::Int16, {}, err::Overflow},
        ConvCase{"clng_max_tie", 2147483647.5, VarType::Int32, {}, err::Overflow},
        ConvCase{"clng_tie_even", 2147483646.5, VarType::Int32, i32(2147483646)},
        ConvCase{"clng_min", -2147483648.0, VarType::Int32, i32(INT32_MIN)},
        ConvCase{"clng_below_min", -2147483649.0, VarType::Int32, {}, err::Overflow},
        ConvCase{"cbyte_255", 255, VarType::Byte, Value(std::uint8_t(255))},
        ConvCase{"cbyte_256", 256, VarType::Byte, {}, err::Overflow},
        ConvCase{"cbyte_neg", -1, VarType::Byte, {}, err::Overflow},
        ConvCase{"cbyte_neg_half_rounds_to_0", -0.5, VarType::Byte, Value(std::uint8_t(0))},
        ConvCase{"clnglng_huge", 1e19, VarType::Int64, {}, err::Overflow},
        ConvCase{"nan_overflows", std::nan(""), VarType::Int32, {}, err::Overflow},
        // Errors.
        ConvCase{"cint_null", Value::null(), VarType::Int16, {}, err::InvalidUseOfNull},
        ConvCase{"cint_text_bad", "abc", VarType::Int16, {}, err::TypeMismatch},
        ConvCase{"cint_text_blank", "", VarType::Int16, {}, err::TypeMismatch},
        ConvCase{"cint_array", Value(Array(0, 1)), VarType::Int16, {}, err::TypeMismatch},
        ConvCase{"cint_object", Value::nothing(), VarType::Int16, {}, err::TypeMismatch}));

// Currency keeps four decimals and breaks ties on the fifth digit toward even: 0.12345 gives
// 0.1234 and 0.12355 gives 0.1236. Text is read exactly, so "1.00005" lands on 1.0000, and the
// largest accepted text is INT64_MAX scaled by 10000. "&HFFFF" is read as a 16-bit integer, which
// gives -1.
INSTANTIATE_TEST_SUITE_P(
    CurrencyAndOthers, ConversionTable,
    ::testing::Values(
        ConvCase{"ccur_tie_down", 0.12345, VarType::Currency, cur("0.1234")},
        ConvCase{"ccur_tie_up", 0.12355, VarType::Currency, cur("0.1236")},
        ConvCase{"ccur_neg_tie", -0.12345, VarType::Currency, cur("-0.1234")},
        ConvCase{"ccur_text_exact_tie", "1.00005", VarType::Currency, cur("1")},
        ConvCase{"ccur_text_exact_tie_up", "1.00015", VarType::Currency, cur("1.0002")},
        ConvCase{"ccur_text_above_tie", "1.000050001", VarType::Currency, cur("1.0001")},
        ConvCase{"ccur_text_max", "922337203685477.5807", VarType::Currency, Value(Currency::fromScaled(INT64_MAX))},
        ConvCase{"ccur_text_over", "922337203685477.5808", VarType::Currency, {}, err::Overflow},
        ConvCase{"ccur_double_over", 1e300, VarType::Currency, {}, err::Overflow},
        ConvCase{"ccur_true", true, VarType::Currency, cur("-1")},
        ConvCase{"ccur_from_long", i32(-7), VarType::Currency, cur("-7")},
        ConvCase{"cbool_text_true", "True", VarType::Boolean, true},
        ConvCase{"cbool_text_false_any_case", " fAlSe ", VarType::Boolean, false},
        ConvCase{"cbool_text_number", "1.5", VarType::Boolean, true},
        ConvCase{"cbool_zero", 0.0, VarType::Boolean, false},
        ConvCase{"cbool_empty", Value(), VarType::Boolean, false},
        ConvCase{"cbool_text_bad", "yes", VarType::Boolean, {}, err::TypeMismatch},
        ConvCase{"cbool_null", Value::null(), VarType::Boolean, {}, err::InvalidUseOfNull},
        ConvCase{"cdbl_true", true, VarType::Double, -1.0},
        ConvCase{"cdbl_grouped", "1,234.5", VarType::Double, 1234.5},
        ConvCase{"cdbl_parens", "(12)", VarType::Double, -12.0},
        ConvCase{"cdbl_hex", "&HFF", VarType::Double, 255.0},
        ConvCase{"cdbl_hex_integer_wraps", "&HFFFF", VarType::Double, -1.0},
        ConvCase{"cdbl_exponent", " 1e3 ", VarType::Double, 1000.0},
        ConvCase{"cdbl_underflow_is_zero", "1e-400", VarType::Double, 0.0},
        ConvCase{"cdbl_text_overflow", "1e400", VarType::Double, {}, err::Overflow},
        ConvCase{"cdbl_bad_grouping", "1,23", VarType::Double, {}, err::TypeMismatch},
        ConvCase{"cdbl_double_point", "1.2.3", VarType::Double, {}, err::TypeMismatch},
        ConvCase{"csng_over", 1e39, VarType::Single, {}, err::Overflow},
        ConvCase{"cdate_over", 1e10, VarType::Date, {}, err::Overflow},
        ConvCase{"cdate_true", true, VarType::Date, Value(Date{-1})},
        ConvCase{"cdate_bad_text", "not a date", VarType::Date, {}, err::TypeMismatch},
        ConvCase{"cstr_true", true, VarType::String, "True"},
        ConvCase{"cstr_sum_no_drift", 0.1 + 0.2, VarType::String, "0.3"},
        ConvCase{"cstr_large", 1e20, VarType::String, "1E+20"},
        ConvCase{"cstr_small", 1.5e-7, VarType::String, "1.5E-07"},
        ConvCase{"cstr_currency", cur("-1234.5"), VarType::String, "-1234.5"},
        ConvCase{"cstr_single", 0.1f, VarType::String, "0.1"},
        ConvCase{"cstr_empty", Value(), VarType::String, ""},
        ConvCase{"cstr_null", Value::null(), VarType::String, {}, err::InvalidUseOfNull}));

// Text to number in several locales: the locale's grouping first (groups of
// three only), then the invariant form.
TEST(ParseNumber, LocalesAndGrouping) {
  // An expected value of nullopt means the text must not parse in that locale.
  struct Case {
    const char* text;
    QLocale locale;
    std::optional<double> expected;
  } cases[] = {
      {"1,234.5", enUS(), 1234.5},
      {"1.234,5", deDE(), 1234.5},
      {"1,5", deDE(), 1.5},
      {"1.5", deDE(), 1.5},        // no valid German grouping: read as invariant
      {"1.234", deDE(), 1234.0},   // valid German grouping wins, as the classic rules do
      {"1\u00a0234,5", ruRU(), 1234.5},
      {"1 234,5", ruRU(), 1234.5},
      {"-0.25", ruRU(), -0.25},
      {"12-", enUS(), -12.0},
      {"1,2345", enUS(), std::nullopt},
      {",5", enUS(), std::nullopt},
      {"- ", enUS(), std::nullopt},
      {"12abc", enUS(), std::nullopt},
      {"&O17", enUS(), 15.0},
      {"$1,234.50", enUS(), 1234.5},
      {"-$2", enUS(), -2.0},
      {"1.234,50 €", deDE(), 1234.5},
      {"$1", deDE(), std::nullopt},  // another locale's symbol is no number
      {"&HZZ", enUS(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parseNumber(QString::fromUtf8(c.text), c.locale);
    // Optionals of double compare exactly, so each expected value must be the double the parse
    // yields.
    EXPECT_EQ(r, c.expected) << c.text << " in " << c.locale.name().toStdString();
  }
}

TEST(ConversionLocale, TextFollowsTheUserLocale) {
  LocaleGuard guard(deDE());
  EXPECT_EQ(Value(1.5).toString(), QStringLiteral("1,5"));
  EXPECT_EQ(Value(Currency::fromDouble(-2.25)).toString(), QStringLiteral("-2,25"));
  // Text is read with the default German locale, so "2,5" means two and a half.
  EXPECT_DOUBLE_EQ(Value("2,5").toDouble(), 2.5);
  // Round trip through text keeps the value.
  EXPECT_DOUBLE_EQ(Value(Value(1234.125).toString()).toDouble(), 1234.125);
}

// The Or variants return the fallback instead of throwing. Empty takes the fallback here (7),
// although convertTo turns Empty into 0, and 1e12 falls back because it overflows Int32.
TEST(Lenient, FallbackOnNullEmptyAndFailures) {
  EXPECT_EQ(Value::null().toStringOr("-"), QStringLiteral("-"));
  EXPECT_EQ(Value().toInt32Or(7), 7);
  EXPECT_EQ(Value("x").toDoubleOr(1.5), 1.5);
  EXPECT_EQ(Value(1e12).toInt32Or(-1), -1);  // overflow falls back too
  EXPECT_TRUE(Value("True").toBoolOr(false));
  EXPECT_EQ(Value(3).toInt32Or(0), 3);
}

// isNumeric accepts Empty, Boolean and any text that parses as a number, but rejects Null and
// empty text. isNumberType looks only at the stored type, so Currency passes and Boolean does not.
TEST(IsNumeric, ClassicRules) {
  // en-US makes "1,234" a grouped number.
  LocaleGuard guard(enUS());
  EXPECT_TRUE(Value().isNumeric());
  EXPECT_TRUE(Value(true).isNumeric());
  EXPECT_TRUE(Value(" 12.5 ").isNumeric());
  EXPECT_TRUE(Value("1,234").isNumeric());
  EXPECT_FALSE(Value("12 apples").isNumeric());
  EXPECT_FALSE(Value::null().isNumeric());
  EXPECT_FALSE(Value("").isNumeric());
  EXPECT_TRUE(Value(Currency{5}).isNumberType());
  EXPECT_FALSE(Value(true).isNumberType());
}

}  // namespace
