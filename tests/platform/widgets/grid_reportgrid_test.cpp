// Report grid: unbound reads, value lists, grouping, sorting, format conditions,
// layouts, copy, selection, editing and output.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QContextMenuEvent>
#include <QMimeData>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QTest>
#include <QScrollBar>
#include <QTreeView>

#include <array>
#include <limits>
#include <numeric>
#include <tuple>

#include "picture.h"
#include "testenv.h"
#include "automation/format.h"
#include "widgets/gridmodel.h"
#include "widgets/reportgrid.h"

using kv::Value;
using namespace kv::widgets;

namespace {

// A grid over an in-memory table: column 1 Ccy (ID with a value list), 2 Deal
// (text), 3 Amount (double), 4 Summary (Boolean). Bookmarks are 1000 + row.
struct Table {
  std::vector<std::vector<Value>> rows;
  int reads = 0;
};

class GridFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    grid.resize(640, 360);
    auto& ccy = grid.columns().add("Ccy", "Ccy");
    ccy.setHasValueList(true);
    ccy.valueList().add(Value(std::int32_t(978)), "EUR");
    ccy.valueList().add(Value(std::int32_t(840)), "USD");
    ccy.valueList().add(Value(std::int32_t(392)), "JPY");
    grid.columns().add("Deal", "Deal");
    auto& amount = grid.columns().add("Amount", "Amount");
    amount.setTextAlignment(gaRight);
    grid.columns().add("Summary", "Summary");
    grid.setRowReader([this](int row, Value& bookmark, GridRowValues& values) {
      ++table.reads;
      const auto& r = table.rows.at(static_cast<std::size_t>(row - 1));
      for (int c = 1; c <= values.count() && c <= static_cast<int>(r.size()); ++c) values.setValue(c, r[static_cast<std::size_t>(c - 1)]);
      bookmark = Value(std::int32_t(1000 + row));
    });
  }
  void load(std::vector<std::vector<Value>> rows, bool collapse = false) {
    table.rows = std::move(rows);
    grid.setItemCount(static_cast<int>(table.rows.size()));
    grid.rebind(collapse);
  }
  static std::vector<Value> row(int ccy, const char* deal, double amount, bool summary = false) {
    return {Value(std::int32_t(ccy)), Value(deal), Value(amount), Value(summary)};
  }
  std::vector<QString> shownRows() {
    std::vector<QString> out;
    for (int r = 1; r <= grid.rowCount(); ++r)
      out.push_back(grid.isGroupItem(r) ? grid.groupCaption(r) : grid.cellText(grid.rowIndex(r), 2));
    return out;
  }
  Table table;
  ReportGrid grid;
};

}  // namespace

TEST_F(GridFixture, ValueListsSubstituteTextsByValue) {
  struct Case {
    Value value;
    QString shown;
  };
  const std::vector<Case> cases = {
      {Value(std::int32_t(978)), "EUR"},
      {Value(std::int16_t(840)), "USD"},   // another integer type finds the same entry
      {Value(392.0), "JPY"},               // a double too
      {Value(std::int32_t(999)), "999"},   // no entry: the value itself
      {Value::null(), ""},
      {Value(QString("978")), "EUR"},      // numeric text finds the numeric entry
  };
  std::vector<std::vector<Value>> rows;
  for (const auto& c : cases) rows.push_back({c.value, Value("d"), Value(1.0), Value(false)});
  load(rows);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(grid.cellText(static_cast<int>(i) + 1, 1), cases[i].shown) << "case " << i;
  EXPECT_EQ(grid.valueListText(1, Value(std::int32_t(840))), "USD");
  EXPECT_THROW(grid.valueListText(1, Value(std::int32_t(1))), kv::AutomationError);
  EXPECT_THROW(grid.valueListText(2, Value("x")), kv::AutomationError);  // column without a list
}

TEST_F(GridFixture, SortingAndGroupingUseUnderlyingValuesNotTexts) {
  // The texts sort the other way round from the values.
  auto& list = grid.columns().item("Ccy").valueList();
  list.clear();
  list.add(Value(std::int32_t(1)), "Zeta");
  list.add(Value(std::int32_t(2)), "Alpha");
  load({row(2, "b1", 1), row(1, "z1", 2), row(2, "b2", 3), row(1, "z2", 4)});
  grid.sortKeys().add(1, soAscending);
  EXPECT_EQ(shownRows(), (std::vector<QString>{"z1", "z2", "b1", "b2"}));  // stable within equal keys
  grid.sortKeys().clear();
  grid.groups().add(1, soAscending);
  grid.expandAll();
  EXPECT_EQ(shownRows(), (std::vector<QString>{"Ccy: Zeta (2)", "z1", "z2", "Ccy: Alpha (2)", "b1", "b2"}));
  grid.groups().setSortOrder(1, soDescending);
  grid.expandAll();
  EXPECT_EQ(shownRows().front(), "Ccy: Alpha (2)");
  grid.sortKeys().add(3, soDescending);  // amounts, inside each group
  grid.expandAll();
  EXPECT_EQ(shownRows(), (std::vector<QString>{"Ccy: Alpha (2)", "b2", "b1", "Ccy: Zeta (2)", "z2", "z1"}));
}

// Groups and two sort keys in every direction order the rows like a stable sort by
// (group, first key, second key): rows with equal keys keep their order.
TEST_F(GridFixture, GroupsAndSortKeysOrderLikeAStableSortInEveryDirection) {
  std::vector<std::vector<Value>> rows;
  std::vector<std::array<int, 3>> keys;  // ccy, amount, summary
  const int ccys[] = {978, 840, 392};
  for (int i = 0; i < 60; ++i) {
    const int ccy = ccys[(i * 7) % 3], amount = (i * 5) % 4;
    const bool summary = (i * 11) % 3 == 0;
    rows.push_back(row(ccy, qPrintable(QStringLiteral("r%1").arg(i)), amount, summary));
    keys.push_back({ccy, amount, summary ? 1 : 0});
  }
  load(rows);
  for (int dirs = 0; dirs < 8; ++dirs) {
    const bool desc[3] = {(dirs & 1) != 0, (dirs & 2) != 0, (dirs & 4) != 0};
    grid.groups().clear();
    grid.sortKeys().clear();
    grid.groups().add(1, desc[0] ? soDescending : soAscending);
    grid.sortKeys().add(3, desc[1] ? soDescending : soAscending);
    grid.sortKeys().add(4, desc[2] ? soDescending : soAscending);
    grid.expandAll();
    std::vector<int> want(rows.size());
    std::iota(want.begin(), want.end(), 0);
    std::stable_sort(want.begin(), want.end(), [&](int a, int b) {
      for (int k = 0; k < 3; ++k) {
        const int x = keys[static_cast<std::size_t>(a)][static_cast<std::size_t>(k)];
        const int y = keys[static_cast<std::size_t>(b)][static_cast<std::size_t>(k)];
        if (x != y) return desc[k] ? x > y : x < y;
      }
      return false;
    });
    std::vector<QString> wantShown, gotShown;
    for (int i : want) wantShown.push_back(QStringLiteral("r%1").arg(i));
    for (int r = 1; r <= grid.rowCount(); ++r)
      if (!grid.isGroupItem(r)) gotShown.push_back(grid.cellText(grid.rowIndex(r), 2));
    EXPECT_EQ(gotShown, wantShown) << "directions " << dirs;
  }
}

