// Filter grammar: the texts the suite builds parse to the expected tree; malformed
// texts fail with 3001 and a description that names the problem and its position.
#include <gtest/gtest.h>

#include "ado/filter.h"
#include "ado/recordset.h"

using namespace kv::ado;

namespace {

// A compact rendering of a tree, to compare shapes in tables.
QString render(const FilterNode& n) {
  // A comparison leaf renders as field, operator and comma-joined values with no spaces, so "Ccy =
  // 840" gives Ccy=840. Each value carries a type tag, so a table row also fixes the parsed type:
  // strings in quotes, dates as serial day numbers between '#', booleans as T or F, doubles with a
  // trailing d, 64-bit integers with L, and 32-bit integers bare.
  if (n.kind == FilterNode::Kind::Compare) {
    QStringList vals;
    for (const auto& v : n.values) {
      // Null is tested before any variant alternative, so a NULL value never reaches the std::get
      // calls below.
      if (v.isNull()) vals << QStringLiteral("NULL");
      else if (v.isString()) vals << QStringLiteral("'%1'").arg(v.toStringOr());
      else if (std::holds_alternative<kv::Date>(v.raw())) vals << QStringLiteral("#%1#").arg(QString::number(std::get<kv::Date>(v.raw()).serial, 'g', 12));
      else if (std::holds_alternative<bool>(v.raw())) vals << (std::get<bool>(v.raw()) ? QStringLiteral("T") : QStringLiteral("F"));
      else if (std::holds_alternative<double>(v.raw())) vals << QStringLiteral("%1d").arg(std::get<double>(v.raw()));
      else if (std::holds_alternative<std::int64_t>(v.raw())) vals << QStringLiteral("%1L").arg(std::get<std::int64_t>(v.raw()));
      else vals << QString::number(std::get<std::int32_t>(v.raw()));
    }
    // LIKE and IN are the only operators written as words, so they get a space on each side, as in
    // DealerID IN 'D1','D2'. Symbolic operators are joined tight.
    const bool word = n.op == FilterOp::Like || n.op == FilterOp::In;
    return QStringLiteral("%1%2%3").arg(n.field, word ? u' ' + filterOpText(n.op) + u' ' : filterOpText(n.op),
                                        vals.join(u','));
  }
  // AND and OR nodes recurse into each child and separate the children with spaces. Nesting in a
  // table row therefore shows which operator bound tighter, and whether a chain was flattened.
  QStringList parts;
  for (const auto& c : n.children) parts << render(c);
  return QStringLiteral("%1(%2)").arg(n.kind == FilterNode::Kind::And ? QStringLiteral("AND") : QStringLiteral("OR"),
                                      parts.join(u' '));
}

// One row of the parse table: the filter text as typed, and the rendered tree it must produce.
struct ParseCase {
  const char* text;
  const char* tree;
};

// The rows cover a literal of each type, doubled quotes inside strings, bracketed names with
// spaces, keywords in either case, AND binding tighter than OR, redundant parentheses and chain
// flattening. "andy" and "orlando" show that keywords match only as whole words. Times add a day
// fraction, and before day zero the fraction counts away from zero: noon of the previous day is
// -1.5.
TEST(FilterGrammar, ParsesTheSuitesFilterTexts) {
  // 2026-03-02 is day 46083 after 1899-12-30.
  const ParseCase cases[] = {
      {"Summary = False", "Summary=F"},
      {"Summary = True", "Summary=T"},
      {"Bank1ID=''", "Bank1ID=''"},
      {"Ccy = 840", "Ccy=840"},
      {"Ccy1 = 0", "Ccy1=0"},
      {"PairCcy = 12", "PairCcy=12"},
      {"Ccy = 5 AND ValDate = #2026-03-02#", "AND(Ccy=5 ValDate=#46083#)"},
      {"DealTime >= #2026-03-02# AND DealTime < #2026-03-03# AND PairCcy = 3",
       "AND(DealTime>=#46083# DealTime<#46084# PairCcy=3)"},
      {"(ValDateP1C1 = #2026-03-02#  AND Ccy1 = 3) OR (ValDateP2C1 = #2026-03-02# AND Ccy1 = 3)",
       "OR(AND(ValDateP1C1=#46083# Ccy1=3) AND(ValDateP2C1=#46083# Ccy1=3))"},
      {"CounterPartyID = 7 AND Ccy = 3 AND NETTING <> 2", "AND(CounterPartyID=7 Ccy=3 NETTING<>2)"},
      {"(Del <> 2 and TID1 <> 1) or (Del = NULL and TID1 <> 1)", "OR(AND(Del<>2 TID1<>1) AND(Del=NULL TID1<>1))"},
      {"UserName = 'O''Brien'", "UserName='O'Brien'"},
      {"OwnerID = 1003", "OwnerID=1003"},
      {"LinkStr = 'EUR=,[BID,ASK]'", "LinkStr='EUR=,[BID,ASK]'"},
      {"Def < 2", "Def<2"},
      {"DealerID IN ('D1', 'D2')", "DealerID IN 'D1','D2'"},
      {"[Deal Type] LIKE 'sw%'", "Deal Type LIKE 'sw%'"},
      {"A >= -1.5 and B <= 2e3 or C > 3000000000", "OR(AND(A>=-1.5d B<=2000d) C>3000000000L)"},
      {"Ts = #03/02/2026 12:00#", "Ts=#46083.5#"},
      {"Ts = #2026-03-02T06:00:00#", "Ts=#46083.25#"},
      {"Ts = #1899-12-30 06:00#", "Ts=#0.25#"},
      {"Ts = #1899-12-29 12:00#", "Ts=#-1.5#"},
      {"Ts = #12/01/1850 18:00#", "Ts=#-17926.75#"},
      {"((A = 1))", "A=1"},
      {"A = 1 AND (B = 2 AND C = 3)", "AND(A=1 B=2 C=3)"},
      {"Flag <> NULL", "Flag<>NULL"},
      {"andy = 1 or orlando = 2", "OR(andy=1 orlando=2)"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ keeps looping after a mismatch, so the trace names the text that failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render(parseFilter(QString::fromUtf8(c.text))), QString::fromUtf8(c.tree));
  }
}

// Twenty thousand OR terms must form one Or node with 20000 direct children. ASSERT stops the test
// before children.back() is read from a wrong shape. The last child's value shows that the order
// is kept.
TEST(FilterGrammar, ThousandsOfOrTermsMakeOneFlatNode) {
  QStringList terms;
  for (int i = 1; i <= 20000; ++i) terms << QStringLiteral("TradeID = %1").arg(i);
  const FilterNode n = parseFilter(terms.join(QStringLiteral(" OR ")));
  ASSERT_EQ(n.kind, FilterNode::Kind::Or);
  ASSERT_EQ(n.children.size(), 20000u);
  EXPECT_EQ(n.children.back().values.front().toInt32Or(), 20000);
}

struct BadCase {
  const char* text;
  const char* fragment;  // part of the description
  // Counted from 1, so an error just past a three-character text is at 4.
  int position;          // 1-based position named in the description
};

// Each text must throw AutomationError 3001. Its description must start with the text in quotes,
// contain the fragment, and end the position with a period. For example, "Ccy" is reported at
// position 4, one past its end. The "%1" rows check that placeholders typed by the user are not
// replaced when the message is formatted.
TEST(FilterGrammar, MalformedTextsGiveAClearError) {
  const BadCase cases[] = {
      {"", "empty", 1},
      {"   ", "empty", 4},
      {"Ccy", "operator is missing", 4},
      {"Ccy 840", "expected an operator", 5},
      {"Ccy = ", "value is missing", 7},
      {"Ccy = 8a", "is not a number", 7},
      {"Ccy == 840", "expected a value", 6},
      {"Name = 'abc", "not closed with a quote", 8},
      {"D = #2026-13-45#", "is not a date", 5},
      {"D = #2026-03-02", "not closed with '#'", 5},
      {"(A = 1 AND B = 2", "not closed", 1},
      {"A = 1)", "unexpected ')'", 6},
      {"A = 1 AND", "comparison is missing", 10},
      {"A = 1 OR OR B = 2", "expected a field name but found 'OR'", 10},
      {"= 1", "expected a field name", 1},
      {"[Deal Type = 1", "brackets is not closed", 1},
      {"[] = 1", "brackets is empty", 1},
      {"A IN 1, 2", "expected '(' after IN", 6},
      {"A IN (1, 2", "IN list is not closed", 11},
      {"A IN (1; 2)", "expected ',' or ')'", 8},
      {"A LIKE 5", "LIKE needs a 'text' pattern", 1},
      {"A = 1 B = 2", "unexpected 'B'", 7},
      {"A = value", "expected a value but found 'value'", 5},
      // The user's own "%1" stays in the message as typed.
      {"Name = '%1", "not closed with a quote", 8},
      {"[%2 %1] = %3", "expected a value but found '%3'", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseFilter(QString::fromUtf8(c.text));
      // Reached only if parseFilter returns. Any other exception type leaves the loop and fails
      // the test.
      ADD_FAILURE() << "no error";
    } catch (const kv::AutomationError& e) {
      EXPECT_EQ(e.number(), 3001);
      EXPECT_TRUE(e.description().contains(QString::fromUtf8(c.fragment))) << e.description().toStdString();
      EXPECT_TRUE(e.description().contains(QStringLiteral("position %1.").arg(c.position))) << e.description().toStdString();
      EXPECT_TRUE(e.description().startsWith(QStringLiteral("Invalid filter \"") + QString::fromUtf8(c.text) + QLatin1Char('"')))
          << e.description().toStdString();
    }
  }
}

// 100000 opening parentheses must be refused with 3001, not overflow the stack, and the message
// must shorten the long text. Exactly kMaxFilterNesting pairs still parse. A parenthesized single
// comparison yields the leaf itself, so its field is A.
TEST(FilterGrammar, DeepNestingIsAnErrorNotACrash) {
  const int deep = 100000;
  const QString text = QString(deep, u'(') + QStringLiteral("A = 1") + QString(deep, u')');
  try {
    parseFilter(text);
    ADD_FAILURE() << "no error";
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.number(), 3001);
    EXPECT_TRUE(e.description().contains(QStringLiteral("nested too deeply")));
    EXPECT_LT(e.description().size(), 300);  // the long text is shortened in the message
  }
  // Within the limit it parses.
  const QString ok = QString(kMaxFilterNesting, u'(') + QStringLiteral("A = 1") + QString(kMaxFilterNesting, u')');
  EXPECT_EQ(parseFilter(ok).field, QStringLiteral("A"));
}

