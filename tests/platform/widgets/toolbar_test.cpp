// The keyed toolbar: key lookup without regard to case, notifications for clicks
// (also state changes made by code), combos, edits, texts, bands and menus.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include "automation/error.h"
#include "support/automationerror.h"
#include "support/picture.h"
#include "support/testenv.h"
#include "widgets/toolbar.h"

using namespace kv::widgets;
using kvtest::errorNumber;

namespace {

// A toolbar shaped like the analysis control's: a grid band, a filter band with the
// stored-filter combo, a label band, and the grid's popup menu with a sub-menu.
class ToolbarFixture : public ::testing::Test {
 protected:
  // Every test starts from the same tools and bands. Tools are registered first and then placed by
  // key; an empty key in a band or menu list becomes a separator. The two tools in "Group" form
  // the option group tested below. "ID_PopUp" lists the "ID_Print" menu tool, which becomes its
  // sub-menu. The toolbar is sized before it is shown.
  void SetUp() override {
    bar.resize(900, 40);
    bar.addTool("ID_expand", tkButton, "Expand All");
    bar.addTool("ID_collapse", tkButton, "Collapse All");
    bar.addTool("ID_DetailWIndow", tkStateButton, "List Deals");
    bar.addTool("ID_ByCurrency", tkStateButton, "By Currency")->setGroup("Group");
    bar.addTool("ID_ByDate", tkStateButton, "By Date")->setGroup("Group");
    bar.addTool("ID_Filter", tkStateButton, "Hide/Show Filter");
    bar.addTool("ID_ListParams", tkCombo, "Stored Filters");
    bar.addTool("ID_Note", tkEdit, "Note");
    bar.addTool("ID_Profit", tkLabel, "Profit/Loss");
    bar.addTool("ID_Print", tkMenu, "Print")->setMenuTools({"ID_expand", "ID_collapse"});
    bar.addTool("ID_PopUp", tkMenu, "PopUpGrid")->setMenuTools({"ID_collapse", "", "ID_Print", "ID_DetailWIndow"});
    bar.addBand("GridBand", {"ID_expand", "ID_collapse", "", "ID_DetailWIndow", "ID_ByCurrency", "ID_ByDate", "ID_Print"});
    bar.addBand("FilterBand", {"ID_Filter", "ID_ListParams", "ID_Note"});
    bar.addBand("Profit_Loss", {"ID_Profit"});
    bar.show();  // resize events reach shown widgets only
  }
  template <class W>
  W* widgetOf(const QString& key) {
    // Scans every descendant of type W for the "kvToolbarTool" property that points back at the
    // tool, and returns the first match. Null means the tool has no widget of that type. The
    // "template" keyword is needed because value<> is called on a dependent expression.
    for (W* w : bar.findChildren<W*>())
      if (w->property("kvToolbarTool").template value<QObject*>() == bar.tool(key)) return w;
    return nullptr;
  }
  QToolButton* buttonOf(const QString& key) {
    // Looks only in the grid band's QToolBar. For a tool not placed on "GridBand", widgetForAction
    // finds nothing and the result is null.
    return qobject_cast<QToolButton*>(bar.band("GridBand")->widget()->widgetForAction(bar.tool(key)->action()));
  }
  Toolbar bar;
};

TEST_F(ToolbarFixture, KeysAreFoundWithoutRegardToCaseAndKeepTheirSpelling) {
  // Lookup ignores case, but key() returns the spelling given at registration. A trailing "s", a
  // missing prefix and the empty string all find nothing.
  struct Case {
    const char* lookup;
    const char* found;  // nullptr: no tool
  } cases[] = {
      {"ID_DetailWIndow", "ID_DetailWIndow"}, {"ID_DetailWindow", "ID_DetailWIndow"},
      {"id_detailwindow", "ID_DetailWIndow"}, {"ID_DETAILWINDOW", "ID_DetailWIndow"},
      {"ID_listparams", "ID_ListParams"},     {"ID_DetailWindows", nullptr},
      {"DetailWindow", nullptr},              {"", nullptr},
  };
  for (const Case& c : cases) {
    ToolbarTool* t = bar.tool(c.lookup);
    if (!c.found) {
      EXPECT_EQ(t, nullptr) << c.lookup;
      // tool() answers a missing key with null, while item() fails with error 35601.
      EXPECT_EQ(errorNumber([&] { bar.item(c.lookup); }), 35601) << c.lookup;
    } else {
      ASSERT_NE(t, nullptr) << c.lookup;
      EXPECT_EQ(t->key(), QString(c.found)) << c.lookup;
    }
  }
  // A key that differs from an existing one only in case is refused with 35602, so keys stay
  // unique without regard to case.
  EXPECT_EQ(errorNumber([&] { bar.addTool("id_detailwindow", tkButton); }), 35602);
  // Band names are looked up without regard to case as well.
  EXPECT_EQ(bar.band("gridband"), bar.band("GridBand"));
}

TEST_F(ToolbarFixture, AStateChangeMadeByCodeNotifiesLikeAClickWithTheDefinedKey) {
  QStringList seen;
  QList<int> states;
  QObject::connect(&bar, &Toolbar::toolClick, [&](ToolbarTool* t) {
    seen << t->key();
    states << t->state();
  });
  bar.item("ID_DetailWindow").setState(1);  // looked up in another spelling
  bar.item("ID_DetailWindow").setState(1);  // no change: no notification
  buttonOf("ID_DetailWIndow")->click();     // the user unchecks it
  bar.item("ID_expand").setState(1);        // a plain button has no state to change
  buttonOf("ID_expand")->click();
  // Trace: the first setState reports 1, the repeat reports nothing, and the user's uncheck
  // reports 0. The plain button's setState reports nothing, yet its later click reports the 1 that
  // setState stored.
  EXPECT_EQ(seen, (QStringList{"ID_DetailWIndow", "ID_DetailWIndow", "ID_expand"}));
  EXPECT_EQ(states, (QList<int>{1, 0, 1}));
  // The action's checked mark follows the tool's state, so the band button shows the uncheck.
  EXPECT_FALSE(bar.tool("ID_DetailWIndow")->action()->isChecked());
}

TEST_F(ToolbarFixture, OptionGroupKeepsAtMostOneToolOnAndReportsOnlyTheChangedTool) {
  QSignalSpy clicks(&bar, &Toolbar::toolClick);
  // This code change notifies once. The user's click below notifies once more, for "ID_ByDate"
  // only; "ID_ByCurrency" is turned off without a notification of its own.
  bar.item("ID_ByCurrency").setState(1);
  buttonOf("ID_ByDate")->click();
  EXPECT_EQ(bar.item("ID_ByDate").state(), 1);
  EXPECT_EQ(bar.item("ID_ByCurrency").state(), 0);
  EXPECT_FALSE(bar.item("ID_ByCurrency").action()->isChecked());
  ASSERT_EQ(clicks.count(), 2);
  // QSignalSpy keeps each emission's arguments as QVariants, so the tool pointer is read back with
  // value<>.
  EXPECT_EQ(clicks.at(1).at(0).value<ToolbarTool*>()->key(), "ID_ByDate");
}

TEST_F(ToolbarFixture, DisabledToolIgnoresTheUserButNotCode) {
  QSignalSpy clicks(&bar, &Toolbar::toolClick);
  bar.item("ID_Filter").setEnabled(false);
  // click() goes the user's way and is dropped while the tool is disabled. setState is code and
  // still notifies.
  bar.item("ID_Filter").click();
  EXPECT_EQ(clicks.count(), 0);
  bar.item("ID_Filter").setState(1);
  EXPECT_EQ(clicks.count(), 1);
}

TEST_F(ToolbarFixture, ComboChoiceNotifiesOnlyForTheUser) {
  ToolbarTool& combo = bar.item("ID_ListParams");
  QSignalSpy closeUps(&bar, &Toolbar::comboCloseUp);
  combo.addItem("Query");
  combo.addItem("Monday");
  // Choices made by code, including -1 for no choice, send no comboCloseUp.
  combo.setListIndex(1);
  combo.setListIndex(-1);
  EXPECT_EQ(closeUps.count(), 0);
  EXPECT_EQ(combo.listIndex(), -1);

  QComboBox* box = widgetOf<QComboBox>("ID_ListParams");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->count(), 2);
  emit box->activated(1);  // what the user's choice sends
  ASSERT_EQ(closeUps.count(), 1);
  // The user's choice is read back from the box: index 1 is "Monday".
  EXPECT_EQ(combo.listIndex(), 1);
  EXPECT_EQ(combo.text(), "Monday");

