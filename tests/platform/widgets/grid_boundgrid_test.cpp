// Bound grid over a recordset: rows under the recordset's filter and sort, edits
// written back, grouping kept across a new data source, computed columns.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTreeView>

#include "ado/recordset.h"
#include "testenv.h"
#include "widgets/boundgrid.h"

using kv::Value;
using namespace kv::ado;
using namespace kv::widgets;

namespace {

// Builds an open recordset of four holidays whose types are 2, 1, 3, 4 in record order; record 2
// has an empty name.
RecordsetPtr holidays() {
  auto rs = Recordset::create();
  rs->appendField("FullDate", adDate, 0, adFldIsNullable);
  rs->appendField("HolidayType", adInteger, 0, adFldIsNullable);
  rs->appendField("Name", adVarWChar, 50, adFldIsNullable);
  rs->open();
  auto day = [](int y, int m, int d) { return Value(kv::Date::fromQDate(QDate(y, m, d))); };
  rs->appendRow({day(2024, 1, 1), Value(std::int32_t(2)), Value("New Year")});
  rs->appendRow({day(2024, 1, 2), Value(std::int32_t(1)), Value("")});
  rs->appendRow({day(2024, 5, 1), Value(std::int32_t(3)), Value("Labour Day")});
  rs->appendRow({day(2024, 12, 31), Value(std::int32_t(4)), Value("Year End")});
  return rs;
}

struct BoundFixture : ::testing::Test {
  void SetUp() override {
    rs = holidays();
    // Each column uses the field name as its key and caption and is bound to that field, so column
    // 1 is FullDate, 2 HolidayType and 3 Name.
    for (const char* f : {"FullDate", "HolidayType", "Name"}) grid.columns().add(f, f).setDataField(f);
    auto& type = grid.columns().item("HolidayType");
    // The value list maps stored type numbers to the texts the grid shows; record 3's type 3 shows
    // as "Celebrate".
    type.setHasValueList(true);
    type.valueList().add(Value(std::int32_t(1)), "Working day");
    type.valueList().add(Value(std::int32_t(2)), "Holiday");
    type.valueList().add(Value(std::int32_t(3)), "Celebrate");
    type.valueList().add(Value(std::int32_t(4)), "Holiday point");
    grid.setDataSource(rs);
  }
  RecordsetPtr rs;
  BoundGrid grid;
};

}  // namespace

TEST_F(BoundFixture, RowsFollowTheRecordsetFilterAndBookmarks) {
  ASSERT_EQ(grid.recordCount(), 4);
  EXPECT_EQ(grid.cellText(1, 3), "New Year");
  EXPECT_EQ(grid.cellText(3, 2), "Celebrate");
  // The filter drops record 2 (type 1), leaving records 1, 3 and 4, so grid row 2 is record 3.
  rs->setFilter("HolidayType <> 1");
  grid.refreshRows();
  ASSERT_EQ(grid.itemCount(), 3);
  EXPECT_EQ(grid.cellText(2, 3), "Labour Day");
  EXPECT_EQ(grid.rowBookmark(2).toInt32(), 3);  // the recordset's own bookmark
  grid.setDataSource(nullptr);
  EXPECT_EQ(grid.itemCount(), 0);
}

TEST_F(BoundFixture, GroupingAndSortKeysStayWhenTheSourceIsReplaced) {
  grid.groups().add(2);
  grid.sortKeys().add(1, soDescending);
  // With false as the second argument the groups and sort keys set above survive the new source,
  // as the asserts below check.
  grid.setDataSource(holidays(), false);
  ASSERT_EQ(grid.groups().count(), 1);
  ASSERT_EQ(grid.sortKeys().count(), 1);
  EXPECT_EQ(grid.rowCount(), 8);
  // Group 1 is the type-1 group, captioned with the value-list text; the 1 in parentheses matches
  // the single record of that type.
  EXPECT_EQ(grid.groupCaption(1), "HolidayType: Working day (1)");
}