// Many distinct values of every kind in one column: empty cells first, then numbers
// in their order (signs, zeros, extremes, integer types together), then texts.
TEST_F(GridFixture, SortingOrdersMixedValuesOfAColumn) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<Value, const char*>> cells = {
      {Value(5.5), "5.5"},          {Value(-1e300), "-1e300"},        {Value::null(), "null"},
      {Value(-0.0), "-0"},          {Value(1e-300), "1e-300"},        {Value(std::int32_t(-2)), "-2"},
      {Value("b"), "b"},            {Value(0.0), "0"},                {Value("A"), "A"},
      {Value(std::int16_t(3)), "3"}, {Value(inf), "inf"},             {Value(-inf), "-inf"},
      {Value(-2.5), "-2.5"},        {Value(std::int32_t(2000000000)), "2e9"}};
  std::vector<std::vector<Value>> rows;
  for (const auto& [v, name] : cells) rows.push_back({Value(std::int32_t(978)), Value(name), v, Value(false)});
  load(rows);
  grid.sortKeys().add(3, soAscending);
  const std::vector<QString> ascending = {"null", "-inf", "-1e300", "-2.5", "-2", "-0", "0", "1e-300",
                                          "3",    "5.5",  "2e9",    "inf",  "A",  "b"};
  EXPECT_EQ(shownRows(), ascending);
  grid.sortKeys().setSortOrder(1, soDescending);
  std::vector<QString> descending(ascending.rbegin(), ascending.rend());
  std::swap(descending[7], descending[8]);  // equal zeros keep their order
  EXPECT_EQ(shownRows(), descending);
}

// Numbers group by value whatever their type, on both sides of the edge where small
// whole numbers stop having a table of their own.
TEST_F(GridFixture, NumbersGroupByValueAcrossTypesAndSizes) {
  const std::vector<std::pair<Value, const char*>> cells = {
      {Value(std::int16_t(5)), "a"},      {Value(4096.0), "b"},  {Value(std::int32_t(4095)), "c"},
      {Value(5.0), "d"},                  {Value(std::int32_t(4096)), "e"}, {Value(4095.0), "f"},
      {Value(2.5), "g"},                  {Value(std::int32_t(-1)), "h"},   {Value(std::uint8_t(5)), "i"},
      {Value(-0.0), "j"},                 {Value(std::int32_t(0)), "k"}};
  std::vector<std::vector<Value>> rows;
  for (const auto& [v, name] : cells) rows.push_back({Value(std::int32_t(978)), Value(name), v, Value(false)});
  load(rows);
  grid.groups().add(3);
  grid.expandAll();
  EXPECT_EQ(shownRows(), (std::vector<QString>{"Amount: -1 (1)", "h", "Amount: 0 (2)", "j", "k", "Amount: 2.5 (1)", "g",
                                               "Amount: 5 (3)", "a", "d", "i", "Amount: 4095 (2)", "c", "f",
                                               "Amount: 4096 (2)", "b", "e"}));
}

// A row read only for the keys names the cells the grid takes from it; rows read to
// be shown, also one read from inside a key read, are read whole.
// A column of many numbers of every type (64-bit integers, doubles, dates, money,
// singles; negative, equal across types, beyond what a double holds exactly) among
// empty cells, small codes and texts: sorted both ways like a stable sort by (class,
// number), and grouped with each group showing the value of its first row.
TEST_F(GridFixture, ManyNumberKeysOrderAndGroupLikeAStableSort) {
  constexpr std::int64_t kBeyondDouble = (std::int64_t{1} << 53) + 2;
  std::vector<Value> cells;
  for (int i = 0; i < 240; ++i) {
    switch (i % 10) {
      case 0: cells.emplace_back(std::int64_t((i * 37) % 11 - 5) * 1000003); break;
      case 1: cells.emplace_back(((i * 13) % 7 - 3) * 1234.5); break;
      case 2: cells.emplace_back(kv::Date::fromSerial(46000 + (i * 3) % 5 + 0.25)); break;
      case 3: cells.emplace_back(kv::Currency::fromScaled(((i * 11) % 6 - 2) * 12345678LL)); break;
      case 4: cells.emplace_back(static_cast<float>((i % 4) - 1.5f) * 3e5f); break;
      case 5: cells.push_back(Value::null()); break;
      case 6: cells.emplace_back(std::int32_t(5000 + (i * 7) % 3)); break;
      case 7: cells.emplace_back(i % 20 == 7 ? 5001.0 : -4097.0); break;  // equal to an Int32 above
      case 8: cells.emplace_back(i % 20 == 8 ? kBeyondDouble : std::int64_t(-4097)); break;
      default: cells.emplace_back(i % 20 == 9 ? Value("Summary") : Value(std::int32_t(i % 5))); break;
    }
  }
  cells[19] = Value(static_cast<double>(kBeyondDouble));  // equal to the 64-bit integer of row 9 as a double
  std::vector<std::vector<Value>> rows;
  for (std::size_t i = 0; i < cells.size(); ++i)
    rows.push_back({Value(std::int32_t(978)), Value(qPrintable(QStringLiteral("r%1").arg(i))), cells[i], Value(false)});
  load(rows);
  // What the grid compares: empty cells, then numbers by value, then texts.
  auto keyOf = [&](std::size_t i) {
    const Value& v = cells[i];
    if (v.isNull()) return std::pair<int, double>(0, 0.0);
    if (v.isString()) return std::pair<int, double>(2, 0.0);
    return std::pair<int, double>(1, v.toDouble());
  };
  for (const bool desc : {false, true}) {
    grid.sortKeys().clear();
    grid.sortKeys().add(3, desc ? soDescending : soAscending);
    std::vector<std::size_t> want(cells.size());
    std::iota(want.begin(), want.end(), std::size_t{0});
    std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) {
      return desc ? keyOf(b) < keyOf(a) : keyOf(a) < keyOf(b);
    });
    std::vector<QString> wantShown;
    for (std::size_t i : want) wantShown.push_back(QStringLiteral("r%1").arg(i));
    EXPECT_EQ(shownRows(), wantShown) << (desc ? "descending" : "ascending");
  }
  // Inside a group the rows go by their names backwards: the first row shown is not
  // the group's first.
  grid.sortKeys().clear();
  grid.sortKeys().add(2, soDescending);
  grid.groups().add(3);
  grid.expandAll();
  int groups = 0;
  for (int r = 1; r <= grid.rowCount(); ++r) {
    if (!grid.isGroupItem(r)) continue;
    ++groups;
    const std::size_t member = static_cast<std::size_t>(grid.rowIndex(r + 1) - 1);
    std::size_t first = 0;
    while (keyOf(first) != keyOf(member)) ++first;
    grid.setRow(r);
    const Value shown = grid.value(3);
    EXPECT_TRUE(shown.sameAs(cells[first]) && shown.type() == cells[first].type())
        << "group of row " << member << " shows " << qPrintable(shown.toStringOr()) << ", first value row " << first;
  }
  std::vector<std::pair<int, double>> distinct;
  for (std::size_t i = 0; i < cells.size(); ++i) distinct.push_back(keyOf(i));
  std::sort(distinct.begin(), distinct.end());
  EXPECT_EQ(groups, std::unique(distinct.begin(), distinct.end()) - distinct.begin());
}