  // Refilling keeps a remembered text on show while no entry is chosen.
  const QString remembered = combo.text();
  combo.clearItems();
  EXPECT_EQ(combo.listCount(), 0);
  combo.addItem("Query");
  // After the refill the list holds only "Query". A text not in the list leaves the index at -1,
  // text() still returns it, and the box shows it as its placeholder.
  combo.setText(remembered);
  EXPECT_EQ(combo.listIndex(), -1);
  EXPECT_EQ(combo.text(), "Monday");
  EXPECT_EQ(box->placeholderText(), "Monday");
  // With one item, both index 5 and index 1 are out of range, and both setting and reading fail
  // with error 5.
  EXPECT_EQ(errorNumber([&] { combo.setListIndex(5); }), 5);
  EXPECT_EQ(errorNumber([&] { combo.itemText(1); }), 5);
}

TEST_F(ToolbarFixture, EditToolReportsTheUsersText) {
  QSignalSpy changes(&bar, &Toolbar::change);
  // Text set by code sends no change notification.
  bar.item("ID_Note").setText("from code");
  EXPECT_EQ(changes.count(), 0);
  QLineEdit* edit = widgetOf<QLineEdit>("ID_Note");
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->text(), "from code");
  edit->clear();
  QTest::keyClicks(edit, "abc");
  // Clearing the widget directly is not counted. The three changes are exactly the three
  // keystrokes of "abc", and the tool's text follows the widget.
  EXPECT_EQ(changes.count(), 3);
  EXPECT_EQ(bar.item("ID_Note").text(), "abc");
}

