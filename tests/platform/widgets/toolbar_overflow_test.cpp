// A band wider than its toolbar: the tools that do not fit are offered by the band's
// overflow button, with the same texts and states and the same notifications.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

#include <memory>
#include <string>

#include "support/testenv.h"
#include "support/wait.h"
#include "widgets/toolbar.h"

using namespace kv::widgets;

namespace {

// One band holding every kind of tool, logging every notification.
struct Strip {
  explicit Strip(int width) {
    bar.addTool("ID_expand", tkButton, "Expand All");
    bar.addTool("ID_collapse", tkButton, "Collapse All");
    bar.addTool("ID_DetailWIndow", tkStateButton, "List Deals");
    bar.addTool("ID_ByCurrency", tkStateButton, "By Currency")->setGroup("Group");
    bar.addTool("ID_ByDate", tkStateButton, "By Date")->setGroup("Group");
    bar.addTool("ID_Print", tkMenu, "Print")->setMenuTools({"ID_expand", "ID_collapse"});
    bar.addTool("ID_Refresh", tkButton, "Refresh")->setEnabled(false);
    ToolbarTool* combo = bar.addTool("ID_ListParams", tkCombo, "Stored Filters");
    combo->addItem("Query");
    combo->addItem("Monday");
    bar.addTool("ID_Note", tkEdit, "Note");
    bar.addTool("ID_Profit", tkLabel, "Profit/Loss")->setText("12,500.00");
    bar.addBand("GridBand", {"ID_expand", "ID_collapse", "", "ID_DetailWIndow", "ID_ByCurrency", "ID_ByDate", "",
                             "ID_Print", "ID_Refresh", "ID_ListParams", "ID_Note", "ID_Profit"});
    QObject::connect(&bar, &Toolbar::toolClick,
                     [this](ToolbarTool* t) { log << "click " + t->key() + "=" + QString::number(t->state()); });
    QObject::connect(&bar, &Toolbar::comboCloseUp, [this](ToolbarTool* t) { log << "combo " + t->key() + "=" + t->text(); });
    QObject::connect(&bar, &Toolbar::change, [this](ToolbarTool* t) { log << "change " + t->key() + "=" + t->text(); });
    bar.resize(width, 40);
    bar.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&bar));
    QApplication::processEvents();
  }

  QToolBar* band() const { return bar.band("GridBand")->widget(); }
  QToolButton* moreButton() const {
    return band()->findChild<QToolButton*>("qt_toolbar_ext_button", Qt::FindDirectChildrenOnly);
  }
  // The overflow menu as the user opens it; empty when every tool fits.
  QList<QAction*> overflow() const {
    QToolButton* more = moreButton();
    if (!more || more->isHidden() || !more->menu()) return {};
    emit more->menu()->aboutToShow();
    return more->menu()->actions();
  }
  static ToolbarTool* toolOf(QObject* o) { return qobject_cast<ToolbarTool*>(o->property("kvToolbarTool").value<QObject*>()); }
  static ToolbarTool* toolOf(QAction* a) {
    auto* wa = qobject_cast<QWidgetAction*>(a);
    return toolOf(wa && wa->defaultWidget() ? static_cast<QObject*>(wa->defaultWidget()) : a);
  }
  // The menu's entries as tool keys, "|" for a separator.
  static std::string keysOf(const QList<QAction*>& entries) {
    QStringList keys;
    for (QAction* a : entries) keys << (a->isSeparator() ? QString("|") : toolOf(a) ? toolOf(a)->key() : a->text());
    return keys.join(' ').toStdString();
  }
  QAction* menuEntry(const QString& key) const {
    for (QAction* a : overflow())
      if (ToolbarTool* t = toolOf(a); t && t->key() == key) return a;
    return nullptr;
  }
  // The tool's widget on the band when shown there, else its entry in the overflow menu.
  QWidget* bandWidget(const QString& key) const {
    ToolbarTool* t = bar.tool(key);
    QWidget* w = nullptr;
    if (t->action()) {
      w = band()->widgetForAction(t->action());
    } else {
      for (QWidget* c : band()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (toolOf(c) == t) w = c;
    }
    return w && !w->isHidden() ? w : nullptr;
  }
  template <class W>
  W* field(const QString& key) const {
    if (QWidget* w = bandWidget(key)) return qobject_cast<W*>(w);
    auto* wa = qobject_cast<QWidgetAction*>(menuEntry(key));
    return wa ? qobject_cast<W*>(wa->defaultWidget()) : nullptr;
  }
  // A click the way the user reaches the tool: its band button or its menu entry.
  void click(const QString& key) {
    if (auto* b = qobject_cast<QToolButton*>(bandWidget(key))) {
      b->click();
    } else {
      QAction* a = menuEntry(key);
      ASSERT_NE(a, nullptr) << key.toStdString();
      if (a->isEnabled()) a->trigger();  // a disabled menu entry cannot be chosen
    }
  }

  Toolbar bar;
  QStringList log;
};

