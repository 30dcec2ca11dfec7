// Column sets: the default columns, look-ups by name and position, the constant
// columns' refusals, and the position a column reports.
#include <gtest/gtest.h>

#include "automationerror.h"
#include "calendar/calendar.h"
#include "calendar/gridfields.h"
#include "components/dispatch.h"

using kv::tamrio::GridField;
using kv::tamrio::GridFields;
using kvtest::errorNumber;

namespace {

// The number the column set raises when a constant column is removed or renamed; both refusals
// below are checked against it.
constexpr int kCalendarError = -2147220904;

}  // namespace

// Each default filler is run on an empty set and checked position by position against the local
// and field names expected there.
TEST(GridFields, DefaultSetsHoldNineConstantColumnsInTableOrder) {
  // A Case pairs a filler with two name lists; entry i - 1 of each list is the column expected at
  // position i.
  struct Case {
    void (*fill)(GridFields&);
    QStringList locals;
    QStringList fields;
  };
  const Case cases[] = {
      {kv::tamrio::addDefaultHolidayColumns,
       {"Name", "FullDate", "HolidayType", "Comment", "DayOfMonth", "MonthOfYear", "ID_Holiday", "DayOfWeek", "Del"},
       {"Name1", "D1", "TID1", "Comment", "MD", "MY", "ID2", "WD", "Del"}},
      {kv::tamrio::addDefaultDayColumns,
       {"FullDate", "HolidayType", "HolidayName", "Description", "Comment", "DayOfYear", "DayOfMonth", "Month", "MonthName"},
       {"ODate", "TID1", "Name1", "Comment2", "Comment", "STUB_2", "STUB_4", "STUB_5", "STUB_6"}},
  };
  for (const Case& c : cases) {
    GridFields set;
    c.fill(set);
    ASSERT_EQ(set.count(), 9);
    for (int i = 1; i <= 9; ++i) {
      // Positions are 1-based: an int32 Value looks a column up by position, while a string Value,
      // used further down, looks it up by name.
      GridField* f = set.localName(kv::Value(std::int32_t(i)));
      EXPECT_TRUE(f->isConst());
      EXPECT_EQ(f->localName(), c.locals[i - 1]);
      // The same position reached through the field-name list must give the same object, so the
      // two lists stay in step.
      EXPECT_EQ(set.field(kv::Value(std::int32_t(i))), f) << "both lists in the same order";
      EXPECT_EQ(f->fieldName(), c.fields[i - 1]);
      // index() reports the same 1-based position that was used for the look-up.
      EXPECT_EQ(f->index(), i);
    }
    // Constant columns stay; their caption, visibility and field can change.
    EXPECT_EQ(errorNumber([&] { set.RemoveByLocalIndex(kv::Value(QStringLiteral("FullDate"))); }), kCalendarError);
    // errorNumber also writes the error's description into its second argument, which is compared
    // next.
    QString description;
    EXPECT_EQ(errorNumber([&] { set.localName(kv::Value(QStringLiteral("FullDate")))->setLocalName("X"); }, &description),
              kCalendarError);
    EXPECT_EQ(description, QStringLiteral("It's constant field"));
    // Name look-up ignores case, so "fULLdATE" finds the FullDate column.
    GridField* full = set.localName(kv::Value(QStringLiteral("fULLdATE")));
    full->setCaption(QStringLiteral("Day"));
    full->setVisible(false);
    // Setting a new field name on a constant column raises nothing, and the count stays at nine
    // afterwards.
    full->setFieldName(QStringLiteral("Other"));
    EXPECT_EQ(full->caption(), QStringLiteral("Day"));
    EXPECT_FALSE(full->visible());
    EXPECT_EQ(set.count(), 9);
  }
}