TEST_F(ToolbarFixture, TextsComeFromStringTablesByNumberAndAreTheSameEverywhere) {
  // A description that reads as a number selects string-table texts. "ID_expand" gets its caption,
  // tool tip and description from 13007, 13008 and 13009. "ID_Print", whose table has only 13047
  // and 13048, takes its description from 13048.
  bar.item("ID_expand").setDescription("13007");
  bar.item("ID_Print").setDescription("13047");
  bar.item("ID_collapse").setDescription("Collapse everything");  // not a number: kept
  const QHash<int, QString> table{{13007, "Expand All"}, {13008, "Expand All Tip"}, {13009, "Expand All Information Levels"},
                                  {13047, "Print"}, {13048, "Manage Print"}};
  // Any id missing from the table yields an empty QString from QHash::value.
  bar.loadToolTexts([&](int id) { return table.value(id); });
  EXPECT_EQ(bar.item("ID_expand").caption(), "Expand All");
  EXPECT_EQ(bar.item("ID_expand").toolTipText(), "Expand All Tip");
  EXPECT_EQ(bar.item("ID_expand").description(), "Expand All Information Levels");
  EXPECT_EQ(bar.item("ID_Print").caption(), "Print");
  EXPECT_EQ(bar.item("ID_Print").description(), "Manage Print");
  EXPECT_EQ(bar.item("ID_collapse").description(), "Collapse everything");

  // One caption on the band and in every menu.
  bar.item("ID_collapse").setCaption("Fold");
  // The test deletes the built menu itself, through unique_ptr.
  std::unique_ptr<QMenu> menu(bar.buildMenu("ID_PopUp"));
  EXPECT_EQ(buttonOf("ID_collapse")->text(), "Fold");
  // The first entry of "ID_PopUp" is "ID_collapse", so the renamed caption appears on the band and
  // in the menu alike.
  EXPECT_EQ(menu->actions().at(0)->text(), "Fold");
}