TEST(ToolbarOverflow, EveryToolOfANarrowBandIsReachableWithItsTextsAndStates) {
  Strip narrow(220);
  narrow.bar.item("ID_ByDate").setState(1);
  QToolBar* band = narrow.band();
  EXPECT_LE(band->geometry().right(), narrow.bar.width() - 1) << "the band runs past the toolbar";
  ASSERT_NE(narrow.moreButton(), nullptr);
  EXPECT_FALSE(narrow.moreButton()->isHidden());
  EXPECT_LE(narrow.moreButton()->mapTo(&narrow.bar, QPoint(narrow.moreButton()->width(), 0)).x(), narrow.bar.width());

  const std::string menu = Strip::keysOf(narrow.overflow());
  // The band's end, with its separator, widget tools included.
  EXPECT_EQ(menu, "ID_DetailWIndow ID_ByCurrency ID_ByDate | ID_Print ID_Refresh ID_ListParams ID_Note ID_Profit");
  for (ToolbarTool* t : narrow.bar.tools()) {
    const bool onBand = narrow.bandWidget(t->key()) != nullptr;
    QAction* entry = narrow.menuEntry(t->key());
    EXPECT_NE(onBand, entry != nullptr) << t->key().toStdString() << ": on the band " << onBand;
    if (!entry || !t->action()) continue;
    EXPECT_EQ(entry->text(), t->caption()) << t->key().toStdString();
    EXPECT_EQ(entry->isEnabled(), t->enabled()) << t->key().toStdString();
    EXPECT_EQ(entry->isCheckable(), t->kind() == tkStateButton) << t->key().toStdString();
    EXPECT_EQ(entry->isChecked(), t->state() != 0) << t->key().toStdString();
  }
  ASSERT_NE(narrow.menuEntry("ID_Print")->menu(), nullptr);  // the menu tool drops down its entries
  auto* profit = narrow.field<QWidget>("ID_Profit");
  ASSERT_NE(profit, nullptr);
  EXPECT_EQ(profit->findChild<QLabel*>("caption")->text(), "Profit/Loss");
  EXPECT_EQ(profit->findChild<QLabel*>("field")->text(), "12,500.00");

  // Code keeps the menu's copies current, also while the menu is open and the band
  // lays out again; reopening neither piles up entries nor makes new copies.
  QMenu* open = narrow.moreButton()->menu();
  open->popup(narrow.bar.mapToGlobal(QPoint(0, narrow.bar.height())));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(open));
  narrow.bar.item("ID_Profit").setText("-1,003.00");
  narrow.bar.item("ID_DetailWIndow").setCaption("List All Deals");
  QApplication::processEvents();  // the band laid out again
  EXPECT_EQ(profit->findChild<QLabel*>("field")->text(), "-1,003.00");
  EXPECT_EQ(Strip::keysOf(open->actions()), menu);
  EXPECT_EQ(narrow.menuEntry("ID_DetailWIndow")->text(), "List All Deals");
  EXPECT_EQ(Strip::keysOf(narrow.overflow()), menu);
  EXPECT_EQ(narrow.field<QWidget>("ID_Profit"), profit);
  EXPECT_TRUE(open->grab().save(kvtest::screenshotPath("toolbar_overflow_menu")));
  open->hide();
  QApplication::processEvents();
  EXPECT_TRUE(narrow.bar.grab().save(kvtest::screenshotPath("toolbar_narrow")));
}

