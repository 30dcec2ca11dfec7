// Report windows as a dealer meets them: the suite started with its plugins, windows
// opened from the interface library, the toolbar's buttons clicked, the query panel
// dragged by its title bar, the suite closed and started again.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDate>
#include <QHeaderView>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <functional>
#include <memory>
#include <vector>

#include "analysis/control/pendrel.h"
#include "analysis/control/querypanel.h"
#include "components/dispatch.h"
#include "fennick/tavish.h"
#include "mouse.h"
#include "picture.h"
#include "registry/store.h"
#include "shell/frmmain.h"
#include "shellfixture.h"
#include "wait.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

using namespace shelltest;
using kv::analysis::Pendrel;

namespace {

const char* const kTitles[] = {"Cash Flow", "Counterparty Position", "Brokers Position", "Currency Pairs",
                               "Currency Position"};

class ReportWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerMakers();
    ASSERT_TRUE(kv::com::Registry::instance().find(QStringLiteral("PendrelSQL.Pendrel")).has_value())
        << "the analysis control is not registered";
    forgetSettings();
    db = freshDatabase();
    start();
  }
  void TearDown() override {
    if (suite) kv::com::call(suite->m.mainLibrary(), QStringLiteral("UnloadAll"));
    suite.reset();
    forgetSettings();
  }
  // The windows' stored layouts, panels and filters.
  static void forgetSettings() {
    for (const char* title : kTitles) kv::reg::Store().deleteKey(QStringLiteral("Software\\Korvane, Ltd.\\") + QLatin1String(title));
  }
  void start() {
    suite = std::make_unique<RunningSuite>(db);
    ASSERT_TRUE(suite->started) << qPrintable(suite->msgs.texts.join(QStringLiteral(" | ")));
    frame = qobject_cast<kv::shell::AddMDIWindow*>(suite->m.mainForm()->hostWindow(QStringLiteral("MainBrowser")));
    ASSERT_TRUE(frame);
    frame->showNormal();
    const QRect at(40, 40, 1500, 900);
    frame->setGeometry(at);
    KV_ASSERT_WAIT(frame->geometry() == at, 5000) << "the main window does not take its place";
  }
  // The suite closed as at its end (every window unloaded) and started again.
  void restart() {
    kv::com::call(suite->m.mainLibrary(), QStringLiteral("UnloadAll"));
    suite.reset();
    start();
  }
  kv::shell::AddMDIChildWindow* child(const char* key) const {
    return qobject_cast<kv::shell::AddMDIChildWindow*>(suite->m.mainForm()->hostWindow(QString::fromLatin1(key)));
  }
  // Opens a window from the interface library at the given size of its frame (wide
  // enough by default for the toolbar's tools to sit on it, none in its overflow menu).
  Pendrel* open(const char* key, QSize size = QSize(1480, 700)) {
    if (!kv::com::call(suite->m.mainLibrary(), QStringLiteral("OpenWindow"), {kv::Value(QString::fromLatin1(key))}).toBool())
      return nullptr;
    kv::shell::AddMDIChildWindow* w = child(key);
    if (!w || !w->subWindow()) return nullptr;
    QMdiSubWindow* sub = w->subWindow();
    // The window's own first sizing, queued where it shows before its frame, comes first.
    QApplication::processEvents();
    sub->showNormal();
    const QRect at(QPoint(0, 0), size);
    sub->setGeometry(at);
    sub->raise();
    if (!QTest::qWaitFor([&] { return sub->geometry() == at; }, 5000)) {
      ADD_FAILURE() << key << " does not take its size";
      return nullptr;
    }
    QApplication::processEvents();
    return qobject_cast<Pendrel*>(reportControl(w));
  }
  // The button the toolbar shows for a tool, none when the tool is not shown.
  QToolButton* button(Pendrel* control, const char* key) const {
    kv::widgets::ToolbarTool* tool = control->mainMenu()->tool(QString::fromLatin1(key));
    if (!tool || !tool->visible()) return nullptr;
    for (QToolButton* b : control->findChildren<QToolButton*>())
      if (b->defaultAction() == tool->action() && b->isVisibleTo(frame)) return b;
    return nullptr;
  }
  void click(Pendrel* control, const char* key) {
    QToolButton* b = button(control, key);
    ASSERT_TRUE(b) << key << " is not on the toolbar";
    QTest::mouseClick(b, Qt::LeftButton);
  }
  // "Refresh", then the rows on screen.
  void refresh(Pendrel* control) {
    click(control, "ID_refresh");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return control->BoundView() && !control->BoundView()->IsRunning() && !control->mainTable()->rowsPending(); },
        30000));
  }
  // The report date of a position set to the last working day (the demo database has
  // no deals at weekends), as the user picks it, then "Refresh".
  void refreshOnAWorkingDay(Pendrel* control) {
    int back = 0;
    while (QDate::currentDate().addDays(back).dayOfWeek() > 5) --back;
    auto* date = qobject_cast<kv::fennick::Tavish*>(control->FilterControls()[kv::analysis::slotStartDate].Common);
    ASSERT_TRUE(date);
    if (date->relative()) date->userSetOffset(back);
    else date->userPickDate(QDate::currentDate().addDays(back));
    refresh(control);
  }
  // The first deal row under an expanded group.
  static int firstDataRow(kv::widgets::ReportGrid* grid) {
    grid->expandAll();
    for (int row = 1; row <= grid->rowCount(); ++row)
      if (!grid->isGroupItem(row)) return row;
    return 0;
  }
  static QSet<QWidget*> shownWindows() {
    QSet<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) out.insert(w);
    return out;
  }
  // The query panel dragged by its title bar and dropped at `to` (control pixels).
  static void dragPanelTo(Pendrel* control, QPoint to) {
    QWidget* title = control->queryPanel()->titlePanel();
    const auto send = [&](QEvent::Type type, QPoint controlPos, Qt::MouseButton button, Qt::MouseButtons buttons) {
      const QPoint local = title->mapFrom(control, controlPos);
      QMouseEvent e(type, QPointF(local), QPointF(title->mapToGlobal(local)), button, buttons, Qt::NoModifier);
      QApplication::sendEvent(title, &e);
    };
    const QPoint from = title->mapTo(control, QPoint(40, 5));
    send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
  }
  // Every filter the window shows, scrolled into view in turn, lies whole in the
  // visible part of the panel and its caption is drawn there.
  void expectEveryFilterReachable(Pendrel* control, const QString& picture) {
    kv::analysis::QueryPanel* panel = control->queryPanel();
    QScrollArea* area = panel->slotArea();
    QStringList reached;
    for (const kv::analysis::FilterControl& slot : control->FilterControls()) {
      if (!slot.Common || !slot.lbCaption || slot.Common->isHidden()) continue;
      area->ensureWidgetVisible(slot.Common, 0, 0);
      area->ensureWidgetVisible(slot.lbCaption, 0, 0);
      QApplication::processEvents();
      const QImage shot = frame->grab().toImage();
      const QRect shown(area->viewport()->mapTo(frame, QPoint()), area->viewport()->size());
      const QString caption = slot.lbCaption->text();
      for (QWidget* w : {static_cast<QWidget*>(slot.lbCaption), slot.Common.data()})
        EXPECT_TRUE(shown.contains(QRect(w->mapTo(frame, QPoint()), w->size()))) << caption.toStdString();
      EXPECT_GT(kvtest::inkPixels(shot, kvtest::areaOf(*frame, *slot.lbCaption, shot)), 10) << caption.toStdString();
      reached << caption;
    }
    EXPECT_TRUE(frame->grab().save(kvtest::screenshotPath(picture)));
    for (const char* caption : {"Attributes", "Start Trade", "End Trade"})
      EXPECT_TRUE(reached.contains(QLatin1String(caption))) << caption;
  }

  // The part of a control that shows: inside the frame's client area and the screen.
  QRect reachOf(Pendrel* control) const {
    QMdiArea* mdi = frame->mdiArea();
    const QRect available = control->screen()->availableGeometry();
    return control->rect() & QRect(control->mapFrom(mdi->viewport(), QPoint()), mdi->viewport()->size()) &
           QRect(control->mapFromGlobal(available.topLeft()), available.size());
  }
  // The query panel shows whole, title bar and close button included, in what shows
  // of its control.
  bool panelWithinReach(Pendrel* control) const {
    kv::analysis::QueryPanel* panel = control->queryPanel();
    return panel->isVisible() && reachOf(control).contains(panel->geometry());
  }

  QString db;
  std::unique_ptr<RunningSuite> suite;
  kv::shell::AddMDIWindow* frame = nullptr;
};

