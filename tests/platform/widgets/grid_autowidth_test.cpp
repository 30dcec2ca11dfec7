// Report grid: columns without a set width fit their header and the texts of the rows
// on screen when rows are first shown after a rebind, and widen for rows that come on
// screen later (bold ones in their bold font); set widths are left alone.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QHeaderView>
#include <QTreeView>

#include <functional>

#include "gridtext.h"
#include "testenv.h"
#include "widgets/reportgrid.h"

using kv::Value;
using namespace kv::widgets;

namespace {

// Column 1 Ccy (short texts), 2 Amount ("#,##0.00", right aligned), 3 Trade Date.
struct AutoGrid {
  AutoGrid() {
    grid.resize(640, 360);
    grid.columns().add("Ccy", "Ccy");
    auto& amount = grid.columns().add("Amount", "Amount");
    amount.setFormat("#,##0.00");
    amount.setTextAlignment(gaRight);
    grid.columns().add("Trade Date", "TradeDate").setFormat("d mmm yyyy hh:nn:ss");
    grid.setRowReader([this](int row, Value& bookmark, GridRowValues& values) {
      ++reads;
      const auto& r = rows.at(static_cast<std::size_t>(row - 1));
      for (int c = 1; c <= values.count(); ++c) values.setValue(c, r[static_cast<std::size_t>(c - 1)]);
      bookmark = Value(std::int32_t(row));
    });
  }
  void load(std::vector<std::vector<Value>> data, bool collapse = false) {
    rows = std::move(data);
    grid.setItemCount(static_cast<int>(rows.size()));
    grid.rebind(collapse);
  }
  static std::vector<Value> row(const char* ccy, double amount) {
    return {Value(ccy), Value(amount), Value(kv::Date{46365.5})};
  }
  // Pixels the text needs in the grid's font.
  int textWidth(const QString& text) const { return QFontMetrics(grid.viewWidget()->font()).horizontalAdvance(text); }
  int width(int column) const { return grid.columns().item(column).width(); }
  void show() {
    grid.show();
    grid.grab();
  }

