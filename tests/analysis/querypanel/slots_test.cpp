// The 18 filter slots: what each one holds, how a user's choice reaches the bound
// view's members and the tools, the date ranges and the relative switch, the
// counterparty and category boxes, and the status texts of the filter controls.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QSignalSpy>

#include "analysis/control/dialogs/elapsedbut.h"
#include "analysis/control/dialogs/frmtcid.h"
#include "analysis/control/dialogs/managestfilters.h"
#include "analysis/control/utils.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "components/dispatch.h"
#include "fennick/merrow.h"
#include "fennick/tavish.h"
#include "panelview.h"
#include "registry/store.h"
#include "support/valuelists.h"
#include "widgets/toolbar.h"

#include <QDateEdit>
#include <QSpinBox>
#include <QStyleOptionSpinBox>
#include <QTest>
#include <QTimer>

using namespace kv::analysis;
using kvtest::PanelView;
using kvtest::directory;
using kvtest::list;

namespace {

// Fixture for the slot tests, built on PanelTest: it reaches toolbar tools by key, puts them into
// a known state and tells whether a filter change moved them. No view is bound until a test calls
// bind, so a test that needs families must set them before that call.
class SlotTest : public PanelTest {
 protected:
  // Returns a reference to the live toolbar item, so enabling, clicking or filling it acts on the
  // control's own menu rather than on a copy.
  kv::widgets::ToolbarTool& tool(const char* key) { return control->mainMenu()->item(QString::fromLatin1(key)); }
  // The tools a filter change touches, set the other way round.
  void armTools() {
    // Undo is switched off and the stored-filter list gets one item selected at index 0. That is
    // the opposite of what a full change leaves, so toolsTouched and toolsUntouched can tell
    // whether a change ran.
    tool("ID_undo").setEnabled(false);
    auto& combo = tool("ID_ListParams");
    combo.clearItems();
    combo.addItem(QStringLiteral("Majors"));
    combo.setListIndex(0);
  }
  // True only when both effects of a change are seen: undo on and no stored filter selected (index
  // -1). A change that does just one of them fails both this and toolsUntouched, which is why the
  // second date range is checked tool by tool.
  bool toolsTouched() { return tool("ID_undo").enabled() && tool("ID_ListParams").listIndex() == -1; }
  // True only while both tools are still exactly as armTools left them.
  bool toolsUntouched() { return !tool("ID_undo").enabled() && tool("ID_ListParams").listIndex() == 0; }
  kv::fennick::Merrow* box(int slot) { return panel()->checkBox(slot); }
  // A user's ticks, then the list closes.
  void tick(int slot, std::initializer_list<const char*> items) {
    // Each item is toggled as a user would, then hidePopup closes the list. The tests count on the
    // close to deliver the change, since a change signalled with a nonzero mode while the list is
    // open reaches nothing.
    for (const char* t : items) box(slot)->userToggle(QString::fromLatin1(t));
    box(slot)->hidePopup();
  }
};

// Before any view is bound, this checks each slot record: the control and caption object names,
// the caption text, and that no slot is enabled. It also checks the lists the panel fills itself.
TEST_F(SlotTest, SlotsHoldTheirControlsAndCaptionsAndStartDisabled) {
  struct Expect {
    const char* control;
    const char* label;
    const char* caption;
  };
  // Row i is compared with FilterControls()[i], so the rows must stay in slot order. Control names
  // and label numbers do not follow that order; slot 1, for example, pairs DateReport(1) with
  // ValLabel(7).
  const Expect expected[kFilterSlots] = {
      {"DateReport(0)", "ValLabel(0)", "Start Date"}, {"DateReport(1)", "ValLabel(7)", "End Date"},
      {"Combo1", "ValLabel(3)", "Relative"},           {"ComboNetting", "ValLabel(6)", "Netting"},
      {"DealBox", "ValLabel(1)", "Deal Type"},         {"PairBox", "ValLabel(2)", "Cur Pair"},
      {"CcyBox", "ValLabel(8)", "Currency"},           {"CptyBox", "ValLabel(4)", "Cpty ID"},
      {"DealerBox", "ValLabel(5)", "Dealer ID"},       {"LegendBox", "ValLabel(9)", "Category"},
      {"StatusBox", "ValLabel(10)", "Desk"},           {"TypeDate", "lblTypeDate", "Type Date"},
      {"chLoroNostro", "lblLoroNostro", "Account"},    {"TCIDBox", "lblTCID", "Local TCID"},
      {"ListAttrib", "ValLabel(11)", "Attributes"},    {"DateReport(2)", "ValLabel(12)", "Start Val Date"},
      {"DateReport(3)", "ValLabel(13)", "End Val Date"}, {"ClientBox", "ValLabel(14)", "Client"},
  };
  const auto& rec = control->FilterControls();
  for (int i = 0; i < kFilterSlots; ++i) {
    SCOPED_TRACE(i);
    // ASSERT ends the whole test at the first slot missing a widget, because the following lines
    // would dereference its null pointers.
    ASSERT_TRUE(rec[i].Common && rec[i].lbCaption);
    EXPECT_EQ(rec[i].Common->objectName(), QString::fromLatin1(expected[i].control));
    EXPECT_EQ(rec[i].lbCaption->objectName(), QString::fromLatin1(expected[i].label));
    EXPECT_EQ(rec[i].lbCaption->text(), QString::fromLatin1(expected[i].caption));
    EXPECT_FALSE(rec[i].Enabled);
  }
  // Fixed lists before any view is bound.
  EXPECT_TRUE(box(slotLoroNostro)->arrayData().sameAs(list({"LORO", "NOSTRO", "NONE"})));
  // The LoroNostro and Client boxes carry fixed lists from construction, so their cases below load
  // no items of their own.
  EXPECT_TRUE(box(slotClient)->arrayData().sameAs(list({"Client", "Non Client"})));
  EXPECT_EQ(panel()->comboNetting()->count(), 3);
  EXPECT_EQ(panel()->typeDate()->itemText(1), QStringLiteral("Value"));
  // The second range's boxes name each other as partners.
  EXPECT_EQ(panel()->dateReport(2)->partner(), panel()->dateReport(3));
  // The value-date boxes 2 and 3 are linked both ways; the order check in DateTest depends on
  // these partner links.
  EXPECT_EQ(panel()->dateReport(3)->partner(), panel()->dateReport(2));
}

// Every check-list slot: the user's choice lands in its members unchanged, undo is
// offered and the stored-filter choice is cleared.
TEST_F(SlotTest, CheckListChoicesReachTheViewMembers) {
  // Set before bind, because the factory in PanelTest::SetUp copies families into the new
  // PanelView. Attributes makes has() true, so the attributes slot is written. Pair2 is present,
  // but the currency slot is not used, so pair ticks land in Pair.
  families = {Family::Attributes, Family::Pair2};
  PanelView* v = bind({slotDealType, slotPair, slotDealer, slotDesk, slotLoroNostro, slotLocalTCID, slotAttributes,
                       slotClient});
  FilterValues& f = v->Filters();
  struct Case {
    int slot;
    kv::Value items;
    std::initializer_list<const char*> ticks;
    kv::Value* member;
    kv::Value* ids;
  };
  // Each case gives the slot, the items to load, the user's ticks, the member that must equal the
  // box's checked items and, for boxes with ids, the member that must equal the checked ids.
  const Case cases[] = {
      {slotDealType, list({"Spot", "Outright", "Swap"}), {"Spot", "Swap"}, &f.Deal, nullptr},
      {slotPair, directory({{"EUR/USD", 11}, {"USD/JPY", 12}}), {"USD/JPY"}, &f.Pair, &f.PairIDArray},
      {slotDealer, directory({{"D01", 1}, {"D02", 2}}), {"D02"}, &f.Dealer, nullptr},
      {slotDesk, directory({{"FX", 5}, {"MM", 6}}), {"MM"}, &f.Status, &f.DeskIDArray},
      {slotLoroNostro, {}, {"NOSTRO"}, &f.LoroNostro, nullptr},
      {slotLocalTCID, list({"T1", "T2"}), {"T1"}, &f.TCID, nullptr},
      {slotAttributes, directory({{"Hedge", 7}, {"Prop", 8}}), {"Hedge", "Prop"}, &f.Attributes, &f.AttributesID},
      {slotClient, {}, {"Non Client"}, &f.Client, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    if (!c.items.isEmpty()) box(c.slot)->setArrayData(c.items);
    // Armed again for each case, so a case's toolsTouched check sees only its own change and not
    // one left by an earlier case.
    armTools();
    tick(c.slot, c.ticks);
    // The expectation follows whatever the box reports as checked. Ticking Spot and Swap on
    // Spot/Outright/Swap, for example, must give the two-item array Spot, Swap, stored as an
    // array.
    EXPECT_TRUE(c.member->sameAs(box(c.slot)->arrayChecked()));
    EXPECT_TRUE(c.member->isArray());
    if (c.ids) {
      EXPECT_TRUE(c.ids->sameAs(box(c.slot)->arrayCheckedId()));
    }
    EXPECT_TRUE(toolsTouched());
  }
}

// With the Pair2 family and both the pair and currency slots shown, pair ticks go to Pair2 and
// currency ticks to Pair, while PairIDArray still takes the pair ids.
TEST_F(SlotTest, PairChoiceGoesToPair2WhileTheCurrencyBoxShows) {
  families = {Family::Pair2};
  PanelView* v = bind({slotPair, slotCurrency});
  box(slotPair)->setArrayData(directory({{"EUR/USD", 11}, {"USD/JPY", 12}}));
  box(slotCurrency)->setArrayData(directory({{"EUR", 1}, {"USD", 2}}));
  tick(slotPair, {"EUR/USD"});
  EXPECT_TRUE(v->Filters().Pair2.sameAs(list({"EUR/USD"})));
  EXPECT_TRUE(v->Filters().Pair.isEmpty());
  EXPECT_TRUE(v->Filters().PairIDArray.sameAs(box(slotPair)->arrayCheckedId()));
  tick(slotCurrency, {"USD"});
  EXPECT_TRUE(v->Filters().Pair.sameAs(list({"USD"})));
  // USD has id 2 in the currency directory, so the first entry of CcyIDArray must be 2.
  EXPECT_EQ(v->Filters().CcyIDArray.toArray().at(0).toInt32(), 2);
  // Without the currency box the pairs go to Pair.
  v->useSlots({slotPair});
  tick(slotPair, {"USD/JPY"});
  EXPECT_TRUE(v->Filters().Pair.sameAs(list({"EUR/USD", "USD/JPY"})));
}

TEST_F(SlotTest, ChangesThatMustNotReachTheView) {
  // Without a view nothing is written and no tool changes.
  box(slotDealType)->setArrayData(list({"Spot", "Swap"}));
  armTools();
  tick(slotDealType, {"Spot"});
  EXPECT_TRUE(toolsUntouched());

  PanelView* v = bind({slotDealType, slotAttributes});
  // A change with a mode other than 0 (ticks while the list is open).
  armTools();
  // The box's signal is emitted directly with mode 1 instead of a user tick; a nonzero mode must
  // neither touch the tools nor write Deal.
  emit box(slotDealType)->CheckChange(1);
  EXPECT_TRUE(toolsUntouched());
  EXPECT_TRUE(v->Filters().Deal.isEmpty());
  // A view without attributes: tools change, nothing is written.
  box(slotAttributes)->setArrayData(directory({{"Hedge", 7}}));
  // families is empty in this test, so has(Family::Attributes) is false. The tools still react,
  // but Attributes stays empty.
  armTools();
  tick(slotAttributes, {"Hedge"});
  EXPECT_TRUE(toolsTouched());
  EXPECT_TRUE(v->Filters().Attributes.isEmpty());
}

TEST_F(SlotTest, NettingAndTypeDateLists) {
  PanelView* v = bind({slotNetting, slotTypeDate});
  // Written straight into the member so that the next choice equals the value already held.
  // Netting compares the choice with that value and ignores a repeat.
  v->Filters().Netting = QStringLiteral("Yes");
  armTools();
  panel()->comboNetting()->userChoose(QStringLiteral("Yes"));
  EXPECT_TRUE(toolsUntouched());  // the value it already holds
  panel()->comboNetting()->userChoose(QStringLiteral("No"));
  EXPECT_EQ(v->Filters().Netting, QStringLiteral("No"));
  EXPECT_TRUE(toolsTouched());

  v->Filters().TypeDate = QStringLiteral("Value");
  armTools();
  // TypeDate makes no such comparison, so re-choosing its current value still counts as a change.
  panel()->typeDate()->userChoose(QStringLiteral("Value"));
  EXPECT_TRUE(toolsTouched());  // no comparison with the old value
  panel()->typeDate()->userChoose(QStringLiteral("Confirm"));
  EXPECT_EQ(v->Filters().TypeDate, QStringLiteral("Confirm"));
}

// What views push into the slots reads back as it was written.
TEST_F(SlotTest, ValuesWrittenIntoTheSlotsReadBack) {
  // Bound with no slots enabled; the round trips below go through each slot's control whether or
  // not the slot is shown.
  bind({});
  const auto& rec = control->FilterControls();
  struct Case {
    int slot;
    const char* property;
    kv::Value value;
  };
  // DealType needs its items first, so that ArrayChecked can name Outright as one of them.
  box(slotDealType)->setArrayData(list({"Spot", "Outright", "Swap"}));
  const Case cases[] = {
      {slotRelative, "Text", kv::Value(QStringLiteral("True"))},
      {slotNetting, "Text", kv::Value(QStringLiteral("No"))},
      {slotTypeDate, "Text", kv::Value(QStringLiteral("Confirm"))},
      {slotCounterparty, "Titul", kv::Value(QStringLiteral("List"))},
      {slotCategory, "Titul", kv::Value(QStringLiteral("Majors"))},
      {slotDealType, "ArrayChecked", list({"Outright"})},
      {slotClient, "ArrayChecked", list({"Client"})},
      {slotStartDate, "RetDate", kv::Value(kv::Date::fromQDate(QDate(2024, 6, 3)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    // Each property is set and read back by name through kv::com, and the round trip must give an
    // equal value.
    kv::com::setProperty(rec[c.slot].Common, QString::fromLatin1(c.property), c.value);
    EXPECT_TRUE(kv::com::getProperty(rec[c.slot].Common, QString::fromLatin1(c.property)).sameAs(c.value));
  }
  // A list text that is not an item is refused.
  EXPECT_THROW(kv::com::setProperty(rec[slotNetting].Common, QStringLiteral("Text"), kv::Value(QStringLiteral("Maybe"))),
               kv::AutomationError);
}

// --- dates -----------------------------------------------------------------------

class DateTest : public SlotTest {
 protected:
  // Binds all four date slots and sets every box to 10 June 2024, so each range starts with equal
  // start and end dates.
  void SetUp() override {
    SlotTest::SetUp();
    v = bind({slotStartDate, slotEndDate, slotStartValDate, slotEndValDate});
    for (int i = 0; i < 4; ++i) d(i)->setRetDate(kv::Value(kv::Date::fromQDate(QDate(2024, 6, 10))));
  }
  // Indexes 0 and 1 are the first range; 2 and 3 are the value-date range.
  kv::fennick::Tavish* d(int i) { return panel()->dateReport(i); }
  QDate shown(int i) { return d(i)->date(); }
  PanelView* v = nullptr;
};

// Each case resets the dates, picks one, and expects a start later than its end, or an end earlier
// than its start, to be put back with exactly one beep. Equal or ordered dates pass silently.
TEST_F(DateTest, StartAfterEndSnapsBackWithABeepInBothRanges) {
  struct Case {
    int changed;
    QDate picked;
    QDate expected;  // the changed control's date afterwards
    bool beep;
  };
  const Case cases[] = {
      {0, QDate(2024, 6, 12), QDate(2024, 6, 10), true},   // start after end
      {1, QDate(2024, 6, 5), QDate(2024, 6, 10), true},    // end before start
      {0, QDate(2024, 6, 10), QDate(2024, 6, 10), false},  // equal dates pass
      {1, QDate(2024, 6, 20), QDate(2024, 6, 20), false},
      {2, QDate(2024, 6, 11), QDate(2024, 6, 10), true},
      {3, QDate(2024, 6, 9), QDate(2024, 6, 10), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changed);
    for (int i = 0; i < 4; ++i) d(i)->setRetDate(kv::Value(kv::Date::fromQDate(QDate(2024, 6, 10))));
    // Counted as a difference, since the panel's beep counter runs on across cases.
    const int beeps = panel()->beeps();
    d(c.changed)->userPickDate(c.picked);
    EXPECT_EQ(panel()->beeps() - beeps, c.beep ? 1 : 0);
    EXPECT_EQ(shown(c.changed), c.expected);
    // c.changed ^ 1 flips the lowest bit to reach the range partner (0↔1, 2↔3). For the case {1, 5
    // June}, box 0 stays at 10 June while box 1 is put back to 10 June.
    EXPECT_EQ(shown(c.changed ^ 1), QDate(2024, 6, 10));  // the partner is not moved
    FilterValues& f = v->Filters();
    // Members and offsets are indexed like the boxes. The member holds the date shown after the
    // check, and the offset is the days from today to that date: 9 if today is 1 June 2024 and the
    // date is 10 June.
    const kv::Value* members[] = {&f.ValDate, &f.EndDate, &f.ValDate1, &f.EndDate1};
    const kv::Value* offsets[] = {&f.ValLong, &f.EndLong, &f.ValLong1, &f.EndLong1};
    EXPECT_EQ(members[c.changed]->toDate().toQDate(), c.expected);
    EXPECT_EQ(offsets[c.changed]->toInt32(), int(QDate::currentDate().daysTo(c.expected)));
  }
}

TEST_F(DateTest, HiddenPartnerOrAllSkipsTheCheck) {
  // Only the start slot is enabled, so the end box is hidden and 1 July, though later than the
  // end's 10 June, is accepted without a beep.
  v->useSlots({slotStartDate});
  d(0)->userPickDate(QDate(2024, 7, 1));
  EXPECT_EQ(panel()->beeps(), 0);
  EXPECT_EQ(v->Filters().ValDate.toDate().toQDate(), QDate(2024, 7, 1));

  v->useSlots({slotStartDate, slotEndDate});
  // allowAll is turned on before the user's All. After it, EndDate and EndLong both hold the text
  // "All", and a start in 2030 has nothing to be compared with.
  d(1)->setAllowAll(true);
  d(1)->userSetAll(true);
  EXPECT_EQ(v->Filters().EndDate.toStringOr(), QStringLiteral("All"));
  EXPECT_EQ(v->Filters().EndLong.toStringOr(), QStringLiteral("All"));
  d(0)->userPickDate(QDate(2030, 1, 1));
  EXPECT_EQ(panel()->beeps(), 0);
}

TEST_F(DateTest, ToolsAndLoadingGuard) {
  armTools();
  // A change in the second range gives list index -1 but leaves undo off, so neither helper would
  // hold and each tool is checked on its own.
  d(2)->userPickDate(QDate(2024, 6, 1));
  // The second range clears the stored-filter choice but offers no undo.
  EXPECT_FALSE(tool("ID_undo").enabled());
  EXPECT_EQ(tool("ID_ListParams").listIndex(), -1);
  armTools();
  d(0)->userPickDate(QDate(2024, 6, 1));
  EXPECT_TRUE(toolsTouched());

  // While a stored filter is loaded nothing reaches the view.
  armTools();
  const kv::Value before = v->Filters().ValDate;
  // FilterLoading is shared Utils state, so it is cleared right after the pick and cannot carry
  // over into later checks or tests.
  Utils::state().FilterLoading = true;
  d(0)->userPickDate(QDate(2024, 5, 1));
  Utils::state().FilterLoading = false;
  EXPECT_TRUE(v->Filters().ValDate.sameAs(before));
  EXPECT_TRUE(toolsUntouched());
}

TEST_F(DateTest, RelativeSwitchChangesTheVisibleDateControls) {
  // DateReport(3)'s slot is left out, so its box is hidden while the other three are shown.
  v->useSlots({slotStartDate, slotEndDate, slotRelative, slotStartValDate});
  d(2)->setRelative(false);
  d(3)->setRelative(false);  // hidden: keeps its mode
  armTools();
  // Choosing True sets Filters().Relative and switches each shown date box to relative mode.
  // Hidden box 3 keeps its mode, and the switch neither offers undo nor clears the stored filter.
  panel()->combo1()->userChoose(QStringLiteral("True"));
  EXPECT_TRUE(v->Filters().Relative);
  EXPECT_TRUE(d(0)->relative());
  EXPECT_TRUE(d(1)->relative());
  EXPECT_TRUE(d(2)->relative());
  EXPECT_FALSE(d(3)->relative());
  EXPECT_TRUE(toolsUntouched());
  // The mode DateReport(0) already has changes nothing, even with another box apart.
  d(1)->setRelative(false);
  v->Filters().Relative = false;
  panel()->combo1()->userChoose(QStringLiteral("True"));
  EXPECT_FALSE(v->Filters().Relative);
  EXPECT_FALSE(d(1)->relative());
}

// --- dialog boxes ----------------------------------------------------------------------

TEST_F(SlotTest, CounterpartyDialogWritesBankOnlyOnOk) {
  PanelView* v = bind({slotCounterparty});
  // One bank record with the group caption at index 1 and its members at index 2, wrapped as a
  // one-record list. BankList is shared Utils state, so it is cleared at the end of the test.
  kv::Array rec(0, 2);
  rec.at(1) = QStringLiteral("Banks");
  rec.at(2) = list({"B1", "B2"});
  kv::Array banks(0, 0);
  banks.at(0) = kv::Value(std::move(rec));
  Utils::state().BankList = kv::Value(std::move(banks));
  panel()->cptyBox()->setTitul(QStringLiteral("All"));

  // Cancel: the view and the box stay as they were, but undo is offered and the
  // stored-filter choice is cleared all the same.
  QueryPanel::setCounterpartyDialogRunner([](frmTCID* dlg) {
    dlg->activate();
    dlg->treeCategory()->userToggle(QStringLiteral("B2|$"));
    dlg->btnCancel()->click();
  });
  armTools();
  emit panel()->cptyBox()->Click();
  EXPECT_TRUE(toolsTouched());
  EXPECT_TRUE(v->Filters().Bank.isEmpty());
  EXPECT_EQ(panel()->cptyBox()->Titul(), QStringLiteral("All"));
  // The dialog form is kept after it closes, and its CurPage points at the bound view.
  ASSERT_TRUE(panel()->TCIDform());
  EXPECT_EQ(panel()->TCIDform()->CurPage.data(), v);

  QueryPanel::setCounterpartyDialogRunner([](frmTCID* dlg) {
    dlg->activate();
    dlg->treeCategory()->userToggle(QStringLiteral("B2|$"));
    dlg->btnOk()->click();
  });
  armTools();
  emit panel()->cptyBox()->Click();
  // Reset right after use, so that later tests get the normal dialog run.
  QueryPanel::setCounterpartyDialogRunner({});
  EXPECT_TRUE(toolsTouched());
  EXPECT_TRUE(v->Filters().Bank.sameAs(list({"B2"})));
  EXPECT_EQ(panel()->cptyBox()->Titul(), QStringLiteral("B2"));
  Utils::state().BankList = {};
}

TEST_F(SlotTest, CategorySelectorChangesOnlyWhenAccepted) {
  PanelView* v = bind({slotCategory});
  panel()->legendBox()->setTitul(QStringLiteral("All"));
  QString seenCaption;
  // The hook receives the box's current title ("All") and returns whether the choice was accepted.
  // On false nothing changes, tools included, unlike the counterparty dialog's Cancel.
  kv::analysisservices::UserContext::setCategoryDialogHook([&](kv::Value& keys, QString& caption) {
    seenCaption = caption;
    keys = list({"3|Banks"});
    caption = QStringLiteral("Banks");
    return false;
  });
  armTools();
  emit panel()->legendBox()->Click();
  EXPECT_EQ(seenCaption, QStringLiteral("All"));
  EXPECT_TRUE(toolsUntouched());
  EXPECT_TRUE(v->Filters().KeyArray.isEmpty());
  EXPECT_EQ(panel()->legendBox()->Titul(), QStringLiteral("All"));

  kv::analysisservices::UserContext::setCategoryDialogHook([](kv::Value& keys, QString& caption) {
    keys = list({"3|Banks"});
    caption = QStringLiteral("Banks");
    return true;
  });
  // The tools were armed before the refused click and were left untouched by it, so they are still
  // armed here.
  emit panel()->legendBox()->Click();
  kv::analysisservices::UserContext::setCategoryDialogHook({});
  EXPECT_TRUE(toolsTouched());
  EXPECT_TRUE(v->Filters().KeyArray.sameAs(list({"3|Banks"})));
  EXPECT_EQ(panel()->legendBox()->Titul(), QStringLiteral("Banks"));
}

TEST_F(SlotTest, FilterControlsShowTheirStatusTextsWithOrWithoutAView) {
  const std::pair<QWidget*, const char*> hints[] = {
      {box(slotDealType), "Select Type(s) of Deals"}, {box(slotPair), "Select Pair(s) of Currency"},
      {box(slotCurrency), "Select Currency(s)"},      {box(slotDealer), "Select Dealer(s)"},
      {box(slotDesk), "Select Status(s)"},            {panel()->dateReport(0), "Select Date of Report"},
      {panel()->dateReport(1), "Select End Date of Report"},
  };
  // HintRequest is called by name through the meta-object system, and the control's status text is
  // read back after each call; no view is bound.
  for (const auto& [w, expected] : hints) {
    SCOPED_TRACE(expected);
    QMetaObject::invokeMethod(w, "HintRequest");
    EXPECT_EQ(control->StatBarText(), QString::fromLatin1(expected));
  }
  // The counterparty and category boxes report on a mouse move, and the two combos on gaining
  // focus.
  emit panel()->cptyBox()->MouseMove();
  EXPECT_EQ(control->StatBarText(), QStringLiteral("Select Counterparty(s)"));
  emit panel()->legendBox()->MouseMove();
  EXPECT_EQ(control->StatBarText(), QStringLiteral("Select Category(s)"));
  emit panel()->combo1()->gotFocus();
  EXPECT_EQ(control->StatBarText(), QStringLiteral("Relative/Non Relative Date"));
  emit panel()->comboNetting()->gotFocus();
  EXPECT_EQ(control->StatBarText(), QStringLiteral("Via Netting"));
}

// --- undo and the toolbar's stored-filter commands ---------------------------------------

TEST_F(SlotTest, UndoPutsTheStoredValuesBackIntoTheViewAndTheSlots) {
  PanelView* v = bind({slotDealType, slotClient});
  box(slotDealType)->setArrayData(list({"Spot", "Outright", "Swap"}));
  FilterValues& f = v->Filters();
  // The stored values that undo must restore are set before the ticks, which differ from them.
  f.StDeal = list({"Swap"});
  f.stClient = list({"Non Client"});
  tick(slotDealType, {"Spot"});
  tick(slotClient, {"Client"});
  ASSERT_TRUE(tool("ID_undo").enabled());
  // Undo must write the stored values back into both the view members and the boxes' checks.
  tool("ID_undo").click();
  EXPECT_TRUE(f.Deal.sameAs(list({"Swap"})));
  EXPECT_TRUE(f.Client.sameAs(list({"Non Client"})));
  EXPECT_TRUE(box(slotDealType)->arrayChecked().sameAs(list({"Swap"})));
  EXPECT_TRUE(box(slotClient)->arrayChecked().sameAs(list({"Non Client"})));
}

TEST_F(SlotTest, SaveToolSavesANewStoredFilterThroughTheDialogs) {
  PanelView* v = bind({});
  QString title;
  // The nested zero-delay timers fire once the modal dialogs' event loops run. The outer one
  // records ManageStFilters' title and presses Add New; the inner one, inside NewFilter, types the
  // name and confirms.
  QTimer::singleShot(0, [&] {
    ManageStFilters& m = ManageStFilters::instance();
    title = m.windowTitle();
    QTimer::singleShot(0, [] {
      NewFilter& n = NewFilter::instance();
      n.txtName()->setText(QStringLiteral("Desk view"));
      n.btnOk()->click();
    });
    m.btnAddNew()->click();
  });
  tool("ID_Save").click();
  EXPECT_EQ(title, QStringLiteral("Save Filter Parameters"));
  // PanelView records each name passed to WriteQueryPar, so exactly one save with the typed name
  // is expected.
  EXPECT_EQ(v->written, QStringList{QStringLiteral("Desk view")});
  auto& combo = tool("ID_ListParams");
  ASSERT_EQ(combo.listCount(), 1);
  EXPECT_EQ(combo.itemText(0), QStringLiteral("Desk view"));
  // Deletes the registry key stored under the view's App_Name, so the saved filter does not carry
  // over into later runs.
  kv::reg::Store().deleteKey(Utils::ViewKey(v->App_Name()));
}

}  // namespace

// The user steps a date with the box's spin arrows, also after typing into it: a
// step is a complete change, so the view gets the date, undo is offered and the
// stored-filter choice cleared, without waiting for the box to lose the focus (the
// toolbar's buttons take no focus).
TEST_F(DateTest, SpinArrowStepsReachTheViewAndTheTools) {
  d(0)->setRelative(true);
  d(1)->setRelative(true);
  // The end box is set to All, so the order check never puts the start back.
  d(1)->setRetDate(kv::Value(QStringLiteral("All")));
  QSpinBox* spin = d(0)->offsetEditor();
  QStyleOptionSpinBox opt;
  opt.initFrom(spin);
  opt.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
  // The up arrow's centre is computed from the widget's style, so the click lands on the arrow
  // whatever the style draws.
  const QPoint up = spin->style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxUp, spin).center();
  struct Case {
    const char* name;
    const char* typed;  // typed into the box first (not yet confirmed)
    int offset;         // the offset after the step
  };
  const Case cases[] = {{"arrow only", "", -4}, {"typed, then arrow", "7", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts at offset -5, and the events are processed before arming, so the armed
    // state is not disturbed by this setup.
    d(0)->setRetDate(kv::Value(std::int32_t(-5)));
    QApplication::processEvents();
    armTools();
    // The typed case selects the field and types 7 without confirming it. The up step then goes
    // from 7 to 8, while the arrow-only case goes from -5 to -4.
    if (*c.typed) {
      spin->setFocus();
      spin->selectAll();
      QTest::keyClicks(spin, QString::fromLatin1(c.typed));
    }
    QTest::mouseClick(spin, Qt::LeftButton, {}, up);
    QApplication::processEvents();
    EXPECT_EQ(spin->value(), c.offset);
    EXPECT_EQ(v->Filters().ValLong.toInt32(), c.offset);
    // The view's date must be today moved by the new offset, e.g. eight days ahead in the typed
    // case.
    EXPECT_EQ(v->Filters().ValDate.toDate().toQDate(), QDate::currentDate().addDays(c.offset));
    EXPECT_TRUE(toolsTouched()) << "undo " << tool("ID_undo").enabled() << ", stored filter " << tool("ID_ListParams").listIndex();
  }
}