TEST(ToolbarOverflow, ToolsInTheOverflowMenuNotifyExactlyAsOnTheBand) {
  Strip wide(1600);
  ASSERT_LE(wide.bar.sizeHint().width(), 1600);
  Strip narrow(220);
  ASSERT_FALSE(narrow.overflow().isEmpty());
  EXPECT_TRUE(wide.overflow().isEmpty());

  for (Strip* s : {&wide, &narrow}) {
    s->click("ID_expand");
    s->click("ID_DetailWIndow");
    s->click("ID_ByCurrency");
    s->click("ID_ByDate");  // turns "By Currency" off unreported
    s->click("ID_Refresh");  // disabled: nothing
    s->click("ID_DetailWIndow");
    QComboBox* combo = s->field<QComboBox>("ID_ListParams");
    ASSERT_NE(combo, nullptr);
    emit combo->activated(1);  // what the user's choice sends
    QLineEdit* edit = s->field<QLineEdit>("ID_Note");
    ASSERT_NE(edit, nullptr);
    QTest::keyClicks(edit, "ab");
  }
  EXPECT_EQ(narrow.log, wide.log);
  EXPECT_EQ(wide.log, (QStringList{"click ID_expand=0", "click ID_DetailWIndow=1", "click ID_ByCurrency=1", "click ID_ByDate=1",
                                   "click ID_DetailWIndow=0", "combo ID_ListParams=Monday", "change ID_Note=a",
                                   "change ID_Note=ab"}));
  for (const char* key : {"ID_DetailWIndow", "ID_ByCurrency", "ID_ByDate"}) {
    EXPECT_EQ(narrow.bar.item(key).state(), wide.bar.item(key).state()) << key;
    if (QAction* entry = narrow.menuEntry(key)) {
      EXPECT_EQ(entry->isChecked(), narrow.bar.item(key).state() != 0) << key;
    }
  }

  // Widened again, the band shows every tool and the menu is gone.
  narrow.bar.resize(1600, 40);
  KV_ASSERT_WAIT(narrow.bar.width() == 1600, 5000);
  QApplication::processEvents();
  EXPECT_TRUE(narrow.overflow().isEmpty());
  for (ToolbarTool* t : narrow.bar.tools())
    EXPECT_NE(narrow.bandWidget(t->key()), nullptr) << t->key().toStdString();
  // The band's own combo shows what was chosen in the menu.
  EXPECT_EQ(narrow.field<QComboBox>("ID_ListParams")->currentIndex(), 1);
  EXPECT_EQ(narrow.field<QLineEdit>("ID_Note")->text(), "ab");
}

TEST(ToolbarOverflow, ANarrowBandKeepsOneRowWhileSeveralBandsStillWrap) {
  Strip strip(1600);
  const int oneRow = strip.bar.dockedHeight();
  QList<int> codes;
  QObject::connect(&strip.bar, &Toolbar::layoutChange, [&](int code, QObject*, QObject*) { codes << code; });
  strip.bar.resize(220, 40);
  EXPECT_EQ(strip.bar.dockedHeight(), oneRow);
  EXPECT_EQ(strip.bar.heightForWidth(220), oneRow);
  EXPECT_TRUE(codes.isEmpty());

  // A second band that does not fit after the first goes to a row of its own.
  strip.bar.addTool("ID_Other", tkButton, "Other");
  strip.bar.addBand("OtherBand", {"ID_Other"});
  EXPECT_GT(strip.bar.dockedHeight(), oneRow);
  EXPECT_EQ(codes, QList<int>{lcDockedHeight});
  EXPECT_EQ(strip.bar.band("OtherBand")->widget()->x(), 0);
}

}  // namespace
