// GridCopier: the selected rows of a report grid reach the clipboard as shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>

#include "analysisservices/gridcopier.h"
#include "widgets/reportgrid.h"

using kv::Value;
using kv::analysisservices::GridCopier;
using namespace kv::widgets;

TEST(GridCopier, CopiesSelectedRowsWithShownTextsAndIgnoresFailures) {
  ReportGrid grid;
  auto& kind = grid.columns().add("Type of Deal", "DealType");
  kind.setHasValueList(true);
  kind.valueList().add(Value(std::int16_t(2)), "Spot");
  kind.valueList().add(Value(std::int16_t(8)), "Swap");
  grid.columns().add("Ticket #", "TicketNum");
  // Row 1 has deal type 2 (Spot) and the other rows 8 (Swap); ticket numbers are 500 plus the row.
  grid.setRowReader([](int row, Value&, GridRowValues& values) {
    values.setValue(1, Value(std::int16_t(row == 1 ? 2 : 8)));
    values.setValue(2, Value(std::int32_t(500 + row)));
  });
  grid.setItemCount(3);
  grid.rebind();

  GridCopier copier;
  QApplication::clipboard()->setText("before");
  // With no selection, a null grid or an object that is not a grid, CopyRows returns an empty
  // string; the first case also leaves the clipboard text as it was.
  EXPECT_TRUE(copier.CopyRows(&grid, true).isEmpty());  // nothing selected: clipboard kept
  EXPECT_EQ(QApplication::clipboard()->text(), "before");
  EXPECT_TRUE(copier.CopyRows(nullptr, true).isEmpty());
  QObject notAGrid;
  EXPECT_TRUE(copier.CopyRows(&notAGrid, true).isEmpty());

  grid.setMultiSelect(true);
  grid.selectRows({1, 3});
  // Rows 1 and 3 are copied with their value-list texts, cells tab-separated, each line
  // newline-ended, and a header line when the second argument is true.
  EXPECT_EQ(copier.CopyRows(&grid, true), "Type of Deal\tTicket #\nSpot\t501\nSwap\t503\n");
  EXPECT_EQ(QApplication::clipboard()->text(), "Type of Deal\tTicket #\nSpot\t501\nSwap\t503\n");
  EXPECT_EQ(copier.CopyRows(&grid, false), "Spot\t501\nSwap\t503\n");
  // Reachable by member name, as the callers bind it.
  QString text;
  // Calling by name works only because CopyRows is known to Qt's meta-object system.
  ASSERT_TRUE(QMetaObject::invokeMethod(&copier, "CopyRows", Q_RETURN_ARG(QString, text), Q_ARG(QObject*, &grid), Q_ARG(bool, true)));
  EXPECT_TRUE(text.startsWith("Type of Deal"));
}