// Counterparty Position: "Details" on a currency row of a counterparty opens the deals
// window with that row's deals; the next "List Deals" click closes it.
TEST_F(ReportWindowsTest, DetailsOpensTheDealsOfTheCounterpartysRow) {
  Pendrel* control = open("Netting");
  ASSERT_TRUE(control);
  refresh(control);
  kv::widgets::ReportGrid* grid = control->mainTable();
  const int row = firstDataRow(grid);
  ASSERT_GT(row, 0) << "no counterparty rows";
  grid->setRow(row);
  const QSet<QWidget*> before = shownWindows();
  click(control, "ID_ShowTicket");
  ASSERT_TRUE(control->formDetails()) << "Details opened no deals window";
  QWidget* deals = control->formDetails();
  EXPECT_TRUE(deals->isVisible());
  EXPECT_FALSE(before.contains(deals));
  EXPECT_TRUE(control->mainMenu()->item(QStringLiteral("ID_DetailWIndow")).checked());
  EXPECT_TRUE(deals->windowTitle().startsWith(QStringLiteral("Counterparty Position - "))) << qPrintable(deals->windowTitle());
  auto* dealRows = deals->findChild<kv::widgets::ReportGrid*>(QStringLiteral("MainTable"));
  ASSERT_TRUE(dealRows);
  EXPECT_TRUE(QTest::qWaitFor([&] { return dealRows->itemCount() > 0 && !dealRows->rowsPending(); }, 5000))
      << "the deals window is empty";
  EXPECT_TRUE(deals->grab().save(kvtest::screenshotPath(QStringLiteral("counterparty_details"))));

  click(control, "ID_DetailWIndow");
  EXPECT_EQ(control->formDetails(), nullptr);
  EXPECT_FALSE(control->mainMenu()->item(QStringLiteral("ID_DetailWIndow")).checked());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !shownWindows().contains(deals); }, 2000));
}

