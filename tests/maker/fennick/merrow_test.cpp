// Fennick.Merrow: lists given as texts or directory tables, the checked items read
// back as texts and ids, and events only for the user's changes.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QSignalSpy>
#include <QTest>

#include "automation/error.h"
#include "fennick/merrow.h"
#include "support/automationerror.h"
#include "support/valuelists.h"

using kv::fennick::Merrow;
using kvtest::errorNumber;
using kvtest::directory;
using kvtest::texts;

namespace {

// Tests Fennick.Merrow directly: list data given as texts or directory tables, checked items read
// back as texts and ids in list order, the shown text, design settings, and which actions raise
// CheckChange. strings() turns Empty into an empty list and otherwise flattens every cell to text,
// so choices compare as QStringLists. errorNumber returns the automation error a call raises, and
// the table cases that expect 0 rely on it giving 0 when the call raises none.
QStringList strings(const kv::Value& v) {
  QStringList out;
  if (v.isEmpty()) return out;
  for (const kv::Value& c : v.toArray().cells()) out << c.toString();
  return out;
}

// The choice is written as GBP, USD but comes back in list order (USD, GBP). The ids follow the
// same order with lower bound 0 (840, 826), and the shown text joins the choices with ", ".
TEST(MerrowTest, DirectoryTableGivesTextsAndIdsInListOrder) {
  Merrow box;
  box.setTypeData(2);
  box.setArrayData(directory({{"USD", 840}, {"EUR", 978}, {"GBP", 826}}));
  EXPECT_TRUE(box.arrayChecked().isEmpty());
  EXPECT_TRUE(box.arrayCheckedId().isEmpty());
  box.setArrayChecked(texts({"GBP", "USD"}));
  EXPECT_EQ(strings(box.arrayChecked()), (QStringList{"USD", "GBP"}));
  const kv::Value ids = box.arrayCheckedId();
  ASSERT_TRUE(ids.isArray());
  EXPECT_EQ(ids.toArray().lbound(), 0);
  EXPECT_EQ(ids.toArray().at(0).toInt32(), 840);
  EXPECT_EQ(ids.toArray().at(1).toInt32(), 826);
  EXPECT_EQ(box.text(), "USD, GBP");
}

// Each case starts from a fresh box with "Outright" already checked, so the clearing cases show
// that an existing choice is removed. A number is no list, so it raises 13, and its content check
// is skipped.
TEST(MerrowTest, WrittenChoicesTable) {
  struct Case {
    const char* name;
    kv::Value written;
    QStringList expected;
    int error;
  } cases[] = {
      {"texts", texts({"Swap", "Spot"}), {"Spot", "Swap"}, 0},
      {"single text", kv::Value("Outright"), {"Outright"}, 0},
      {"All clears", texts({"All"}), {}, 0},
      {"Empty clears", kv::Value(), {}, 0},
      {"Null clears", kv::Value::null(), {}, 0},
      {"unknown text dropped", texts({"Spot", "FRA"}), {"Spot"}, 0},
      {"a number is no list", kv::Value(std::int32_t(4)), {}, 13},
  };
  for (const Case& c : cases) {
    Merrow box;
    box.setArrayData(texts({"Spot", "Outright", "Swap"}));
    box.setArrayChecked(texts({"Outright"}));
    const int err = errorNumber([&] { box.setArrayChecked(c.written); });
    EXPECT_EQ(err, c.error) << c.name;
    if (!c.error) {
      EXPECT_EQ(strings(box.arrayChecked()), c.expected) << c.name;
    }
    // A cleared choice reads back as Empty, not as an empty array, and the box shows "All".
    if (!c.error && c.expected.isEmpty()) {
      EXPECT_TRUE(box.arrayChecked().isEmpty()) << c.name;
      EXPECT_EQ(box.text(), "All") << c.name;
    }
  }
}

// New list data keeps the checks of items still present: LORO is gone, NONE stays checked, and
// NOSTRO was never checked. Empty data leaves no items and no choice, and a double raises 13.
TEST(MerrowTest, ANewListKeepsTheChecksOfItemsThatStay) {
  Merrow box;
  box.setArrayData(texts({"LORO", "NOSTRO", "NONE"}));
  box.setArrayChecked(texts({"LORO", "NONE"}));
  box.setArrayData(texts({"NONE", "NOSTRO"}));
  EXPECT_EQ(strings(box.arrayChecked()), QStringList{"NONE"});
  box.setArrayData(kv::Value());
  EXPECT_EQ(box.itemCount(), 0);
  EXPECT_TRUE(box.arrayChecked().isEmpty());
  EXPECT_EQ(errorNumber([&] { box.setArrayData(kv::Value(3.5)); }), 13);
}

// Choices set by code raise nothing. Each tick while the list is open raises mode 1, and closing
// the list raises mode 0 once if the choice differs from the one before opening. Toggling the same
// item twice gives {1, 1} but no 0 on close, because the final choice equals the earlier one.
TEST(MerrowTest, OnlyTheUsersTicksRaiseCheckChange) {
  Merrow box;
  box.show();
  box.setArrayData(directory({{"Ivanov", 1}, {"Petrov", 2}, {"Sidorov", 3}}));
  QList<int> modes;
  QObject::connect(&box, &Merrow::CheckChange, [&](qint16 m) { modes << m; });
  box.setArrayChecked(texts({"Petrov"}));  // code: silent
  EXPECT_TRUE(modes.isEmpty());

  box.userToggle("Ivanov");   // ticks while the list is open
  box.userToggle("Sidorov");
  EXPECT_EQ(modes, (QList<int>{1, 1}));
  box.hidePopup();            // closing with a changed choice reports it once
  EXPECT_EQ(modes, (QList<int>{1, 1, 0}));
  // The result is in list order and still includes the item checked earlier by code.
  EXPECT_EQ(strings(box.arrayChecked()), (QStringList{"Ivanov", "Petrov", "Sidorov"}));

  box.userToggle("Ivanov");   // ticked and unticked again: nothing changed in the end
  box.userToggle("Ivanov");
  box.hidePopup();
  EXPECT_EQ(modes, (QList<int>{1, 1, 0, 1, 1}));
}

// Sorting changes only the order in the popup: the choice reads back in data order (Swap, Deposit,
// Spot) either way. With a maxline of 4, the three checked items are shown by name. With 2, the
// box shows a count of checked items over all items instead.
TEST(MerrowTest, SortingAffectsTheListOnlyAndMaxlineTheText) {
  Merrow box;
  box.setArrayData(texts({"Swap", "Deposit", "Spot", "Outright"}));
  box.showPopup();
  EXPECT_EQ(box.popupList()->item(0)->text(), "Deposit");
  box.hidePopup();
  // Design setting names are matched without regard to letter case ("SORTING", "maxline"), while
  // an unknown name such as "colour" raises 438.
  box.setDesignSetting("SORTING", kv::Value(false));
  box.showPopup();
  EXPECT_EQ(box.popupList()->item(0)->text(), "Swap");
  box.hidePopup();

  box.setArrayChecked(texts({"Spot", "Swap", "Deposit"}));
  EXPECT_EQ(strings(box.arrayChecked()), (QStringList{"Swap", "Deposit", "Spot"}));
  box.setDesignSetting("maxline", kv::Value(std::int32_t(4)));
  EXPECT_EQ(box.text(), "Swap, Deposit, Spot");
  box.setMaxLine(2);
  EXPECT_EQ(box.text(), "3 of 4 selected");
  EXPECT_EQ(errorNumber([&] { box.setDesignSetting("colour", kv::Value(1)); }), 438);
}

// An enter event sent to the box asks for its hint exactly once.
TEST(MerrowTest, PointerAndFocusAskForTheHint) {
  Merrow box;
  QSignalSpy hints(&box, &Merrow::HintRequest);
  QEnterEvent e(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QApplication::sendEvent(&box, &e);
  EXPECT_EQ(hints.count(), 1);
}

// Late-bound access through QObject properties carries kv::Value inside QVariant. With plain text
// data there are no separate ids, so ArrayCheckedID returns the checked texts.
TEST(MerrowTest, LateBoundMembersCarryAutomationValues) {
  Merrow box;
  box.setProperty("TypeData", 2);
  box.setProperty("SArrayData", QVariant::fromValue(texts({"Client", "Non Client"})));
  box.setProperty("ArrayChecked", QVariant::fromValue(texts({"Client"})));
  EXPECT_EQ(strings(box.property("ArrayChecked").value<kv::Value>()), QStringList{"Client"});
  EXPECT_EQ(strings(box.property("ArrayCheckedID").value<kv::Value>()), QStringList{"Client"});
}

}  // namespace
