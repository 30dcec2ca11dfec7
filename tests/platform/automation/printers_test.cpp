// The messages of failed expectations in every test program show texts as text and
// the value model's values with their type: what the test support's printers give.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QStringList>
#include <QVariant>

#include "automation/value.h"

namespace {

TEST(Printers, FailedComparisonsShowTextsAndValuesReadably) {
  struct Case {
    std::string printed;
    const char* expected;
  };
  using ::testing::PrintToString;
  const Case cases[] = {
      {PrintToString(QStringLiteral("EUR/USD")), "\"EUR/USD\""},
      {PrintToString(QString()), "(null)"},
      // Characters that would look like others, or not show at all, are escaped.
      {PrintToString(QStringLiteral("Tic\u212AetNum \uFF34 a\u00A0b\u2026 \"q\"\t\\")),
       "\"Tic\\u212aetNum \\uff34 a\\u00a0b\\u2026 \\\"q\\\"\\t\\\\\""},
      {PrintToString(QStringLiteral("Отчёт Größe")), "\"Отчёт Größe\""},
      {PrintToString(QStringList{QStringLiteral("D01"), QStringLiteral("D02")}), "{ \"D01\", \"D02\" }"},
      {PrintToString(QChar(u'z')), "'z' (U+007A)"},
      {PrintToString(QByteArray("ab\x01\xff")), "\"ab\\x01\\xff\""},
      {PrintToString(QDate(2026, 12, 11)), "2026-12-11"},
      {PrintToString(QDateTime(QDate(2026, 12, 11), QTime(9, 30), Qt::UTC)), "2026-12-11T09:30:00.000Z"},
      {PrintToString(QVariant(QStringLiteral("x"))), "QVariant(QString, \"x\")"},
      {PrintToString(QVariant(1.5)), "QVariant(double, 1.5)"},
      {PrintToString(QVariant()), "QVariant()"},
      {PrintToString(kv::Currency::fromScaled(9007199254740993)), "900719925474.0993"},
      {PrintToString(kv::Value(kv::Currency::fromScaled(10500))), "Currency 1.05"},
      {PrintToString(kv::Value(0.1 + 0.2)), "Double 0.30000000000000004"},
      {PrintToString(kv::Value(QStringLiteral("EUR"))), "String \"EUR\""},
      {PrintToString(kv::Value(kv::Date::fromSerial(46367.5))), "Date 2026-12-11 12:00:00.000 (serial 46367.5)"},
      {PrintToString(kv::Value::null()), "Null"},
      {PrintToString(kv::VarType::Currency), "Currency (6)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.printed, c.expected);
  kv::Array a(1, 2);
  a.at(1) = kv::Value(7);
  EXPECT_EQ(PrintToString(kv::Value(a)), "Array(1 To 2) {Long 7, Empty}");
}

}  // namespace