TEST_F(GridFixture, KeyReadsNameTheirColumnsAndOtherReadsAreWhole) {
  std::vector<std::pair<int, std::vector<int>>> seen;  // row, keyColumnsRead
  grid.setRowReader([this, &seen](int row, Value& bookmark, GridRowValues& values) {
    seen.emplace_back(row, grid.keyColumnsRead());
    if (row == 2 && !grid.keyColumnsRead().empty()) grid.cellValue(3, 2);
    const auto& r = table.rows.at(static_cast<std::size_t>(row - 1));
    for (int c = 1; c <= values.count(); ++c) values.setValue(c, r[static_cast<std::size_t>(c - 1)]);
    bookmark = Value(std::int32_t(1000 + row));
  });
  load({row(840, "u1", 3), row(978, "e1", 2), row(840, "u2", 1)}, /*collapse=*/true);
  grid.groups().add(1);
  grid.sortKeys().add(3);
  grid.ensureLayout();
  const std::vector<int> keys = {1, 3};
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::vector<int>>>{{1, keys}, {2, keys}, {3, {}}}));
  seen.clear();
  EXPECT_EQ(grid.cellText(1, 2), "u1");
  EXPECT_EQ(grid.cellText(3, 2), "u2");  // kept from the read inside the key read
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::vector<int>>>{{1, {}}}));
  EXPECT_TRUE(grid.keyColumnsRead().empty());
}

TEST_F(GridFixture, NumericSortTypeSortsNumericTextAsNumbers) {
  load({{Value(std::int32_t(1)), Value("10"), Value(1.0), Value(false)},
        {Value(std::int32_t(1)), Value("9"), Value(1.0), Value(false)},
        {Value(std::int32_t(1)), Value("100"), Value(1.0), Value(false)}});
  grid.sortKeys().add(2, soAscending);
  EXPECT_EQ(shownRows(), (std::vector<QString>{"10", "100", "9"}));
  grid.columns().item(2).setSortType(stNumeric);
  EXPECT_EQ(shownRows(), (std::vector<QString>{"9", "10", "100"}));
  grid.sortKeys().setSortOrder(1, soDescending);
  EXPECT_EQ(shownRows(), (std::vector<QString>{"100", "10", "9"}));
}

TEST_F(GridFixture, GroupRowsMapToDataRowsUnderExpansion) {
  load({row(840, "u1", 1), row(978, "e1", 2), row(840, "u2", 3), row(392, "j1", 4)}, /*collapse=*/true);
  grid.groups().add(1);
  grid.sortKeys().add(2, soDescending);
  // Collapsed: three group rows, ordered by the IDs 392 < 840 < 978.
  ASSERT_EQ(grid.rowCount(), 3);
  EXPECT_TRUE(grid.isGroupItem(1));
  EXPECT_EQ(grid.groupCaption(2), "Ccy: USD (2)");
  EXPECT_EQ(grid.rowIndex(2), 0);
  EXPECT_EQ(grid.rowFromRowIndex(3), 0);  // inside a collapsed group
  grid.setExpanded(2, true);
  ASSERT_EQ(grid.rowCount(), 5);
  EXPECT_EQ(grid.rowIndex(3), 3);  // "u2" sorts before "u1" descending
  EXPECT_EQ(grid.rowIndex(4), 1);
  EXPECT_EQ(grid.rowFromRowIndex(1), 4);
  EXPECT_FALSE(grid.isGroupItem(4));
  EXPECT_TRUE(grid.isGroupItem(5));
  grid.collapseAll();
  EXPECT_EQ(grid.rowCount(), 3);
  grid.expandAll();
  EXPECT_EQ(grid.rowCount(), 7);
  // The current row's value in the grouped column is the group's value.
  grid.setRow(1);
  EXPECT_EQ(grid.value(1).toInt32(), 392);
  EXPECT_TRUE(grid.value(2).isEmpty());
}

TEST_F(GridFixture, UserGroupingSurvivesRebindWithNewRows) {
  load({row(840, "u1", 1), row(978, "e1", 2)});
  grid.groups().add(1);
  load({row(978, "e1", 1), row(978, "e2", 2), row(978, "e3", 3)}, /*collapse=*/true);
  ASSERT_EQ(grid.groups().count(), 1);
  ASSERT_EQ(grid.rowCount(), 1);
  EXPECT_EQ(grid.groupCaption(1), "Ccy: EUR (3)");
  grid.rebind(false);  // expanded on request
  EXPECT_EQ(grid.rowCount(), 4);
}

TEST_F(GridFixture, TwoGroupLevelsNestInOrder) {
  load({row(840, "b", 1, true), row(840, "a", 2, false), row(978, "c", 3, false), row(840, "d", 4, false)});
  grid.groups().add(1);
  grid.groups().add(4);
  grid.expandAll();
  EXPECT_EQ(shownRows(), (std::vector<QString>{"Ccy: USD (3)", "Summary: False (2)", "a", "d", "Summary: True (1)", "b",
                                               "Ccy: EUR (1)", "Summary: False (1)", "c"}));
}

TEST_F(GridFixture, UnboundReadsOnlyTheRowsShown) {
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 20000; ++i) rows.push_back(row(840 + (i % 3), "d", i));
  table.rows = rows;
  grid.show();
  grid.setItemCount(20000);
  grid.rebind(true);
  table.reads = 0;
  grid.grab();
  const int visible = grid.height() / 10;  // generous: rows are taller than 10 pixels
  EXPECT_GT(table.reads, 0);
  EXPECT_LE(table.reads, visible);
  table.reads = 0;
  grid.setFirstRow(10000);
  grid.grab();
  EXPECT_LE(table.reads, visible);
  EXPECT_GE(grid.firstRow(), 9990);
  // Grouping needs every row's key once; drawing then reads only what is shown.
  table.reads = 0;
  grid.groups().add(1);
  grid.expandAll();
  grid.grab();
  EXPECT_LE(table.reads, 20000 + visible);
  EXPECT_GE(table.reads, 20000 - visible);  // rows still held from drawing are not read again
  grid.hide();
}