TEST_F(ToolbarFixture, PopupMenuHoldsTheToolsAndItsClicksReachTheDispatcher) {
  // Menu keys are looked up without regard to case too. The expected entries are collapse, a
  // separator, "ID_Print" as a sub-menu holding its two tools, and "ID_DetailWIndow".
  std::unique_ptr<QMenu> menu(bar.buildMenu("id_popup"));
  const QList<QAction*> acts = menu->actions();
  ASSERT_EQ(acts.size(), 4);
  EXPECT_TRUE(acts.at(1)->isSeparator());
  ASSERT_NE(acts.at(2)->menu(), nullptr);
  EXPECT_EQ(acts.at(2)->menu()->actions().size(), 2);
  QStringList seen;
  QObject::connect(&bar, &Toolbar::toolClick, [&](ToolbarTool* t) { seen << t->key() + "=" + QString::number(t->state()); });
  acts.at(3)->trigger();                              // the state button from the menu
  acts.at(2)->menu()->actions().at(0)->trigger();     // "ID_expand" from the sub-menu
  // The state tool's menu entry toggles it to 1 and notifies as its band button does. The
  // sub-menu's plain button reports 0.
  EXPECT_EQ(seen, (QStringList{"ID_DetailWIndow=1", "ID_expand=0"}));
  EXPECT_EQ(bar.item("ID_DetailWindow").state(), 1);
  // A key that names a tool which is not a menu tool fails with the same 35601 as a missing key.
  EXPECT_EQ(errorNumber([&] { bar.buildMenu("ID_expand"); }), 35601);

  // The menu tool on a band drops down the same entries, built afresh at each opening.
  QMenu* dropDown = bar.item("ID_Print").action()->menu();
  ASSERT_NE(dropDown, nullptr);
  // Opening twice checks that each aboutToShow rebuilds the entries instead of appending, so the
  // count stays 2. The entry is the tool's own QAction, the same one the band uses.
  for (int i = 0; i < 2; ++i) {
    emit dropDown->aboutToShow();
    EXPECT_EQ(dropDown->actions().size(), 2);
    EXPECT_EQ(dropDown->actions().at(1), bar.item("ID_collapse").action());
  }
}

TEST_F(ToolbarFixture, PointerOnAToolIsReported) {
  QStringList seen;
  QObject::connect(&bar, &Toolbar::mouseEnter, [&](ToolbarTool* t) { seen << t->key(); });
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QApplication::sendEvent(buttonOf("ID_expand"), &enter);
  QApplication::sendEvent(widgetOf<QComboBox>("ID_ListParams"), &enter);
  std::unique_ptr<QMenu> menu(bar.buildMenu("ID_PopUp"));
  menu->actions().at(0)->hover();  // highlighted in a menu
  // The same notification names the tool for an enter event on a button, an enter event on a
  // widget tool, and a hover in a menu.
  EXPECT_EQ(seen, (QStringList{"ID_expand", "ID_ListParams", "ID_collapse"}));
}

TEST_F(ToolbarFixture, WidthColourAndVisibility) {
  ToolbarTool& profit = bar.item("ID_Profit");
  profit.setText("-1,234.50");
  profit.setWidth(120);
  profit.setForeColor(255);  // red in OLE order
  // The label tool's value is the QLabel named "field". The loop keeps the last match, and the
  // fixture has one label tool.
  QLabel* field = nullptr;
  for (QLabel* l : bar.findChildren<QLabel*>())
    if (l->objectName() == "field") field = l;
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text(), "-1,234.50");
  EXPECT_EQ(field->width(), 120);
  EXPECT_EQ(field->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  profit.setForeColor(-2147483640);  // system window text (&H80000008 as a signed number)
  // A system colour reads back unsigned, as set, and is drawn with the toolbar palette's window
  // text.
  EXPECT_EQ(profit.foreColor(), 0x80000008);
  EXPECT_EQ(field->palette().color(QPalette::WindowText), bar.palette().color(QPalette::WindowText));

  bar.item("ID_expand").setVisible(false);
  EXPECT_FALSE(bar.item("ID_expand").action()->isVisible());
  // A hidden tool's action is invisible and its height is 0.
  EXPECT_EQ(bar.item("ID_expand").height(), 0);
  EXPECT_GT(bar.item("ID_collapse").height(), 0);
  // Positions skip the separator but still count the hidden tool: expand is 0, collapse is 1,
  // "ID_DetailWIndow" is 2.
  EXPECT_EQ(bar.band("GridBand")->toolAt(2)->key(), "ID_DetailWIndow");
}