TEST_F(BoundFixture, GroupingReadsItsColumnFromTheRecordsetUnderItsFilter) {
  rs->setFilter("HolidayType <> 2");  // the second to fourth records
  grid.refreshRows();
  // Zeroing the count makes readCount below measure only what grouping reads.
  grid.resetReadCount();
  // Descending on type orders the remaining types 4, 3, 1, which the three captions follow.
  grid.groups().add(2, soDescending);
  ASSERT_EQ(grid.rowCount(), 3);
  EXPECT_EQ(grid.readCount(), 0);  // no whole row was read for the groups
  EXPECT_EQ(grid.groupCaption(1), "HolidayType: Holiday point (1)");
  EXPECT_EQ(grid.groupCaption(2), "HolidayType: Celebrate (1)");
  EXPECT_EQ(grid.groupCaption(3), "HolidayType: Working day (1)");
}

TEST_F(BoundFixture, ConditionOnValueListTextAndComputedColumns) {
  // As the calendar does: conditions compare the type column with list texts.
  auto& fc = grid.fmtConditions().add(2, coEqual, Value(grid.valueListText(2, Value(std::int32_t(2)))), {}, "FC_Holiday");
  // The condition compares with the list text "Holiday" for stored 2, not with the number.
  fc.formatStyle().setForeColor(255);
  fc.formatStyle().setFontBold(true);
  auto& day = grid.columns().add("Day of year", "DayOfYear");
  day.setFetchData(true);
  // The handler moves the recordset to the row's bookmark and returns that date's day of the year;
  // fetches for other columns are left untouched.
  QObject::connect(&grid, &ReportGrid::unboundFetchData, [&](int, int column, const Value& bm, Value& v) {
    if (grid.columns().item(column).key() != "DayOfYear") return;
    rs->setBookmark(bm.toInt32());
    v = Value(std::int32_t(rs->value("FullDate").toDate().toQDate().dayOfYear()));
  });
  grid.refreshRows();
  auto* view = qobject_cast<QTreeView*>(grid.viewWidget());
  // Model row 0 is New Year, type 2, so it has a foreground colour; row 1 is type 1 and has none.
  EXPECT_TRUE(view->model()->index(0, 0).data(Qt::ForegroundRole).isValid());
  EXPECT_FALSE(view->model()->index(1, 0).data(Qt::ForegroundRole).isValid());
  // Row 4 is 31 December 2024, day 366 because 2024 has 366 days.
  EXPECT_EQ(grid.cellText(4, 4), "366");  // 2024 is a leap year
}

TEST_F(BoundFixture, EditsAddsAndDeletesReachTheRecordset) {
  grid.setAllowEdit(true);
  grid.setRow(3);
  grid.setValue(3, Value("May Day"));
  // Moving to another row is what commits the edit, so the recordset is checked only after this.
  grid.setRow(1);
  // valueAt takes the record number and a zero-based field index, so (3, 2) is record 3's Name.
  EXPECT_EQ(rs->valueAt(3, 2).toString(), "May Day");
  EXPECT_EQ(grid.cellText(3, 3), "May Day");

  // A value the field cannot take is reported and not stored.
  int failures = 0;
  QObject::connect(&grid, &BoundGrid::writeError, [&](int, const QString&) { ++failures; });
  grid.setRow(2);
  // A text in the integer field fires writeError once and record 2 keeps its type 1.
  grid.setValue(2, Value("not a number"));
  grid.setRow(1);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(rs->valueAt(2, 1).toInt32(), 1);

  grid.setAllowAddNew(true);
  // Row -1 is the new-row position used for adding a record.
  grid.setRow(-1);
  grid.setValue(1, Value(kv::Date::fromQDate(QDate(2024, 3, 8))));
  grid.setValue(2, Value(std::int32_t(2)));
  grid.setValue(3, Value("Women's Day"));
  grid.setRow(1);
  // Pending events run before the record and item counts are checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(rs->recordCount(), 5);
  EXPECT_EQ(grid.itemCount(), 5);

  grid.setAllowAddNew(false);
  grid.setRow(1);
  // Deletes record 1, bringing both counts back to four.
  ASSERT_TRUE(grid.deleteCurrentRow());
  EXPECT_EQ(rs->recordCount(), 4);
  EXPECT_EQ(grid.itemCount(), 4);
}