TEST_F(GridFixture, FormatConditionsStyleMatchingRows) {
  struct Case {
    int column;
    int op;
    Value v1, v2;
    std::vector<bool> matches;  // for the four rows below
  };
  // Rows: (840, "a", -5, True), (978, "b", 0, False), (392, "c", 7, Null-free), (840, "d", 12, False)
  const std::vector<Case> cases = {
      {4, coEqual, Value(true), {}, {true, false, false, false}},
      {3, coLessThan, Value(std::int16_t(0)), {}, {true, false, false, false}},
      {3, coGreaterOrEqual, Value(0.0), {}, {false, true, true, true}},
      {3, coBetween, Value(0.0), Value(10.0), {false, true, true, false}},
      {3, coNotEqual, Value(7.0), {}, {true, true, false, true}},
      {1, coEqual, Value("USD"), {}, {true, false, false, true}},  // a text compares with the shown text
      {1, coEqual, Value(std::int32_t(978)), {}, {false, true, false, false}},
  };
  load({row(840, "a", -5, true), row(978, "b", 0, false), row(392, "c", 7, false), row(840, "d", 12, false)});
  auto* view = qobject_cast<QTreeView*>(grid.viewWidget());
  ASSERT_NE(view, nullptr);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    grid.fmtConditions().clear();
    auto& fc = grid.fmtConditions().add(cases[i].column, cases[i].op, cases[i].v1, cases[i].v2, "K");
    fc.formatStyle().setForeColor(255);
    for (int r = 0; r < 4; ++r) {
      const QVariant fore = view->model()->index(r, 1).data(Qt::ForegroundRole);
      EXPECT_EQ(fore.isValid(), cases[i].matches[static_cast<std::size_t>(r)]) << "case " << i << " row " << r + 1;
      if (fore.isValid()) {
        EXPECT_EQ(fore.value<QColor>(), QColor(255, 0, 0));
      }
    }
  }
}

TEST_F(GridFixture, FirstMatchingConditionWinsPerAttribute) {
  load({row(840, "neg summary", -5, true), row(840, "summary", 5, true), row(840, "neg", -1, false)});
  // As the views add them: NegSumm-like (amount < 0: red, bold), Summ (blue, bold), then a strike rule.
  auto& neg = grid.fmtConditions().add(3, coLessThan, Value(std::int16_t(0)), {}, "Negative");
  neg.formatStyle().setForeColor(255);
  auto& summ = grid.fmtConditions().add(4, coEqual, Value(true), {}, "Summ");
  summ.formatStyle().setFontBold(true);
  summ.formatStyle().setForeColor(0xFF0000);
  EXPECT_THROW(grid.fmtConditions().add(1, coEqual, Value(1), {}, "summ"), kv::AutomationError);  // keys are unique
  auto* view = qobject_cast<QTreeView*>(grid.viewWidget());
  auto fore = [&](int r) { return view->model()->index(r, 0).data(Qt::ForegroundRole).value<QColor>(); };
  auto bold = [&](int r) {
    const QVariant f = view->model()->index(r, 0).data(Qt::FontRole);
    return f.isValid() && f.value<QFont>().bold();
  };
  EXPECT_EQ(fore(0), QColor(255, 0, 0));  // both match: colour from the first, bold from the second
  EXPECT_TRUE(bold(0));
  EXPECT_EQ(fore(1), QColor(0, 0, 255));
  EXPECT_FALSE(bold(2));
  // Styles changed later (a view switching bold off by display mode) take effect.
  grid.fmtConditions().item("SUMM").formatStyle().setFontBold(false);
  EXPECT_FALSE(bold(1));
  grid.fmtConditions().item("Negative").setEnabled(false);
  EXPECT_EQ(fore(0), QColor(0, 0, 255));
  // Row styles: alternate rows and the selection.
  grid.formatStyles().item("EvenRow").setBackColor(0xC1D7B0);
  EXPECT_EQ(view->model()->index(1, 0).data(Qt::BackgroundRole).value<QColor>(), QColor(0xB0, 0xD7, 0xC1));
  EXPECT_FALSE(view->model()->index(2, 0).data(Qt::BackgroundRole).isValid());
  grid.formatStyles().item("SelectedRow").setBackColor(0x00FF00);
  EXPECT_EQ(view->palette().color(QPalette::Active, QPalette::Highlight), QColor(0, 255, 0));
}

TEST(GridColors, OleValuesAndSystemColours) {
  QPalette pal;
  pal.setColor(QPalette::Text, QColor(1, 2, 3));
  pal.setColor(QPalette::Highlight, QColor(4, 5, 6));
  pal.setColor(QPalette::Button, QColor(7, 8, 9));
  struct Case {
    std::uint32_t ole;
    QColor expected;
  };
  const std::vector<Case> cases = {
      {255, QColor(255, 0, 0)},           {0xFF0000, QColor(0, 0, 255)},     {0xFF00FF, QColor(255, 0, 255)},
      {0xBFFFFF, QColor(255, 255, 191)},  {0x80000008, QColor(1, 2, 3)},     {0x8000000D, QColor(4, 5, 6)},
      {0x8000000F, QColor(7, 8, 9)},
  };
  for (const auto& c : cases) EXPECT_EQ(GridColors::fromOle(c.ole, pal), c.expected) << std::hex << c.ole;
}

TEST_F(GridFixture, LayoutRoundTripKeepsNastyCaptions) {
  load({row(840, "a", 1)});
  const std::vector<QString> captions = {"Ticket|#", "a;b c", "100% 50%", "line\nbreak"};
  for (int i = 1; i <= 4; ++i) grid.columns().item(i).setCaption(captions[static_cast<std::size_t>(i - 1)]);
  grid.columns().item(3).setColPosition(1);
  grid.columns().item(2).setWidth(177);
  grid.columns().item(4).setVisible(false);
  grid.groups().add(1, soDescending);
  grid.sortKeys().add(3, soAscending);
  const QString layout = grid.layoutString();

  ReportGrid other;
  for (const char* key : {"Ccy", "Deal", "Amount", "Summary"}) other.columns().add(key, key);
  other.restoreLayout(layout);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(other.columns().item(i).caption(), captions[static_cast<std::size_t>(i - 1)]);
    EXPECT_EQ(other.columns().item(i).colPosition(), grid.columns().item(i).colPosition()) << i;
  }
  EXPECT_EQ(other.columns().item(3).colPosition(), 1);
  EXPECT_EQ(other.columns().item(2).width(), 177);
  EXPECT_FALSE(other.columns().item(4).visible());
  ASSERT_EQ(other.groups().count(), 1);
  EXPECT_EQ(other.groups().item(1).sortOrder, soDescending);
  ASSERT_EQ(other.sortKeys().count(), 1);
  EXPECT_EQ(other.sortKeys().item(1).columnIndex, 3);

  // A grid without some of the stored columns applies the rest; garbage changes nothing.
  ReportGrid fewer;
  fewer.columns().add("Amount", "Amount");
  fewer.restoreLayout(layout);
  EXPECT_EQ(fewer.columns().item(1).caption(), "100% 50%");
  EXPECT_EQ(fewer.groups().count(), 0);
  fewer.restoreLayout("not a layout\ncolumn Amount x y z w");
  fewer.restoreLayout("KorvaneGridLayout 1\ncolumn Amount\ngroup\nsort Amount");
  EXPECT_EQ(fewer.columns().item(1).caption(), "100% 50%");
}

TEST_F(GridFixture, AWidthGivenToAHiddenColumnHoldsWhenItIsShown) {
  // As a stored layout is applied while a report mode hides the column.
  load({row(840, "a", 1)});
  grid.columns().item(4).setVisible(false);
  grid.columns().item(4).setWidth(231);
  grid.columns().item(4).setVisible(true);
  EXPECT_EQ(grid.columns().item(4).width(), 231);
  grid.rebind();
  EXPECT_EQ(grid.columns().item(4).width(), 231);
}