// Currency Pairs and Currency Position list no deals of their own: neither "List Deals"
// nor "Details" is offered, and Space or a double click on a row opens no window.
TEST_F(ReportWindowsTest, PositionsWithoutADealListOpenNoDealsWindow) {
  for (const char* key : {"OpenPosition", "CurrencyPosition"}) {
    SCOPED_TRACE(key);
    Pendrel* control = open(key);
    ASSERT_TRUE(control);
    refreshOnAWorkingDay(control);
    EXPECT_EQ(button(control, "ID_DetailWIndow"), nullptr);
    EXPECT_EQ(button(control, "ID_ShowTicket"), nullptr);
    EXPECT_FALSE(control->mainMenu()->item(QStringLiteral("ID_DetailWIndow")).visible()) << "in the overflow menu";
    kv::widgets::ReportGrid* grid = control->mainTable();
    const int row = firstDataRow(grid);
    ASSERT_GT(row, 0);
    grid->setRow(row);
    const QSet<QWidget*> before = shownWindows();
    QTest::keyClick(grid->viewWidget(), Qt::Key_Space);
    auto* view = qobject_cast<QAbstractItemView*>(grid->viewWidget());
    ASSERT_TRUE(view);
    const QPoint at = view->viewport()->rect().center();
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    // A deals window opens while the key or the click is handled (as "Details" does);
    // what they queued runs here.
    QApplication::processEvents();
    EXPECT_EQ(control->formDetails(), nullptr);
    EXPECT_EQ(shownWindows(), before);
    kv::com::call(suite->m.mainLibrary(), QStringLiteral("CloseWindow"), {kv::Value(QString::fromLatin1(key))});
  }
}