TEST_F(ToolbarFixture, BandsWrapAndReportTheDockedHeightChange) {
  QList<int> codes;
  QObject::connect(&bar, &Toolbar::layoutChange, [&](int code, QObject* who, QObject*) {
    codes << code;
    EXPECT_EQ(who, &bar);
  });
  const int oneRow = bar.dockedHeight();
  // The sender is the toolbar. Wrapping at 200 pixels and unwrapping at 900 change the height
  // twice, so at least two reports arrive, each carrying code 10.
  EXPECT_GT(oneRow, 0);
  bar.resize(200, 40);  // too narrow: the bands take more rows
  EXPECT_GT(bar.dockedHeight(), oneRow);
  bar.resize(900, 40);
  EXPECT_EQ(bar.dockedHeight(), oneRow);
  ASSERT_GE(codes.size(), 2);
  for (int c : codes) EXPECT_EQ(c, 10);
  bar.band("FilterBand")->setVisible(false);
  bar.band("GridBand")->setVisible(false);
  bar.band("Profit_Loss")->setVisible(false);
  // With every band hidden, no row is left and the docked height falls to 0.
  EXPECT_EQ(bar.dockedHeight(), 0);
}

TEST_F(ToolbarFixture, CustomizeRequestCanBeCancelled) {
  int asked = 0;
  QObject::connect(&bar, &Toolbar::queryCustomize, [&](ToolbarCancel* c) {
    ++asked;
    // Setting the cancel object to true refuses the customize request raised by the context-menu
    // event.
    c->setValue(true);
  });
  QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(890, 5), bar.mapToGlobal(QPoint(890, 5)));
  QApplication::sendEvent(&bar, &e);  // returns at once: the menu was refused
  EXPECT_EQ(asked, 1);
}

// The picture shows the tools' texts, the combo's and the label's texts, a state tool
// pressed and a disabled tool greyed.
TEST_F(ToolbarFixture, PictureShowsTextsStatesAndADisabledTool) {
  // Prepares what the picture must show: a pressed state tool, combo and label texts, and a
  // disabled tool.
  bar.item("ID_DetailWIndow").setState(1);
  bar.item("ID_ListParams").addItem("Query");
  bar.item("ID_ListParams").setText("Query");
  bar.item("ID_Profit").setText("12,500.00");
  bar.item("ID_collapse").setEnabled(false);
  QApplication::processEvents();
  const QImage picture = bar.grab().toImage();
  picture.save(kvtest::screenshotPath("toolbar"));
  for (const char* text : {"Expand All", "List Deals", "By Date", "Query", "Profit/Loss", "12,500.00"})
    EXPECT_TRUE(kvtest::drawnText(bar, picture, QString::fromLatin1(text)));
  // Pressed: the state tool's button is drawn on another background than an unpressed one's.
  const auto back = [&](const char* key) { return kvtest::backgroundOf(picture, kvtest::areaOf(bar, *buttonOf(key), picture)); };
  // The pressed "ID_DetailWIndow" differs in background from the unpressed "ID_ByCurrency". The
  // two unpressed group tools match.
  EXPECT_NE(back("ID_DetailWIndow"), back("ID_ByCurrency"));
  EXPECT_EQ(back("ID_ByDate"), back("ID_ByCurrency"));
  // Greyed: the disabled tool's text has no pixel of the enabled text colour.
  const QColor text = bar.palette().color(QPalette::Active, QPalette::ButtonText);
  // Counts the pixels in a button's area that are near the active button-text colour. An enabled
  // tool has more than ten such pixels; the disabled one has none.
  const auto inText = [&](const char* key) { return kvtest::pixelsNear(picture, kvtest::areaOf(bar, *buttonOf(key), picture), text, 30); };
  EXPECT_GT(inText("ID_expand"), 10);
  EXPECT_EQ(inText("ID_collapse"), 0);
  EXPECT_GT(kvtest::inkPixels(picture, kvtest::areaOf(bar, *buttonOf("ID_collapse"), picture), 60), 10) << "drawn, lighter";
}

}  // namespace