// % and * match any run and _ matches one character, with case folded beyond ASCII. "abcabd"
// against "%abd" needs the match to retry after the partial "ab" at the start.
TEST(FilterGrammar, LikeMatchesWithoutCase) {
  struct Case {
    const char16_t* text;
    const char16_t* pattern;
    bool match;
  } cases[] = {
      {u"Swap", u"sw%", true},     {u"Swap", u"%AP", true},    {u"Swap", u"*wa*", true},
      {u"Swap", u"s%p", true},     {u"Swap", u"swap", true},   {u"Swap", u"swa", false},
      {u"Swap", u"%x%", false},    {u"", u"%", true},          {u"", u"", true},
      {u"abcabd", u"%abd", true},  {u"a_c", u"a_c", true},     {u"abc", u"a_c", false},
      {u"Ärger", u"ä%", true},     {u"mississippi", u"%iss%pi", true},
  };
  for (const auto& c : cases) {
    // Both sides become std::string so the trace shows the text and the pattern being compared.
    SCOPED_TRACE(QString::fromUtf16(c.text).toStdString() + " LIKE " + QString::fromUtf16(c.pattern).toStdString());
    EXPECT_EQ(likeMatch(QStringView(c.text), QStringView(c.pattern)), c.match);
  }
}

}  // namespace