// Cash Flow with its query panel dragged to the left side of a low window: every filter
// can be scrolled into view, also after the suite was closed and started again.
TEST_F(ReportWindowsTest, FiltersOfAPanelDockedAtTheSideStayReachable) {
  Pendrel* control = open("CashFlow", QSize(1100, 460));
  ASSERT_TRUE(control);
  kv::analysis::QueryPanel* panel = control->queryPanel();
  ASSERT_TRUE(panel->isVisible());
  QWidget* grid = control->mainTable();
  dragPanelTo(control, QPoint(8, grid->mapTo(control, grid->rect().center()).y()));
  ASSERT_EQ(panel->dockSide(), kv::analysis::drLeft);
  EXPECT_TRUE(panel->slotArea()->verticalScrollBar()->isVisible()) << "the filters fit: the window is too high";
  expectEveryFilterReachable(control, QStringLiteral("cashflow_panel_left"));
  // The wheel over the panel's surface scrolls it.
  QScrollBar* bar = panel->slotArea()->verticalScrollBar();
  bar->setValue(0);
  // (A wheel that the page leaves to the scroll area; a sent event is not passed on.)
  QWidget* surface = panel->slotArea()->viewport();
  QWheelEvent wheel(QPointF(2, 2), QPointF(surface->mapToGlobal(QPoint(2, 2))), QPoint(), QPoint(0, -120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(surface, &wheel);
  EXPECT_GT(bar->value(), 0);

  restart();
  control = open("CashFlow", QSize(1100, 460));
  ASSERT_TRUE(control);
  EXPECT_EQ(control->queryPanel()->dockSide(), kv::analysis::drLeft);
  expectEveryFilterReachable(control, QStringLiteral("cashflow_panel_left_restarted"));
}

// Currency Pairs in the active frame, its query panel as it opens: the wheel as a
// mouse gives it over the report date and the Relative list changes neither, and
// neither takes the focus from the grid. Floated low and the window then made
// smaller, the panel lies within the part of the window on the screen, also when
// "Hide/Show Filter" shows it again.
TEST_F(ReportWindowsTest, TheWheelLeavesTheFiltersAndAFloatingPanelStaysInTheWindow) {
  Pendrel* control = open("OpenPosition", QSize(720, 640));
  ASSERT_TRUE(control);
  frame->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(frame));
  auto* date = qobject_cast<kv::fennick::Tavish*>(control->FilterControls()[kv::analysis::slotStartDate].Common);
  auto* relative = qobject_cast<QComboBox*>(control->FilterControls()[kv::analysis::slotRelative].Common);
  ASSERT_TRUE(date && relative);
  ASSERT_TRUE(date->relative());
  control->mainTable()->setFocus();
  KV_ASSERT_WAIT(QApplication::focusWidget() && control->mainTable()->isAncestorOf(QApplication::focusWidget()), 5000);
  QWidget* focus = QApplication::focusWidget();
  const int offset = date->retLong().toInt32();
  QWidget* editor = date->offsetEditor();
  kvtest::wheelNotches(editor, editor->rect().center(), -5);
  kvtest::wheelNotches(relative, relative->rect().center(), -5);
  EXPECT_EQ(date->retLong().toInt32(), offset);
  EXPECT_EQ(relative->currentText().toStdString(), "True");
  EXPECT_TRUE(date->relative());
  EXPECT_EQ(QApplication::focusWidget(), focus);

  kv::analysis::QueryPanel* panel = control->queryPanel();
  QWidget* grid = control->mainTable();
  dragPanelTo(control, grid->mapTo(control, QPoint(40, grid->height() - 80)));
  ASSERT_EQ(panel->dockSide(), kv::analysis::drNone);
  EXPECT_TRUE(panelWithinReach(control));
  child("OpenPosition")->subWindow()->resize(720, 360);
  KV_ASSERT_WAIT(control->height() < 360, 5000) << "the control keeps its height";
  EXPECT_TRUE(panelWithinReach(control));
  click(control, "ID_Filter");
  ASSERT_FALSE(panel->isVisible());
  click(control, "ID_Filter");
  ASSERT_TRUE(panel->isVisible());
  EXPECT_TRUE(panelWithinReach(control));
  EXPECT_TRUE(frame->grab().save(kvtest::screenshotPath(QStringLiteral("currencypairs_panel_floating_small"))));
}

// Currency Pairs in a window that is not maximised, its query panel floated low: what
// shows of the window changes while the window keeps its size. The panel stays whole
// in what shows, its filters in sight, also after "Hide/Show Filter", and goes back
// to its place when there is room again.
TEST_F(ReportWindowsTest, AFloatingPanelFollowsWhatShowsOfItsWindow) {
  // The main window whole on the screen: what hides the panel is the main window.
  const QRect screen = frame->screen()->availableGeometry();
  frame->setGeometry(screen);
  KV_ASSERT_WAIT(frame->geometry() == screen, 5000);
  Pendrel* control = open("OpenPosition", QSize(720, screen.height() - 80));
  ASSERT_TRUE(control);
  QMdiSubWindow* window = child("OpenPosition")->subWindow();
  kv::analysis::QueryPanel* panel = control->queryPanel();
  QWidget* grid = control->mainTable();
  dragPanelTo(control, grid->mapTo(control, QPoint(40, grid->height() - 220)));
  ASSERT_EQ(panel->dockSide(), kv::analysis::drNone);
  ASSERT_TRUE(panelWithinReach(control));
  ASSERT_FALSE(panel->slotArea()->verticalScrollBar()->isVisible()) << "the panel is cut short at its place";
  const QRect home = panel->geometry();
  QLabel* firstCaption = control->FilterControls()[kv::analysis::slotStartDate].lbCaption;
  ASSERT_TRUE(firstCaption && firstCaption->isVisibleTo(panel));
  const QRect normal = window->geometry();
  QWidget* area = frame->mdiArea()->viewport();
  const auto atHome = [&] { return panel->isVisible() && panel->geometry() == home; };
  const auto within = [&] { return panelWithinReach(control) && panel->geometry() != home; };
  const auto where = [&] {
    const auto text = [](QRect r) { return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); };
    return (QStringLiteral("panel ") + text(panel->geometry()) + QStringLiteral(", its place ") + text(home) +
            QStringLiteral(", what shows ") + text(reachOf(control)))
        .toStdString();
  };

  // Heights and places that show the control up to 10 pixels above the panel's place
  // (main window made smaller, report window moved down), or up to 20 pixels short of
  // its right edge (report window moved right).
  const QPoint inWindow = control->mapTo(window, QPoint());
  const int low = frame->height() - area->height() + control->mapTo(area, QPoint()).y() + home.top() - 10;
  const int down = area->height() - inWindow.y() - (home.top() - 10);
  const int right = area->width() - inWindow.x() - (home.right() + 1 - 20);
  struct Step {
    const char* name;
    std::function<void()> change;
    std::function<bool()> settled;  // the new size or place, as the window takes it
    bool home;                      // the panel back at its place, else within reach away from it
  };
  const Step smaller{"main window made smaller", [&] { frame->resize(screen.width(), low); },
                     [&] { return frame->height() == low; }, false};
  const Step larger{"main window made large again", [&] { frame->resize(screen.size()); },
                    [&] { return frame->size() == screen.size(); }, true};
  const Step movedDown{"report window moved past the main window's bottom", [&] { window->move(0, down); },
                       [&] { return window->y() == down; }, false};
  const Step movedRight{"report window moved past the right edge", [&] { window->move(right, 0); },
                        [&] { return window->x() == right; }, false};
  const Step movedBack{"report window moved back", [&] { window->move(0, 0); },
                       [&] { return window->pos() == QPoint(0, 0); }, true};
  const Step maximised{"report window maximised", [&] { window->showMaximized(); },
                       [&] { return window->isMaximized() && window->size() == area->size(); }, true};
  const Step restored{"report window restored", [&] { window->showNormal(); },
                      [&] { return !window->isMaximized() && window->x() == right; }, false};
  // The filters hidden and shown again where the panel is out of its place.
  const Step showAgain{"filters hidden and shown again",
                       [&] {
                         click(control, "ID_Filter");
                         click(control, "ID_Filter");
                       },
                       [&] { return panel->isVisible(); }, false};
  const std::vector<Step> cases[] = {
      {smaller, showAgain, larger},
      {movedDown, showAgain, movedBack},
      {movedRight, showAgain, movedBack},
      {movedRight, maximised, restored, movedBack},
  };
  int number = 0;
  for (const std::vector<Step>& steps : cases) {
    SCOPED_TRACE(steps.front().name);
    ++number;
    // Each case starts from the panel at its place.
    frame->setGeometry(screen);
    window->showNormal();
    window->setGeometry(normal);
    KV_ASSERT_WAIT(frame->geometry() == screen && window->geometry() == normal, 5000);
    click(control, "ID_Filter");
    click(control, "ID_Filter");
    KV_ASSERT_WAIT(atHome(), 5000) << where();
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      step.change();
      KV_ASSERT_WAIT(step.settled(), 5000) << "the window did not take its new geometry";
      if (step.home) EXPECT_TRUE(QTest::qWaitFor(atHome, 5000)) << "the panel is not back at its place: " << where();
      else EXPECT_TRUE(QTest::qWaitFor(within, 5000)) << "the panel is out of reach: " << where();
      // The first row of filters shows in the picture of the frame.
      const QImage shot = frame->grab().toImage();
      EXPECT_GT(kvtest::inkPixels(shot, kvtest::areaOf(*frame, *firstCaption, shot)), 10);
      const QString name = QStringLiteral("currencypairs_panel_%1_%2").arg(number).arg(QLatin1String(step.name));
      EXPECT_TRUE(shot.save(kvtest::screenshotPath(QString(name).replace(QLatin1Char(' '), QLatin1Char('_')))));
    }
  }
}