TEST_F(GridFixture, CopyGivesShownTextsOfSelectedRowsTabSeparated) {
  load({row(978, "first\tdeal", 1.5), row(840, "second", -2), row(392, "third", 3)});
  grid.columns().item(4).setVisible(false);
  grid.columns().item(3).setColPosition(1);
  grid.setMultiSelect(true);
  grid.selectRows({1, 3});
  EXPECT_EQ(grid.copyText(true, true), "Amount\tCcy\tDeal\n1.5\tEUR\tfirst deal\n3\tJPY\tthird\n");
  EXPECT_EQ(grid.copyText(false, false), "1.5\tEUR\tfirst deal\n-2\tUSD\tsecond\n3\tJPY\tthird\n");
  grid.groups().add(1);
  grid.collapseAll();
  grid.selectRows({2});
  EXPECT_EQ(grid.copyText(true, false), "Ccy: USD (1)\n");
}

TEST_F(GridFixture, MultiSelectReportsRowsAndBookmarks) {
  load({row(840, "a", 1), row(978, "b", 2), row(840, "c", 3), row(392, "d", 4)});
  grid.setMultiSelect(true);
  grid.selectRows({2, 4});
  auto items = grid.selectedItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].rowIndex, 2);
  EXPECT_EQ(items[0].bookmark.toInt32(), 1002);
  EXPECT_EQ(items[1].bookmark.toInt32(), 1004);
  EXPECT_EQ(grid.rowIndexFromBookmark(Value(std::int32_t(1003))), 3);
  EXPECT_EQ(grid.rowIndexFromBookmark(Value(std::int32_t(5))), 0);
  // Grouped: group rows are reported as such, data rows by their data index.
  grid.groups().add(1);
  grid.expandAll();  // JPY(d) | USD(a, c) | EUR(b)
  grid.selectRows({1, 4});
  items = grid.selectedItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].isGroup);
  EXPECT_EQ(items[1].rowIndex, 1);
  EXPECT_EQ(items[1].bookmark.toInt32(), 1001);
  grid.selectAll();
  EXPECT_EQ(grid.selectedItems().size(), 7u);
}

TEST_F(GridFixture, RowColChangeReportsThePreviousPosition) {
  load({row(840, "a", 1), row(978, "b", 2)});
  std::vector<std::pair<int, int>> changes;
  QObject::connect(&grid, &ReportGrid::rowColChange, [&](int r, int c) { changes.emplace_back(r, c); });
  grid.setRow(1);
  grid.setCol(3);
  grid.setRow(2);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0], std::make_pair(0, 0));
  EXPECT_EQ(changes[1], std::make_pair(1, 1));  // same row, other column: the host compares rows
  EXPECT_EQ(changes[2], std::make_pair(1, 3));
  EXPECT_EQ(grid.row(), 2);
  EXPECT_EQ(grid.col(), 3);
}

TEST_F(GridFixture, ColumnFromPointFindsHeaderAndCellsButNotEmptySpace) {
  load({row(840, "a", 1)});
  grid.show();
  auto* view = qobject_cast<QTreeView*>(grid.viewWidget());
  QHeaderView* header = view->header();
  const int x2 = header->sectionViewportPosition(1) + 5;
  const QPoint inHeader = header->mapTo(&grid, QPoint(x2, header->height() / 2));
  EXPECT_EQ(grid.columnFromPoint(inHeader.x(), inHeader.y()), 2);
  const QRect cell = view->visualRect(view->model()->index(0, 1));
  const QPoint inCell = view->viewport()->mapTo(&grid, cell.center());
  EXPECT_EQ(grid.columnFromPoint(inCell.x(), inCell.y()), 2);
  const QPoint below = view->viewport()->mapTo(&grid, QPoint(x2, view->viewport()->height() - 3));
  EXPECT_EQ(grid.columnFromPoint(below.x(), below.y()), 0);
  grid.hide();
}

TEST_F(GridFixture, EditsCommitAsUpdateAndAddRow) {
  load({row(840, "a", 1), row(978, "b", 2)});
  grid.setAllowEdit(true);
  int updated = 0;
  Value updatedBookmark, updatedAmount;
  QObject::connect(&grid, &ReportGrid::updateRow, [&](int rowIndex, const Value& bm, GridRowValues& values) {
    updated = rowIndex;
    updatedBookmark = bm;
    updatedAmount = values.value(3);
  });
  grid.setRow(2);
  grid.setValue(3, Value(9.5));
  EXPECT_DOUBLE_EQ(grid.value(3).toDouble(), 9.5);
  EXPECT_TRUE(grid.rowChanged());
  grid.setRow(1);  // leaving the row commits it
  EXPECT_EQ(updated, 2);
  EXPECT_EQ(updatedBookmark.toInt32(), 1002);
  EXPECT_DOUBLE_EQ(updatedAmount.toDouble(), 9.5);

  // Discarded edits never reach the source.
  updated = 0;
  grid.setValue(2, Value("changed"));
  grid.discardRowChanges();
  grid.setRow(2);
  EXPECT_EQ(updated, 0);
  EXPECT_EQ(grid.value(2).toString(), "b");

  // The add-new line starts from the column defaults.
  grid.columns().item(3).setDefaultValue(Value(-1.0));
  grid.setAllowAddNew(true);
  std::vector<Value> added;
  int inserted = 0;
  QObject::connect(&grid, &ReportGrid::addRow, [&](GridRowValues& v) { added = v.raw(); });
  QObject::connect(&grid, &ReportGrid::rowInserted, [&] { ++inserted; });
  grid.setRow(-1);
  EXPECT_EQ(grid.row(), -1);
  EXPECT_DOUBLE_EQ(grid.value(3).toDouble(), -1.0);
  grid.setValue(2, Value("new"));
  grid.setRow(1);
  ASSERT_EQ(added.size(), 4u);
  EXPECT_EQ(added[1].toString(), "new");
  EXPECT_DOUBLE_EQ(added[2].toDouble(), -1.0);
  EXPECT_EQ(inserted, 1);
}

TEST_F(GridFixture, DeleteGoesThroughTheHandlerWhichMayCancel) {
  load({row(840, "a", 1), row(978, "b", 2)});
  bool refuse = true;
  int asked = 0;
  QObject::connect(&grid, &ReportGrid::deleteRow, [&](int, const Value& bm, bool& cancel) {
    ++asked;
    EXPECT_EQ(bm.toInt32(), 1002);
    cancel = refuse;
  });
  grid.setRow(2);
  EXPECT_FALSE(grid.deleteCurrentRow());
  EXPECT_EQ(grid.itemCount(), 2);
  refuse = false;
  table.rows.erase(table.rows.begin() + 1);
  EXPECT_TRUE(grid.deleteCurrentRow());
  EXPECT_EQ(grid.itemCount(), 1);
  EXPECT_EQ(asked, 2);
}

TEST_F(GridFixture, FetchedColumnsAskPerCellAndIconsPerRow) {
  auto& computed = grid.columns().add("Computed", "Computed");
  computed.setFetchData(true);
  int asked = 0;
  QObject::connect(&grid, &ReportGrid::unboundFetchData, [&](int rowIndex, int column, const Value& bm, Value& v) {
    ++asked;
    EXPECT_EQ(column, 5);
    v = Value(QString("r%1/%2").arg(rowIndex).arg(bm.toInt32()));
  });
  load({row(840, "a", 1), row(978, "b", 2)});
  EXPECT_EQ(grid.cellText(2, 5), "r2/1002");
  EXPECT_EQ(grid.cellText(2, 5), "r2/1002");
  EXPECT_EQ(asked, 1);  // kept with the row until it is read again
}