// Two host columns go after the nine defaults, so positions 10 and 11 exist for the look-ups and
// removals below.
TEST(GridFields, HostColumnsAreAddedFoundRemovedAndCleared) {
  GridFields set;
  kv::tamrio::addDefaultDayColumns(set);
  // Add with only the two names gives the defaults checked below: caption "None name", visible and
  // not constant.
  set.Add(QStringLiteral("Extra"), QStringLiteral("ExtraField"));
  set.Add(QStringLiteral("Second"), QStringLiteral("SecondField"), QStringLiteral("Two"), false);
  GridField* extra = set.localName(kv::Value(QStringLiteral("extra")));
  EXPECT_EQ(extra->caption(), QStringLiteral("None name"));
  EXPECT_TRUE(extra->visible());
  EXPECT_FALSE(extra->isConst());
  // Field names are matched without regard to case too.
  EXPECT_EQ(set.field(kv::Value(QStringLiteral("EXTRAFIELD"))), extra);
  EXPECT_EQ(set.localName(kv::Value(std::int32_t(1)))->localName(), QStringLiteral("FullDate"));
  // A host column's local name can change; the list keeps the key it was added under.
  extra->setLocalName(QStringLiteral("Renamed"));
  // After the rename the old key "Extra" still finds the same column.
  EXPECT_EQ(set.localName(kv::Value(QStringLiteral("Extra"))), extra);

  struct Fault {
    const char* what;
    std::function<void()> call;
    int number;
  };
  // Duplicates are caught regardless of case ("EXTRA" against "Extra", "odate" against "ODate");
  // 12 is past the 11 columns, and 0 is below the 1-based range.
  const Fault faults[] = {
      {"a local name twice", [&] { set.Add(QStringLiteral("EXTRA"), QStringLiteral("Another")); }, 457},
      {"a field name twice", [&] { set.Add(QStringLiteral("Another"), QStringLiteral("odate")); }, 457},
      {"an unknown name", [&] { set.localName(kv::Value(QStringLiteral("Nope"))); }, 5},
      {"a position past the end", [&] { set.field(kv::Value(std::int32_t(12))); }, 9},
      {"position 0", [&] { set.RemoveByFieldIndex(kv::Value(std::int32_t(0))); }, 9},
  };
  for (const Fault& f : faults) EXPECT_EQ(errorNumber(f.call), f.number) << f.what;
  // None of the failing calls changed the set: nine defaults plus two host columns.
  EXPECT_EQ(set.count(), 11);

  // RemoveByFieldIndex takes a field name as well as a position.
  set.RemoveByFieldIndex(kv::Value(QStringLiteral("SecondField")));
  EXPECT_EQ(set.count(), 10);
  EXPECT_EQ(errorNumber([&] { set.localName(kv::Value(QStringLiteral("Second"))); }), 5) << "gone from both lists";
  set.Add(QStringLiteral("Third"), QStringLiteral("ThirdField"));
  // Clear drops only host columns, so Third and Extra go and the nine constant ones stay.
  set.Clear();
  ASSERT_EQ(set.count(), 9);
  for (int i = 1; i <= 9; ++i) EXPECT_TRUE(set.field(kv::Value(std::int32_t(i)))->isConst());
}

TEST(GridFields, IndexFollowsRemovalsAndComesFromTheGetIndexEvent) {
  GridFields set;
  // Three host columns and no defaults, so A, B and C sit at positions 1 to 3.
  for (const char* n : {"A", "B", "C"}) set.Add(QLatin1String(n), QStringLiteral("F") + QLatin1String(n));
  GridField* c = set.localName(kv::Value(QStringLiteral("C")));
  EXPECT_EQ(c->index(), 3);
  // index() follows the current position, so removing A moves C from 3 to 2.
  set.RemoveByLocalIndex(kv::Value(QStringLiteral("A")));
  EXPECT_EQ(c->index(), 2);
  EXPECT_EQ(set.count(), 2);
  // Late bound, as a host reads it.
  EXPECT_EQ(kv::com::getProperty(c, QStringLiteral("Index")).toInt32(), 2);
  // A column outside any set answers 0 unless a listener of GetIndex says otherwise.
  GridField loose;
  loose.setLocalName(QStringLiteral("Loose"));
  EXPECT_EQ(loose.index(), 0);
  // GetIndex passes the column's local name and an int by reference; a listener may overwrite it,
  // and this one does so only for "Loose".
  QObject::connect(&loose, &GridField::GetIndex, [](const QString& name, int& index) {
    if (name == QLatin1String("Loose")) index = 7;
  });
  EXPECT_EQ(loose.index(), 7);
}