// Before the first refresh the grids of Cash Flow and Brokers Position show every
// column caption whole.
TEST_F(ReportWindowsTest, CaptionsAreWholeBeforeTheFirstRefresh) {
  for (const char* key : {"CashFlow", "BrokersPosition"}) {
    SCOPED_TRACE(key);
    Pendrel* control = open(key);
    ASSERT_TRUE(control);
    auto* header = control->mainTable()->findChild<QHeaderView*>();
    ASSERT_TRUE(header);
    EXPECT_EQ(control->mainTable()->itemCount(), 0);
    int shown = 0;
    for (int section = 0; section < header->count(); ++section) {
      if (header->isSectionHidden(section)) continue;
      ++shown;
      const QString caption = header->model()->headerData(section, Qt::Horizontal).toString();
      EXPECT_GE(header->sectionSize(section), header->sectionSizeHint(section)) << caption.toStdString();
    }
    EXPECT_GT(shown, 3);
    EXPECT_TRUE(frame->grab().save(kvtest::screenshotPath(QStringLiteral("captions_before_refresh_") + QLatin1String(key))));
    kv::com::call(suite->m.mainLibrary(), QStringLiteral("CloseWindow"), {kv::Value(QString::fromLatin1(key))});
  }
}

// Counterparty Position starts per currency at every binding of the window: the
// "Currency Pair" mode chosen before a restart is not kept, and the tool, the columns
// and the filters all show the per-currency mode.
TEST_F(ReportWindowsTest, CounterpartyPositionStartsPerCurrencyAfterARestart) {
  Pendrel* control = open("Netting");
  ASSERT_TRUE(control);
  auto& grid = *control->mainTable();
  const auto volume2Shown = [&] { return grid.columns().item(QStringLiteral("Volume2")).visible(); };
  EXPECT_FALSE(volume2Shown());
  click(control, "ID_CurrencyPair");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !control->BoundView()->IsRunning(); }, 30000));
  EXPECT_TRUE(control->mainMenu()->item(QStringLiteral("ID_CurrencyPair")).checked());
  EXPECT_TRUE(volume2Shown());

  restart();
  control = open("Netting");
  ASSERT_TRUE(control);
  EXPECT_FALSE(control->mainMenu()->item(QStringLiteral("ID_CurrencyPair")).checked());
  EXPECT_FALSE(control->mainTable()->columns().item(QStringLiteral("Volume2")).visible());
  const auto& filters = control->FilterControls();
  EXPECT_FALSE(filters[kv::analysis::slotPair].Common->isEnabled());
  EXPECT_TRUE(filters[kv::analysis::slotCurrency].Common->isEnabled());
}

