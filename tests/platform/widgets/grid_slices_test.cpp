// Report grid: the key columns of a large grid are read in slices between events,
// calls that need the order finish the reading, and held reads read nothing.
#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>

#include <algorithm>

#include "eventcount.h"
#include "support/wait.h"
#include "widgets/reportgrid.h"

using kv::Value;
using namespace kv::widgets;

namespace {

constexpr int kRows = 1000;
constexpr int kSlice = 100;

// Column 1 Ccy (ten groups), 2 Ticket (descending), 3 Amount. Counts the reads in
// each event the window's thread handles.
struct SlicedGrid {
  ReportGrid grid;
  int reads = 0;
  kvtest::CountPerEvent perEvent;

  SlicedGrid() {
    grid.resize(500, 300);
    grid.columns().add("Ccy", "Ccy");
    grid.columns().add("Ticket", "Ticket");
    grid.columns().add("Amount", "Amount");
    grid.setRowReader([this](int row, Value& bookmark, GridRowValues& values) {
      ++reads;
      perEvent.add();
      values.setValue(1, Value(QStringLiteral("C%1").arg(row % 10)));
      values.setValue(2, Value(std::int32_t(kRows - row)));
      values.setValue(3, Value(row * 1.5));
      bookmark = Value(std::int32_t(row));
    });
    grid.groups().add(1);
    grid.sortKeys().add(2, soAscending);
    grid.setReadSliceRows(kSlice);
  }
  void load() {
    grid.setItemCount(kRows);
    grid.rebind(false);
  }
};

TEST(GridSlices, KeysAreReadASliceAtATimeAndTheRowsShownAfterwards) {
  SlicedGrid g;
  g.grid.show();
  g.load();
  EXPECT_TRUE(g.grid.rowsPending());
  g.grid.grab();  // the view asks for its rows: one slice, none shown yet
  EXPECT_EQ(g.reads, kSlice);
  EXPECT_TRUE(g.grid.rowsPending());
  KV_ASSERT_WAIT(!g.grid.rowsPending(), 10000);
  // Each row once for the keys, then the rows painted on screen.
  EXPECT_GE(g.reads, kRows);
  EXPECT_LE(g.reads, kRows + g.grid.height() / 10);
  EXPECT_LE(g.perEvent.most(), kSlice);
  // The groups as a rebind that opens them shows them, tickets in order.
  EXPECT_EQ(g.grid.groupCaption(1), QStringLiteral("Ccy: C0 (100)"));
  EXPECT_TRUE(g.grid.isExpanded(1));
  EXPECT_EQ(g.grid.cellText(g.grid.rowIndex(2), 2), QStringLiteral("0"));
}

TEST(GridSlices, ACallThatNeedsTheOrderFinishesTheReading) {
  SlicedGrid g;
  g.grid.show();
  g.load();
  g.grid.grab();
  ASSERT_TRUE(g.grid.rowsPending());
  EXPECT_EQ(g.grid.rowCount(), 10 + kRows);
  EXPECT_FALSE(g.grid.rowsPending());
  EXPECT_EQ(g.reads, kRows);
  EXPECT_EQ(g.grid.groupCaption(g.grid.rowCount() - 100), QStringLiteral("Ccy: C9 (100)"));
}

TEST(GridSlices, HeldReadsReadNothingUntilReleased) {
  SlicedGrid g;
  g.grid.setReadSliceRows(0);
  g.grid.show();
  g.load();
  g.grid.ensureLayout();
  g.grid.grab();
  const int shown = g.reads;
  ASSERT_GT(shown, kRows);  // the keys, then the rows on screen

  g.grid.holdReads();
  g.grid.refetch();  // the rows on screen are forgotten and cannot be read again
  g.grid.grab();
  EXPECT_EQ(g.reads, shown);
  EXPECT_TRUE(g.grid.cellText(g.grid.rowIndex(2), 2).isEmpty());
  // A rebind while held waits with its keys for the release.
  g.load();
  g.grid.grab();
  // The grid's next slice of the load has come and found the reads held.
  auto* slices = g.grid.findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_NE(slices, nullptr);
  KV_ASSERT_WAIT(!slices->isActive(), 10000);
  QApplication::processEvents();
  EXPECT_EQ(g.reads, shown);
  EXPECT_TRUE(g.grid.rowsPending());

  g.grid.releaseReads();
  KV_ASSERT_WAIT(!g.grid.rowsPending(), 10000);
  EXPECT_GE(g.reads, shown + kRows);
  g.grid.grab();
  EXPECT_EQ(g.grid.cellText(g.grid.rowIndex(2), 2), QStringLiteral("0"));
}

// A column reader gives the key columns without whole-row reads, as a value per row
// or as codes into its values; a column it refuses, or gives codes for that name no
// value, is read by rows, and the order is the same either way, in slices or at once.
TEST(GridSlices, AColumnReaderGivesTheKeysAndRefusedColumnsAreReadByRows) {
  enum Form { kPerRow, kCodes, kBadCodes };
  struct Case {
    bool ccy, ticket, shown;
    int keyRowReads;
    Form form = kPerRow;
  } cases[] = {{true, true, false, 0},          {true, true, true, 0},          {true, false, false, kRows},
               {false, false, true, kRows},     {true, true, false, 0, kCodes}, {true, true, true, 0, kCodes},
               {true, true, false, kRows, kBadCodes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ccy " << c.ccy << " ticket " << c.ticket << " shown " << c.shown << " form "
                                    << c.form);
    SlicedGrid g;
    int mostAtOnce = 0;
    g.grid.setColumnReader([&](int column, int first, int last, GridColumnValues& out) {
      if ((column == 1 && !c.ccy) || (column == 2 && !c.ticket) || column == 3) return false;
      EXPECT_EQ(out.values.size(), static_cast<std::size_t>(last - first + 1));
      mostAtOnce = std::max(mostAtOnce, last - first + 1);
      const auto valueOf = [&](int r) {
        return column == 1 ? Value(QStringLiteral("C%1").arg(r % 10)) : Value(std::int32_t(kRows - r));
      };
      if (c.form == kPerRow) {
        for (int r = first; r <= last; ++r) out.values[static_cast<std::size_t>(r - first)] = valueOf(r);
        return true;
      }
      // The ten currencies once each (a ticket a row), after a value of no row.
      out.values.assign(1, Value("unused"));
      for (int r = first; r <= last; ++r) {
        if (column == 2 || r - first < 10) out.values.push_back(valueOf(r));
        out.codes.push_back(static_cast<std::uint32_t>(column == 2 ? out.values.size() - 1 : 1 + (r - first) % 10));
      }
      if (c.form == kBadCodes) out.codes.back() = static_cast<std::uint32_t>(out.values.size());
      return true;
    });
    if (c.shown) {
      g.grid.show();
      g.load();
      g.grid.grab();
      KV_ASSERT_WAIT(!g.grid.rowsPending(), 10000);
      EXPECT_LE(mostAtOnce, kSlice);
      g.grid.hide();
    } else {
      g.load();
      EXPECT_EQ(g.grid.rowCount(), 10 + kRows);
      EXPECT_EQ(g.reads, c.keyRowReads);
    }
    EXPECT_EQ(g.grid.groupCaption(1), QStringLiteral("Ccy: C0 (100)"));
    EXPECT_EQ(g.grid.groupCaption(g.grid.rowCount() - 100), QStringLiteral("Ccy: C9 (100)"));
    EXPECT_EQ(g.grid.cellText(g.grid.rowIndex(2), 2), QStringLiteral("0"));
    EXPECT_EQ(g.grid.cellText(g.grid.rowIndex(3), 2), QStringLiteral("10"));
  }
}

}  // namespace
