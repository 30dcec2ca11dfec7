// Formatting with the patterns the hosts pass, in fixed locales.

#include <gtest/gtest.h>

#include "automation/format.h"
#include "locale_guard.h"

using namespace kv;

namespace {

Value cur(const char* text) { return Value(*parseCurrency(QString::fromLatin1(text), QLocale::c())); }
Value at(int y, int m, int d, int h = 0, int mi = 0, int s = 0) {
  return Value(Date::fromQDateTime(QDateTime(QDate(y, m, d), QTime(h, mi, s))));
}

struct FormatCase {
  Value value;
  const char* format;
  QLocale locale;
  const char* expected;
};

void check(const FormatCase& c) {
  const QString fmt = QString::fromUtf8(c.format);
  try {
    EXPECT_EQ(formatValue(c.value, fmt, c.locale), QString::fromUtf8(c.expected))
        << "format \"" << c.format << "\" in " << c.locale.name().toStdString() << " of "
        << c.value.toStringOr("Null").toStdString();
  } catch (const AutomationError& e) {
    ADD_FAILURE() << "format \"" << c.format << "\" raised " << e.what();
  }
}

TEST(FormatNumbers, Patterns) {
  const QLocale us = enUS();
  const FormatCase cases[] = {
      {1234.5, "#,##0.00", us, "1,234.50"},
      {-1234.5, "#,##0.00", us, "-1,234.50"},
      {1234567.891, "#,##0.00", us, "1,234,567.89"},
      {1234.56789, "#,##0.0000", us, "1,234.5679"},
      {0.5, "#,##0.00", us, "0.50"},
      {0, "#,##0.00", us, "0.00"},
      {999.995, "#,##0.00", us, "1,000.00"},  // carry into a new group
      {1.23456, "0.0000", us, "1.2346"},
      {2.5, "0", us, "3"},        // formatting rounds half away from zero
      {-2.5, "0", us, "-3"},
      {0.125, "0.00", us, "0.13"},
      {2.675, "0.00", us, "2.68"},  // decided on the decimal digits, not the binary value
      {-0.001, "0.00", us, "0.00"},  // no "-0.00"
      {1234567, "0", us, "1234567"},
      {42, "00000", us, "00042"},
      {0.5, "#.##", us, ".5"},
      {1, "0.##", us, "1."},
      {1.5, "0.##", us, "1.5"},
      {1.5, ".00", us, "1.50"},
      {0.256, "0.0%", us, "25.6%"},
      {1234567, "#,##0,", us, "1,235"},      // a trailing comma divides by 1000
      {1234567890, "#,##0,,", us, "1,235"},
      {12345.678, "0.00E+00", us, "1.23E+04"},
      {0.000123, "0.00E-00", us, "1.23E-04"},
      {12345, "0.00E-00", us, "1.23E04"},
      {9.999, "0.00E+00", us, "1.00E+01"},
      {5, "\\$0", us, "$5"},
      {5, "\"USD \"0.00", us, "USD 5.00"},
      {-5, "$#,##0", us, "-$5"},
      {5551234567.0, "(000) 000-0000", us, "(555) 123-4567"},
      {cur("1234.5"), "#,##0.0000", us, "1,234.5000"},
      {cur("1.0005"), "0.000", us, "1.001"},  // exact Currency digits (a double 1.0005 is below the tie)
      {cur("-922337203685477.5807"), "#,##0.00", us, "-922,337,203,685,477.58"},
      {Value(std::int64_t(INT64_MIN)), "#,##0", us, "-9,223,372,036,854,775,808"},
      {"1234.5", "#,##0.00", us, "1,234.50"},  // numeric text is a number
      {"abc", "#,##0.00", us, "abc"},          // other text stays as it is
      {true, "0", us, "-1"},
      {Value(Date{45000.5}), "0.00", us, "45000.50"},
  };
  for (const auto& c : cases) check(c);
}

TEST(FormatNumbers, Sections) {
  const QLocale us = enUS();
  const FormatCase cases[] = {
      {-5, "0;(0)", us, "(5)"},
      {5, "0;(0)", us, "5"},
      {0, "0;(0)", us, "0"},
      {0, "0.00;(0.00);\"zero\"", us, "zero"},
      {-1.5, "#,##0.00;;\"zero\"", us, "-1.50"},  // empty negative section: positive one with a sign
      {0, "#,##0.00;(#,##0.00);", us, "0.00"},    // empty zero section: positive one
      {Value::null(), "0;-0;\"z\";\"n/a\"", us, "n/a"},
      {Value::null(), "#,##0.00", us, ""},
      {Value(), "#,##0.00", us, ""},
      {1.5, "", us, "1.5"},  // no format: plain text conversion
      {Value::null(), "", us, ""},
      {0.5, "0;0;0", us, "1"},  // the section is chosen by the value, not by the rounded text
  };
  for (const auto& c : cases) check(c);
}

TEST(FormatNumbers, NamedFormatsAndLocales) {
  const QLocale us = enUS(), de = deDE(), ru = ruRU();
  const FormatCase cases[] = {
      {1234.5, "Standard", us, "1,234.50"},
      {1234.5, "Fixed", us, "1234.50"},
      {0.256, "Percent", us, "25.60%"},
      {12345.678, "Scientific", us, "1.23E+04"},
      {1234.5, "General Number", us, "1234.5"},
      {1234.5, "general number", de, "1234,5"},
      {1234.5, "Currency", us, "$1,234.50"},
      {true, "Yes/No", us, "Yes"},
      {0, "Yes/No", us, "No"},
      {0, "True/False", us, "False"},
      {2, "On/Off", us, "On"},
      {1234.5, "#,##0.00", de, "1.234,50"},
      {1234.5, "Standard", de, "1.234,50"},
      {1234.5, "#,##0.00", ru, "1\u00a0234,50"},
      {"1.234,5", "#,##0.00", de, "1.234,50"},
  };
  for (const auto& c : cases) check(c);
}

TEST(FormatDates, NamedAndCustom) {
  const QLocale us = enUS(), de = deDE(), ru = ruRU(), gb = enGB();
  const Value day = at(2026, 3, 2);
  const Value moment = at(2026, 3, 2, 13, 45, 10);
  const Value morning = at(2026, 3, 2, 9, 5, 7);
  const Value timeOnly(Date{0.5729166666666666});  // 13:45
  const FormatCase cases[] = {
      {day, "Short Date", us, "3/2/2026"},
      {day, "Short Date", de, "02.03.2026"},
      {day, "Short Date", gb, "02/03/2026"},
      {day, "Long Date", us, "Monday, March 2, 2026"},
      {day, "Long Date", de, "Montag, 2. März 2026"},
      {day, "Medium Date", us, "02-Mar-26"},
      {day, "General Date", us, "3/2/2026"},  // no time part at midnight
      {moment, "General Date", us, "3/2/2026 1:45:10 PM"},
      {moment, "General Date", de, "02.03.2026 13:45:10"},
      {timeOnly, "General Date", us, "1:45:00 PM"},  // no date part for a pure time
      {moment, "Long Time", us, "1:45:10 PM"},
      {moment, "Medium Time", us, "01:45 PM"},
      {moment, "Short Time", us, "13:45"},
      {moment, "d  MMMM", us, "2  March"},
      {moment, "d mmmm", us, "2 March"},
      {moment, "d mmmm", ru, "2 марта"},      // the in-date form of the month
      {moment, "mmmm yyyy", ru, "март 2026"},  // the standalone form
      {moment, "dd.mm.yyyy", us, "02.03.2026"},
      {moment, "dd/mm/yyyy", us, "02/03/2026"},
      {moment, "dd/mm/yy", de, "02.03.26"},  // '/' is the locale's date separator
      {moment, "m\\/d\\/yyyy", de, "3/2/2026"},  // an escaped '/' stays a slash
      {moment, "hh:nn:ss", us, "13:45:10"},
      {morning, "h:n:s", us, "9:5:7"},
      {moment, "hh:mm", us, "13:45"},  // m after h is the minute
      {moment, "mm:ss", us, "45:10"},  // m before s is the minute
      {moment, "mmm", us, "Mar"},
      {moment, "dddd", us, "Monday"},
      {moment, "ddd", de, "Mo."},
      {moment, "h:nn AM/PM", us, "1:45 PM"},
      {morning, "h:nn am/pm", us, "9:05 am"},
      {moment, "hh A/P", us, "01 P"},
      {at(2026, 3, 2, 0, 30), "h:nn AM/PM", us, "12:30 AM"},
      {moment, "yyyy-mm-dd hh:nn", us, "2026-03-02 13:45"},
      {moment, "\"Date: \"dd.mm.yyyy", us, "Date: 02.03.2026"},
      {moment, "q", us, "1"},
      {moment, "y", us, "61"},
      {moment, "ddddd", us, "3/2/2026"},
      {moment, "c", us, "3/2/2026 1:45:10 PM"},
      {46083, "dd.mm.yyyy", us, "02.03.2026"},       // a number formats as its date
      {"2026-03-02", "dd.mm.yyyy", us, "02.03.2026"},  // so does date text
      {"soon", "dd.mm.yyyy", us, "soon"},
      {Value::null(), "dd.mm.yyyy", us, ""},
  };
  for (const auto& c : cases) check(c);
}

// Weeks start on Sunday; the week of 1 January is week 1 (1 Jan 2026 is a Thursday).
TEST(FormatDates, WeekPartsStartOnSunday) {
  const QLocale us = enUS();
  const FormatCase cases[] = {
      {at(2026, 1, 1), "ww", us, "1"},
      {at(2026, 1, 3), "ww", us, "1"},   // Saturday
      {at(2026, 1, 4), "ww", us, "2"},   // Sunday starts week 2
      {at(2026, 12, 31), "ww", us, "53"},
      {at(2026, 3, 1), "w", us, "1"},    // Sunday
      {at(2026, 3, 2), "w", us, "2"},    // Monday
      {at(2026, 3, 7), "w", us, "7"},    // Saturday
  };
  for (const auto& c : cases) check(c);
}

TEST(FormatText, Placeholders) {
  const QLocale us = enUS();
  const FormatCase cases[] = {
      {"abc", ">", us, "ABC"},
      {"ABC", "<", us, "abc"},
      {"abc", "@@@@@", us, "  abc"},
      {"abc", "!@@@@@", us, "abc  "},
      {"abcdef", "@@@", us, "abcdef"},
      {"5551234", "@@@-@@@@", us, "555-1234"},
  };
  for (const auto& c : cases) check(c);
}

TEST(FormatErrors, ObjectsAndArraysAreTypeMismatch) {
  for (const Value& v : {Value(Array(0, 1)), Value::nothing()}) {
    try {
      formatValue(v, QStringLiteral("0.00"), enUS());
      ADD_FAILURE() << "no error for " << v.typeName().toStdString();
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), err::TypeMismatch);
    }
  }
}

TEST(FormatNumberHelper, DigitsAndGrouping) {
  EXPECT_EQ(formatNumber(1234.567, 2, true, enUS()), QStringLiteral("1,234.57"));
  EXPECT_EQ(formatNumber(1234.567, 0, false, enUS()), QStringLiteral("1235"));
  EXPECT_EQ(formatNumber(-0.5, 3, true, deDE()), QStringLiteral("-0,500"));
}

}  // namespace