// Currency Pairs: switching between deals and summaries shows the groups collapsed,
// unless "Expand After Refresh" is checked, which opens them after every rebuild.
TEST_F(ReportWindowsTest, DisplaySwitchShowsGroupsAsExpandAfterRefreshSays) {
  Pendrel* control = open("OpenPosition");
  ASSERT_TRUE(control);
  refresh(control);
  kv::widgets::ReportGrid* grid = control->mainTable();
  const auto groupsOpen = [&] {
    int open = 0, closed = 0;
    for (int row = 1; row <= grid->rowCount(); ++row)
      if (grid->isGroupItem(row)) ++(grid->isExpanded(row) ? open : closed);
    return std::make_pair(open, closed);
  };
  click(control, "ID_expand");
  ASSERT_EQ(groupsOpen().second, 0);
  ASSERT_GT(groupsOpen().first, 0);
  click(control, "ID_ShowSummary");  // deals only
  EXPECT_EQ(groupsOpen().first, 0);
  EXPECT_GT(groupsOpen().second, 0);

  click(control, "ID_ExpandAfterRefresh");
  click(control, "ID_ShowSummary");  // deals and summaries
  EXPECT_GT(groupsOpen().first, 0);
  EXPECT_EQ(groupsOpen().second, 0);
  EXPECT_TRUE(frame->grab().save(kvtest::screenshotPath(QStringLiteral("currency_pairs_switched_expanded"))));
}

}  // namespace