TEST_F(GridFixture, ItemCountChangedInsideARowReadIsApplied) {
  // A host that answers a read by setting the row count (as the rates window does).
  grid.setRowReader([this](int, Value&, GridRowValues&) { grid.setItemCount(0); });
  table.rows = {row(840, "a", 1)};
  grid.setItemCount(1);
  grid.rebind();
  grid.cellText(1, 1);
  QApplication::processEvents();
  EXPECT_EQ(grid.itemCount(), 0);
}

// Row headers: a button beside each row, the current row's marked, in a strip left of
// the rows and of the column header; pressing them chooses rows as pressing the rows
// does (Ctrl adds a row, Shift takes the rows from where the last press began), and
// the grid's mouse events are raised for them.
TEST_F(GridFixture, RowHeadersMarkTheCurrentRowAndChooseRows) {
  std::vector<std::vector<Value>> rows;
  for (int i = 1; i <= 6; ++i) rows.push_back(row(840, QByteArray("FX-").append(QByteArray::number(i)).constData(), i * 100.0));
  load(rows);
  grid.setMultiSelect(true);
  grid.show();
  auto* view = static_cast<QTreeView*>(grid.viewWidget());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
  EXPECT_FALSE(grid.rowHeaders());
  EXPECT_EQ(view->findChild<QWidget*>("RowHeaders"), nullptr);
  const int rowsLeft = view->viewport()->mapTo(&grid, QPoint()).x();

  grid.setRowHeaders(true);
  ASSERT_TRUE(grid.rowHeaders());
  QWidget* headers = view->findChild<QWidget*>("RowHeaders");
  ASSERT_TRUE(headers && headers->isVisible());
  EXPECT_GE(headers->width(), 12);
  // The rows and the column header move right by the strip's width; the strip runs
  // from the column header's top to the rows' bottom.
  const QPoint rowsAt = view->viewport()->mapTo(&grid, QPoint());
  EXPECT_EQ(rowsAt.x(), rowsLeft + headers->width());
  EXPECT_EQ(view->header()->mapTo(&grid, QPoint()).x(), rowsAt.x());
  EXPECT_EQ(headers->mapTo(&grid, QPoint()).x() + headers->width(), rowsAt.x());
  EXPECT_EQ(headers->mapTo(&grid, QPoint()).y(), view->header()->mapTo(&grid, QPoint()).y());
  EXPECT_EQ(headers->height(), view->header()->height() + view->viewport()->height());
  EXPECT_EQ(grid.columnFromPoint(headers->mapTo(&grid, QPoint(4, headers->height() / 2)).x(), rowsAt.y() + 4), 0);

  // The header of grid row r, in the grid's coordinates, and the marker's ink in it
  // (pixels of the button text colour in its middle, away from the button's edges).
  const auto headerOf = [&](int r) {
    const QRect cell = view->visualRect(view->model()->index(r - 1, 1));
    return QRect(headers->mapTo(&grid, QPoint()).x(), rowsAt.y() + cell.y(), headers->width(), cell.height());
  };
  const auto marks = [&](const QImage& picture) {
    std::vector<int> out;
    for (int r = 1; r <= 6; ++r)
      out.push_back(kvtest::pixelsNear(picture, kvtest::areaOf(headerOf(r).adjusted(3, 3, -3, -3), picture),
                                       grid.palette().color(QPalette::ButtonText), 60) > 3);
    return out;
  };
  grid.setRow(3);
  QImage picture = grid.grab().toImage();
  picture.save(kvtest::screenshotPath("grid_row_headers"));
  EXPECT_EQ(marks(picture), (std::vector<int>{0, 0, 1, 0, 0, 0}));

  const auto selected = [&] {
    std::vector<int> out;
    for (const GridSelectedItem& s : grid.selectedItems()) out.push_back(s.row);
    return out;
  };
  std::vector<int> downs;
  QObject::connect(&grid, &ReportGrid::mouseDown, [&](int button, int, double, double) { downs.push_back(button); });
  const auto press = [&](int r, Qt::KeyboardModifiers mods = {}, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mouseClick(headers, button, mods, headers->mapFrom(&grid, headerOf(r).center()));
  };
  press(5);
  EXPECT_EQ(grid.row(), 5);
  EXPECT_EQ(selected(), std::vector<int>{5});
  press(2, Qt::ControlModifier);
  EXPECT_EQ(grid.row(), 2);
  EXPECT_EQ(selected(), (std::vector<int>{2, 5}));
  press(4, Qt::ShiftModifier);
  EXPECT_EQ(grid.row(), 4);
  EXPECT_EQ(selected(), (std::vector<int>{2, 3, 4}));
  press(6, {}, Qt::RightButton);
  EXPECT_EQ(selected(), std::vector<int>{6});
  EXPECT_EQ(downs, (std::vector<int>{1, 1, 1, 2}));
  // The marker follows the current row.
  EXPECT_EQ(marks(grid.grab().toImage()), (std::vector<int>{0, 0, 0, 0, 0, 1}));

  // Switched off, the rows take the room back.
  grid.setRowHeaders(false);
  EXPECT_FALSE(headers->isVisible());
  EXPECT_EQ(view->viewport()->mapTo(&grid, QPoint()).x(), rowsLeft);
}

// A grid as wide as widthForColumns() says shows every column whole: the last one's
// right edge lies in the rows' area, clear of the vertical scroll bar, and nothing
// scrolls sideways; with row headers or without, and whether the rows need the
// vertical scroll bar or not.
TEST_F(GridFixture, AsWideAsItsColumnsNeedItShowsTheLastColumnWhole) {
  struct Case {
    const char* name;
    bool rowHeaders;
    int rows;
    bool scrolls;  // the rows need the vertical scroll bar
  };
  const Case cases[] = {{"row headers, many rows", true, 200, true},
                        {"row headers, few rows", true, 2, false},
                        {"many rows", false, 200, true}};
  grid.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
  auto* view = static_cast<QTreeView*>(grid.viewWidget());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<Value>> rows;
    for (int i = 1; i <= c.rows; ++i) rows.push_back(row(840, "FX", i * 100.0));
    load(rows);
    grid.setRowHeaders(c.rowHeaders);
    for (int col = 1; col <= 4; ++col) grid.columns().item(col).setWidth(90 + 10 * col);
    grid.resize(grid.widthForColumns(), 300);
    // The view lays out its scroll bars after the resize, in passes of the event loop:
    // until three passes in a row change nothing.
    std::tuple<int, int, bool> seen{-1, -1, false};
    int same = 0;
    (void)QTest::qWaitFor([&] {
      const std::tuple<int, int, bool> now{view->viewport()->width(), view->horizontalScrollBar()->maximum(),
                                           view->verticalScrollBar()->isVisible()};
      same = now == seen ? same + 1 : 0;
      seen = now;
      return same >= 3;
    }, 5000);
    EXPECT_EQ(view->verticalScrollBar()->isVisible(), c.scrolls);
    EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0) << "the columns scroll sideways";
    const int last = view->header()->logicalIndex(view->header()->count() - 1);
    const int rightEdge = view->header()->sectionViewportPosition(last) + view->header()->sectionSize(last);
    EXPECT_LE(rightEdge, view->viewport()->width());
    EXPECT_LE(view->viewport()->mapTo(&grid, QPoint(rightEdge, 0)).x(),
              c.scrolls ? view->verticalScrollBar()->mapTo(&grid, QPoint()).x() : grid.width());
  }
  grid.grab().save(kvtest::screenshotPath("grid_width_for_columns"));
}