  ReportGrid grid;
  std::vector<std::vector<Value>> rows;
  int reads = 0;
};

class AutoWidthFixture : public ::testing::Test, public AutoGrid {};

TEST_F(AutoWidthFixture, UnsetColumnsFitTheirTextsAfterARebind) {
  load({row("EUR", 1.5), row("USD", 312424664123.45), row("JPY", -7)});
  show();
  const QString amount = grid.cellText(2, 2);
  ASSERT_EQ(amount, "312,424,664,123.45");
  EXPECT_GT(width(2), textWidth(amount));  // the whole amount, with the cell padding
  EXPECT_LE(width(2), textWidth(amount) + 40);
  EXPECT_GT(width(3), textWidth(grid.cellText(1, 3)));
  // A column of short texts narrows to its header.
  EXPECT_GE(width(1), textWidth("Ccy"));
  EXPECT_LT(width(1), 100);

  // The next rebind fits again to the rows it shows.
  load({row("EUR", 1.5), row("USD", 98765432101234.5)});
  show();
  EXPECT_GT(width(2), textWidth(grid.cellText(2, 2)));

  // A fitted width is saved and restored like any other.
  const QString layout = grid.layoutString();
  ReportGrid other;
  for (const char* key : {"Ccy", "Amount", "TradeDate"}) other.columns().add(key, key);
  other.restoreLayout(layout);
  EXPECT_EQ(other.columns().item(2).width(), width(2));
  EXPECT_TRUE(other.columns().item(2).widthFitted());
}

// A window reopened with its stored layout: the columns the grid fitted fit the new
// rows again, a width the user dragged stays.
TEST(AutoWidth, ARestoredLayoutRefitsFittedColumnsAndKeepsDraggedOnes) {
  AutoGrid first;
  first.load({AutoGrid::row("EUR", 1.5)});
  first.show();
  static_cast<QTreeView*>(first.grid.viewWidget())->header()->resizeSection(2, 60);
  const QString layout = first.grid.layoutString();

  AutoGrid second;
  second.grid.restoreLayout(layout);
  EXPECT_EQ(second.width(2), first.width(2));  // the stored width until the first fit
  second.load({AutoGrid::row("EUR", 312424664123.45)});
  second.show();
  EXPECT_GT(second.width(2), second.textWidth(second.grid.cellText(1, 2)));
  EXPECT_FALSE(second.grid.columns().item(3).widthFitted());
  EXPECT_EQ(second.width(3), 60);
}

TEST(AutoWidth, SetWidthsAreKept) {
  struct Case {
    const char* name;
    std::function<void(AutoGrid&)> set;  // gives column 2 a width of 70
    bool setAfterFirstShow;
  };
  const Case cases[] = {
      {"explicit", [](AutoGrid& f) { f.grid.columns().item(2).setWidth(70); }, false},
      {"restored layout",
       [](AutoGrid& f) {
         f.grid.restoreLayout("KorvaneGridLayout 1\ncolumn Amount 2 70 1 Amount");
       },
       false},
      {"dragged by the user",
       [](AutoGrid& f) { static_cast<QTreeView*>(f.grid.viewWidget())->header()->resizeSection(1, 70); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutoGrid f;
    if (!c.setAfterFirstShow) c.set(f);
    f.load({AutoGrid::row("EUR", 312424664123.45)});
    f.show();
    if (c.setAfterFirstShow) {
      c.set(f);
      f.load({AutoGrid::row("EUR", 98765432101234.5)});
      f.show();
    }
    EXPECT_EQ(f.width(2), 70);
    EXPECT_GT(f.width(3), f.textWidth(f.grid.cellText(1, 3)));  // the others still fit
  }
}

TEST_F(AutoWidthFixture, FitReadsOnlyTheRowsOnScreenAndIsCapped) {
  std::vector<std::vector<Value>> data;
  for (int i = 0; i < 20000; ++i) data.push_back(row("EUR", i));
  data[0][0] = Value(QString(300, QLatin1Char('W')));  // on screen: capped
  data[15000][1] = Value(1e15);                           // far below: not looked at
  rows = data;
  grid.show();
  grid.setItemCount(20000);
  grid.rebind(true);
  reads = 0;
  grid.grab();
  EXPECT_GT(reads, 0);
  EXPECT_LE(reads, grid.height() / 10);
  EXPECT_EQ(width(1), 400);
  EXPECT_LT(width(2), textWidth(grid.cellText(15001, 2)));
}

TEST_F(AutoWidthFixture, CollapsedGroupsWaitForDataRows) {
  grid.groups().add(1);
  load({row("EUR", 1), row("USD", 312424664123.45)}, true);
  show();
  EXPECT_EQ(width(2), 100);  // only group rows on screen: nothing to fit to yet
  grid.expandAll();
  grid.grab();
  EXPECT_GT(width(2), textWidth("312,424,664,123.45"));
  // The first column carries the group indentation.
  EXPECT_GT(width(1), textWidth("Ccy") + static_cast<QTreeView*>(grid.viewWidget())->indentation());
  EXPECT_TRUE(grid.grab().save(kvtest::screenshotPath("grid_autowidth_grouped")));
}

// Summary rows drawn bold at the end of long groups, reached by scrolling and by
// expanding groups: every text on screen stays whole.
TEST_F(AutoWidthFixture, RowsComingOnScreenLaterFitInTheirOwnFont) {
  grid.columns().add("Summary", "Summary").setVisible(false);
  grid.groups().add(1);
  grid.fmtConditions().add(4, kv::widgets::coEqual, Value(true), {}, "Summ").formatStyle().setFontBold(true);
  std::vector<std::vector<Value>> data;
  for (const char* ccy : {"EUR", "USD"}) {
    for (int i = 0; i < 60; ++i) data.push_back({Value(ccy), Value(double(i)), Value(kv::Date{46365.5}), Value(false)});
    // The group's summary: a longer amount in bold, far below the first screen.
    data.push_back({Value(ccy), Value(-39200000123.45), Value(kv::Date{46365.5}), Value(true)});
  }
  rows = data;
  grid.show();
  grid.setItemCount(static_cast<int>(rows.size()));
  grid.rebind(true);
  grid.grab();
  grid.setExpanded(1, true);  // EUR: its first rows come on screen
  grid.grab();
  const int before = width(2);
  EXPECT_TRUE(kvtest::elidedCells(grid).isEmpty()) << kvtest::elidedCells(grid).join('\n').toStdString();

  grid.setFirstRow(grid.rowCount() - 3);  // down to EUR's summary
  grid.grab();
  EXPECT_GT(width(2), before);
  EXPECT_TRUE(kvtest::elidedCells(grid).isEmpty()) << kvtest::elidedCells(grid).join('\n').toStdString();

  grid.setFirstRow(1);
  grid.expandAll();  // USD's rows and summary: measured as they come on screen
  grid.setFirstRow(grid.rowCount() - 3);
  grid.grab();
  EXPECT_TRUE(kvtest::elidedCells(grid).isEmpty()) << kvtest::elidedCells(grid).join('\n').toStdString();
  EXPECT_TRUE(grid.grab().save(kvtest::screenshotPath("grid_autowidth_bold_summaries")));
}

}  // namespace
