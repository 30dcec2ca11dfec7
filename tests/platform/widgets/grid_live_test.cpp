// Report grid under live updates: rows re-read by bookmark repaint only the cells on
// screen that changed, and an open editor stays open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QTreeView>

#include "widgets/reportgrid.h"

using kv::Value;
using namespace kv::widgets;

namespace {

// One hundred editable rows, each read from rows with bookmark 500 plus its row number; reads
// counts every row read, and the grid is shown and exposed before each test.
class LiveGrid : public ::testing::Test {
 protected:
  void SetUp() override {
    grid.resize(480, 220);
    grid.columns().add("Ccy", "Ccy");
    grid.columns().add("Bid", "Bid").setEditType(etTextBox);
    grid.columns().add("Ask", "Ask").setEditType(etTextBox);
    grid.columns().add("Error", "Error");
    // A format condition on column 4 equal to 2 sets a foreground colour, so a change in that
    // column affects the whole row.
    grid.fmtConditions().add(4, coEqual, Value(std::int32_t(2)), {}, "fmtError").formatStyle().setForeColor(0xFF);
    for (int i = 0; i < 100; ++i) rows.push_back({Value(QStringLiteral("C%1").arg(i)), Value(1.0 + i), Value(2.0 + i), Value(std::int32_t(0))});
    grid.setRowReader([this](int row, Value& bookmark, GridRowValues& values) {
      ++reads;
      for (int c = 1; c <= 4; ++c) values.setValue(c, rows[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(c - 1)]);
      // bookmarks() below turns row numbers into these 500-plus values, which refetchRows matches
      // against.
      bookmark = Value(std::int32_t(500 + row));
    });
    grid.setAllowEdit(true);
    grid.setItemCount(static_cast<int>(rows.size()));
    grid.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    QApplication::processEvents();
    view = qobject_cast<QTreeView*>(grid.viewWidget());
  }
  // Grid rows and columns count from 1, model indexes from 0.
  QRect cellRect(int row, int col) { return view->visualRect(view->model()->index(row - 1, col - 1)); }
  std::vector<Value> bookmarks(std::initializer_list<int> rowsChanged) {
    std::vector<Value> out;
    for (int r : rowsChanged) out.emplace_back(std::int32_t(500 + r));
    return out;
  }

  ReportGrid grid;
  QTreeView* view = nullptr;
  std::vector<std::vector<Value>> rows;
  int reads = 0;
};

TEST_F(LiveGrid, RepaintsOnlyTheChangedCellsOfRowsOnScreen) {
  rows[1][2] = Value(9.5);  // row 2, Ask
  QRegion dirty = grid.refetchRows(bookmarks({2}));
  // refetchRows returns the region to repaint, here just row 2's Ask cell.
  EXPECT_EQ(dirty.boundingRect(), cellRect(2, 3));
  EXPECT_EQ(grid.cellText(2, 3), "9.5");

  rows[2][0] = Value("X");  // row 3, Ccy and Bid
  rows[2][1] = Value(7.0);
  dirty = grid.refetchRows(bookmarks({3}));
  // Two changed cells give the union of their two rectangles.
  EXPECT_EQ(dirty, QRegion(cellRect(3, 1)) + cellRect(3, 2));

  EXPECT_TRUE(grid.refetchRows(bookmarks({4})).isEmpty());  // nothing changed

  // The changed cell is the condition's column, so the region spans the whole viewport width at
  // row 5.
  rows[4][3] = Value(std::int32_t(2));  // a format condition's column: the whole row
  dirty = grid.refetchRows(bookmarks({5}));
  EXPECT_EQ(dirty.boundingRect().top(), cellRect(5, 1).top());
  EXPECT_EQ(dirty.boundingRect().width(), view->viewport()->width());
}

TEST_F(LiveGrid, FindsRowsOnScreenWhenTheFirstColumnIsHidden) {
  // With column 1 hidden, row 2 must still be found and only its Bid cell reported.
  grid.columns().item(1).setVisible(false);
  QApplication::processEvents();
  rows[1][1] = Value(8.25);
  const QRegion dirty = grid.refetchRows(bookmarks({2}));
  EXPECT_EQ(dirty.boundingRect(), cellRect(2, 2));
  EXPECT_FALSE(dirty.isEmpty());
}

TEST_F(LiveGrid, RowsOffScreenOrNeverReadPaintNothingButShowTheirNewValues) {
  rows[89][1] = Value(42.0);
  reads = 0;
  // Row 90 lies below the 220-pixel window and bookmark 1500 matches no row, so nothing is
  // repainted and at most one row is read.
  EXPECT_TRUE(grid.refetchRows(bookmarks({90, 1000})).isEmpty());
  EXPECT_LE(reads, 1);
  // The off-screen row still shows its new value when asked for its text.
  EXPECT_EQ(grid.cellText(90, 2), "42");
}

TEST_F(LiveGrid, AnOpenEditorStaysOpenWhileOtherRowsChange) {
  grid.setRow(1);
  grid.setCol(2);
  view->edit(view->currentIndex());
  auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  ASSERT_NE(editor, nullptr);
  editor->setText("1.2345");
  EXPECT_TRUE(grid.isEditing());
  // Twenty rounds change row 2 while the editor is open on row 1; focus and the typed text must
  // survive, and row 2 ends at 100 + 19.
  for (int i = 0; i < 20; ++i) {
    rows[1][1] = Value(100.0 + i);
    grid.refetchRows(bookmarks({2, 3}));
    QApplication::processEvents();
  }
  EXPECT_EQ(QApplication::focusWidget(), editor);
  EXPECT_EQ(editor->text(), "1.2345");
  EXPECT_EQ(grid.cellText(2, 2), "119");
}

TEST_F(LiveGrid, TabMovesThroughTheShownCellsOfARowThenToTheNextRow) {
  // With Ask hidden, Tab goes from column 2 to 4, from the last shown column to column 1 of the
  // next row, and Backtab reverses it.
  grid.columns().item(3).setVisible(false);
  grid.setRow(1);
  grid.setCol(1);
  QTest::keyClick(view, Qt::Key_Tab);
  EXPECT_EQ(grid.row(), 1);
  EXPECT_EQ(grid.col(), 2);
  QTest::keyClick(view, Qt::Key_Tab);  // Ask is hidden
  EXPECT_EQ(grid.col(), 4);
  QTest::keyClick(view, Qt::Key_Tab);
  EXPECT_EQ(grid.row(), 2);
  EXPECT_EQ(grid.col(), 1);
  QTest::keyClick(view, Qt::Key_Backtab);
  EXPECT_EQ(grid.row(), 1);
  EXPECT_EQ(grid.col(), 4);
}

}  // namespace