// The empty area (below the last row and right of the last column) takes its own
// colour; the rows keep theirs.
TEST_F(GridFixture, EmptyAreaHasItsOwnColourAndTheRowsKeepTheirs) {
  load({row(840, "FX-1", 1.0), row(978, "FX-2", 2.0)});
  for (int c = 1; c <= 4; ++c) grid.columns().item(c).setWidth(80);
  grid.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
  auto* view = static_cast<QTreeView*>(grid.viewWidget());
  const QColor face(0xd4, 0xd0, 0xc8);
  const QColor rows = grid.palette().color(QPalette::Base);
  ASSERT_GT(std::abs(face.red() - rows.red()) + std::abs(face.blue() - rows.blue()), 40);
  const QPoint at = view->viewport()->mapTo(&grid, QPoint());
  grid.clearSelection();
  const QRect secondRow = view->visualRect(view->model()->index(1, 1)).translated(at);
  const QRect below(at.x(), secondRow.bottom() + 4, 300, 40);
  const QRect right(at.x() + 4 * 80 + 10, secondRow.top(), 60, secondRow.height());
  struct Case {
    QColor set;
    QColor below, right, row;
  };
  for (const Case& c : {Case{QColor(), rows, rows, rows}, Case{face, face, face, rows}, Case{QColor(), rows, rows, rows}}) {
    grid.setEmptyAreaColor(c.set);
    EXPECT_EQ(grid.emptyAreaColor(), c.set);
    const QImage picture = grid.grab().toImage();
    EXPECT_EQ(kvtest::backgroundOf(picture, kvtest::areaOf(below, picture)), c.below) << c.set.name().toStdString();
    EXPECT_EQ(kvtest::backgroundOf(picture, kvtest::areaOf(right, picture)), c.right) << c.set.name().toStdString();
    EXPECT_EQ(kvtest::backgroundOf(picture, kvtest::areaOf(secondRow, picture)), c.row) << c.set.name().toStdString();
  }
}

TEST_F(GridFixture, GroupedWithConditionRendersAndPrints) {
  std::vector<std::vector<Value>> rows;
  const char* deals[] = {"FX-1001", "FX-1002", "MM-2001", "FX-1003", "MM-2002", "FX-1004"};
  const int ccys[] = {840, 978, 840, 392, 978, 840};
  const double amounts[] = {1250000.0, -430000.0, 780000.0, -15000000.0, 2200000.0, -99000.0};
  for (int i = 0; i < 6; ++i) rows.push_back(row(ccys[i], deals[i], amounts[i], false));
  rows.push_back(row(840, "Summary", 1931000.0, true));
  rows.push_back(row(978, "Summary", 1770000.0, true));
  rows.push_back(row(392, "Summary", -15000000.0, true));
  load(rows);
  grid.columns().item(3).setFormat("#,##0.00");
  grid.columns().item(1).setVisible(false);
  grid.columns().item(2).setWidth(160);
  grid.columns().item(3).setWidth(160);
  grid.groups().add(1);
  grid.sortKeys().add(4, soAscending);
  auto& neg = grid.fmtConditions().add(3, coLessThan, Value(std::int16_t(0)), {}, "Negative");
  neg.formatStyle().setForeColor(255);
  auto& summ = grid.fmtConditions().add(4, coEqual, Value(true), {}, "Summ");
  summ.formatStyle().setFontBold(true);
  summ.formatStyle().setForeColor(0xFF0000);
  grid.formatStyles().item("EvenRow").setBackColor(0xF4F0EC);
  grid.setGroupByBoxVisible(true);
  grid.expandAll();
  grid.resize(560, 330);
  grid.show();
  grid.setRow(3);
  const QString path = kvtest::screenshotPath("grid_grouped_conditions");
  ASSERT_TRUE(grid.grab().save(path));
  EXPECT_FALSE(QImage(path).isNull());

  // Flat, with the group box prompt, centred headers and a multi-row selection.
  grid.groups().clear();
  for (int c = 1; c <= 4; ++c) grid.columns().item(c).setHeaderAlignment(gaCenter);
  grid.setMultiSelect(true);
  grid.selectRows({2, 3});
  ASSERT_TRUE(grid.grab().save(kvtest::screenshotPath("grid_flat_groupbox")));

  grid.hide();
}

TEST_F(GridFixture, HeaderClicksKeysAndRightClicksReachTheHost) {
  load({row(840, "b", 2), row(978, "a", 1), row(392, "c", 3)});
  grid.show();
  auto* view = qobject_cast<QTreeView*>(grid.viewWidget());
  QHeaderView* header = view->header();
  std::vector<int> headerClicks;
  QObject::connect(&grid, &ReportGrid::columnHeaderClick, [&](int c) { headerClicks.push_back(c); });
  const QPoint dealHeader(header->sectionViewportPosition(1) + 10, header->height() / 2);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, dealHeader);
  EXPECT_EQ(shownRows(), (std::vector<QString>{"a", "b", "c"}));
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, dealHeader);
  EXPECT_EQ(shownRows(), (std::vector<QString>{"c", "b", "a"}));
  grid.setAllowHeaderSort(false);  // the host sorts by itself
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, dealHeader);
  EXPECT_EQ(shownRows(), (std::vector<QString>{"c", "b", "a"}));
  EXPECT_EQ(headerClicks, (std::vector<int>{2, 2, 2}));

  // Space reaches the host; a host that zeroes the code keeps the grid from acting.
  std::vector<int> keys;
  QObject::connect(&grid, &ReportGrid::keyPress, [&](int& code, int) {
    keys.push_back(code);
    if (code == 27) code = 0;
  });
  grid.setRow(1);
  QTest::keyClick(view, Qt::Key_Space);
  QTest::keyClick(view, Qt::Key_Escape);
  EXPECT_EQ(keys, (std::vector<int>{32, 27}));

  // A right click on a cell reports button 2 at a point whose column the grid finds.
  int button = 0, column = -1;
  QObject::connect(&grid, &ReportGrid::mouseUp, [&](int b, int, double x, double y) {
    button = b;
    column = grid.columnFromPoint(static_cast<int>(x), static_cast<int>(y));
  });
  const QRect cell = view->visualRect(view->model()->index(1, 2));
  QTest::mouseClick(view->viewport(), Qt::RightButton, {}, cell.center());
  EXPECT_EQ(button, 2);
  EXPECT_EQ(column, 3);
  grid.hide();
}

TEST_F(GridFixture, TypedCellsKeepEveryDigitAndUnchangedCellsAreNoEdit) {
  load({row(840, "a", 1.5), row(978, "b", 2)});
  grid.columns().item(3).setEditType(etTextBox);
  grid.setAllowEdit(true);
  grid.show();
  auto* view = qobject_cast<QTreeView*>(grid.viewWidget());
  std::vector<int> edited;
  QObject::connect(&grid, &ReportGrid::cellEdited, [&](int c) { edited.push_back(c); });
  grid.setRow(1);
  grid.setCol(3);
  auto typeInto = [&](const QString& text) {
    view->edit(view->currentIndex());
    auto* editor = view->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    if (!text.isNull()) editor->setText(text);
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents();  // the delegate commits and closes queued
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  };
  typeInto(QString());  // opened and closed unchanged
  EXPECT_TRUE(edited.empty());
  EXPECT_FALSE(grid.rowChanged());
  typeInto("1.23456");
  EXPECT_EQ(edited, (std::vector<int>{3}));
  EXPECT_EQ(grid.value(3).toString(), "1.23456");
  grid.hide();
}

TEST_F(GridFixture, HeaderMenuGroupsByTheColumnAndReportsTheChange) {
  load({row(840, "a", 1), row(978, "b", 2), row(840, "c", 3)});
  grid.setGroupByBoxVisible(true);
  grid.show();
  std::vector<std::pair<int, int>> changes;
  QObject::connect(&grid, &ReportGrid::groupsChange, [&](int column, int op) { changes.emplace_back(column, op); });
  auto* view = qobject_cast<QTreeView*>(grid.viewWidget());
  QHeaderView* header = view->header();
  auto chooseFirstMenuEntry = [&] {
    QTimer::singleShot(0, [] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      ASSERT_NE(menu, nullptr);
      menu->actions().first()->trigger();
      menu->close();
    });
    const QPoint pos(header->sectionViewportPosition(0) + 5, header->height() / 2);
    QContextMenuEvent e(QContextMenuEvent::Mouse, pos, header->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(header->viewport(), &e);
  };
  chooseFirstMenuEntry();  // "Group By This Column" on Ccy
  ASSERT_EQ(grid.groups().count(), 1);
  EXPECT_EQ(grid.groups().item(1).columnIndex, 1);
  EXPECT_EQ(grid.groupCaption(1), "Ccy: USD (2)");
  chooseFirstMenuEntry();  // now "Remove From Grouping"
  EXPECT_EQ(grid.groups().count(), 0);
  EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{1, gcAdded}, {1, gcRemoved}}));
  grid.hide();
}

TEST_F(GridFixture, RefetchRowRereadsOnlyThatRowAndKeepsItsGroupKey) {
  load({row(840, "a", 1), row(978, "b", 2), row(840, "c", 3)});
  grid.groups().add(1);
  grid.expandAll();
  for (int i = 1; i <= 3; ++i) grid.cellText(i, 2);  // all rows held
  table.rows[1][1] = Value("b changed");
  table.reads = 0;
  grid.refetchRow(Value(std::int32_t(1002)));
  EXPECT_EQ(grid.cellText(2, 2), "b changed");
  EXPECT_EQ(grid.cellText(1, 2), "a");
  EXPECT_LE(table.reads, 2);  // the row itself (its keys and its cells), nothing else
  grid.refetchRow(Value(std::int32_t(99)));  // unknown bookmark: nothing happens
}

TEST(GridDates, DateSortTypeGroupsByDayUnderTheGroupFormat) {
  ReportGrid grid;
  auto& conf = grid.columns().add("Confirmed Date", "ConfTime");
  conf.setSortType(stDate);
  conf.setGroupFormat("Long Date");
  auto at = [](int d, int h) { return Value(kv::Date::fromQDateTime(QDateTime(QDate(2024, 6, d), QTime(h, 30)))); };
  const std::vector<Value> times = {at(14, 9), at(13, 17), at(14, 16), at(13, 8)};
  grid.setRowReader([&](int row, Value&, GridRowValues& values) { values.setValue(1, times[static_cast<std::size_t>(row - 1)]); });
  grid.setItemCount(4);
  grid.groups().add(1);
  grid.rebind(false);
  ASSERT_EQ(grid.rowCount(), 6);
  const QString day13 = kv::formatValue(Value(kv::Date::fromQDate(QDate(2024, 6, 13))), "Long Date");
  EXPECT_EQ(grid.groupCaption(1), "Confirmed Date: " + day13 + " (2)");
  EXPECT_EQ(grid.rowIndex(2), 2);  // rows of one day keep their order: times are not compared
  EXPECT_EQ(grid.rowIndex(3), 4);
  // As date and time, every row is a group of its own.
  conf.setSortType(stDateTime);
  grid.expandAll();
  EXPECT_EQ(grid.rowCount(), 8);
}

TEST_F(GridFixture, ColumnsDropIntoTheGroupBoxAndGroupsDropBackOut) {
  load({row(840, "a", 1), row(978, "b", 2), row(840, "c", 3)});
  grid.setGroupByBoxVisible(true);
  grid.show();
  std::vector<std::pair<int, int>> changes;
  QObject::connect(&grid, &ReportGrid::groupsChange, [&](int column, int op) { changes.emplace_back(column, op); });
  auto drop = [](QWidget* target, const char* mime, int number) {
    QMimeData data;
    data.setData(mime, QByteArray::number(number));
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent dropped(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
    QCoreApplication::processEvents();
  };
  auto* box = grid.findChild<GroupByBox*>();
  ASSERT_NE(box, nullptr);
  drop(box, kColumnMime, 1);  // the Ccy header dropped on the box
  ASSERT_EQ(grid.groups().count(), 1);
  EXPECT_EQ(grid.groups().item(1).columnIndex, 1);
  auto* view = qobject_cast<QTreeView*>(grid.viewWidget());
  drop(view->viewport(), kGroupMime, 1);  // its button dragged back onto the rows
  EXPECT_EQ(grid.groups().count(), 0);
  EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{1, gcAdded}, {1, gcRemoved}}));
  grid.hide();
}

TEST_F(GridFixture, HandlersThatReadManyOtherRowsDoNotUpsetTheGrid) {
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 6000; ++i) rows.push_back(row(840 + i % 2, "d", i));
  auto& computed = grid.columns().add("Computed", "Computed");
  computed.setFetchData(true);
  // A fetch handler that now and then walks thousands of other rows (more than the
  // grid keeps), so the rows held around the call change under it.
  QObject::connect(&grid, &ReportGrid::unboundFetchData, [&](int rowIndex, int, const Value&, Value& v) {
    double sum = 0;
    if (rowIndex % 1000 == 0)
      for (int r = 1; r <= 5000; ++r) sum += grid.cellValue(r, 3).toDouble();
    v = Value(QString("%1:%2").arg(rowIndex).arg(sum));
  });
  load(rows, /*collapse=*/true);
  EXPECT_EQ(grid.cellText(5000, 5), QString("5000:%1").arg(4999.0 * 5000 / 2));
  EXPECT_EQ(grid.cellText(4999, 3), "4998");
  grid.groups().add(5);  // grouping by the fetched column reads it for every row
  EXPECT_EQ(grid.rowCount(), 6000);
  EXPECT_TRUE(grid.groupCaption(1).startsWith("Computed: 1000:"));  // texts sort ":" after digits
}
