// The query panel's geometry: the grid and arrangement arithmetic, the drag's
// candidate side and frames, the placement on each side and floating inside a real
// control, drops, the close button and the title bar's popup; every filter scrolled
// into view on each side and floating, in pictures of the window.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QRubberBand>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QDateEdit>
#include <QTest>
#include <QWheelEvent>
#include <QVBoxLayout>

#include <memory>

#include "analysis/control/pendrel.h"
#include "analysis/control/querypanel.h"
#include "analysis/control/utils.h"
#include "fennick/merrow.h"
#include "fennick/tavish.h"
#include "mouse.h"
#include "panelview.h"
#include "valuelists.h"
#include "wait.h"
#include "system/system.h"
#include "picture.h"
#include "testenv.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

using namespace kv::analysis;
using kvtest::PanelView;

namespace {

// --- arithmetic ------------------------------------------------------------------

// Border 2, title 17, controls 113 x 21, captions 80: a cell is 208 pixels wide.
const PanelMetrics kM{2, 17, 113, 21, 80};
constexpr double kCell = 208;

TEST(PanelGrid, ColumnsAndRowsFromTheAvailableWidth) {
  struct Case {
    const char* what;
    double available;
    int enabled;
    int columns;
    int rows;
  };
  const Case cases[] = {
      {"three cells and 10 px keep three columns", 3 * kCell + 10, 6, 3, 2},
      {"three cells and 9 px lose one", 3 * kCell + 9, 6, 2, 3},
      {"exactly three cells lose one", 3 * kCell, 6, 2, 3},
      {"less than one cell gives one column", kCell - 50, 3, 1, 3},
      {"nothing available gives one column", 0, 2, 1, 2},
      {"2.5 cells round to the even 2", 2.5 * kCell, 5, 2, 3},
      {"3.5 cells round to the even 4, then the negative remainder drops one", 3.5 * kCell, 5, 3, 2},
      {"1.5 cells round to 2, the negative remainder drops one", 1.5 * kCell, 1, 1, 1},
      {"seven slots in two columns take four rows", 2 * kCell + 40, 7, 2, 4},
      {"one slot in two columns takes one row", 2 * kCell + 40, 1, 2, 1},
      {"no slot takes no row", 5 * kCell + 40, 0, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int columns = -1, rows = -1;
    panelgrid::ComputePanelGrid(c.available, kM, c.enabled, columns, rows);
    EXPECT_EQ(columns, c.columns);
    EXPECT_EQ(rows, c.rows);
  }
}

TEST(PanelGrid, ArrangementSizes) {
  struct Case {
    const char* what;
    double got;
    double expected;
  };
  const Case cases[] = {
      {"floating width: three cells and the borders", panelgrid::floatingWidth(kM), 3 * kCell + 2 * 2 + 10},
      {"floating, no slot: one row reserved", panelgrid::floatingHeight(kM, 0), 17 + 12 + 21 + 12},
      {"floating, three slots: one row", panelgrid::floatingHeight(kM, 3), 17 + 12 + 21 + 12},
      {"floating, four slots: two rows", panelgrid::floatingHeight(kM, 4), 17 + 12 + 31 + 21 + 12},
      {"top, no row: title and borders", panelgrid::horizontalHeight(kM, 0), 17 + 2 * 2 + 10},
      {"top, two rows", panelgrid::horizontalHeight(kM, 2), 2 * 21 + 17 + 2 * 2 + 30},
      {"left: the wider of caption and control", panelgrid::verticalWidth(kM), 113 + 2 * 12},
      {"left: a caption wider than the control",
       panelgrid::verticalWidth(PanelMetrics{2, 17, 113, 21, 140}), 140 + 2 * 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(c.got, c.expected);
  }
}

TEST(PanelGrid, RoundsHalvesToEven) {
  EXPECT_EQ(panelgrid::roundHalfEven(2.5), 2);
  EXPECT_EQ(panelgrid::roundHalfEven(3.5), 4);
  EXPECT_EQ(panelgrid::roundHalfEven(30.5), 30);
  EXPECT_EQ(panelgrid::roundHalfEven(30.51), 31);
}

// --- drag state machine ------------------------------------------------------------

class DragTest : public ::testing::Test {
 protected:
  // A control of 800 x 600 pixels whose toolbar strip is 30 pixels high.
  const DockDrag::Area area{800, 600, 30};
  DockDrag drag;
  double tx = kv::sys::twipsPerPixelX(), ty = kv::sys::twipsPerPixelY();
  bool at(double px, double py) { return drag.track(px * tx, py * ty, area); }
  void startDocked() { drag.start(QRectF(0, 0, 800 * tx, 100 * ty), false, 2, QPointF(5 * tx, 5 * ty)); }
};

TEST_F(DragTest, CandidateSideFollowsTheBands) {
  struct Step {
    double x, y;
    AlignQEnum side;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"no band: the candidate stays none", {{400, 300, drNone}}},
      {"left band", {{10, 300, drLeft}}},
      {"right band", {{790, 300, drRight}}},
      {"bottom band", {{400, 590, drBottom}}},
      {"top band is measured from the strip's lower edge", {{400, 50, drTop}}},
      {"above the strip's lower edge is in the top band", {{400, 10, drTop}}},
      {"exactly 25 px from the edge is outside", {{25, 300, drNone}}},
      {"24.9 px from the edge is inside", {{24.9, 300, drLeft}}},
      {"from none the top-left corner gives top", {{10, 40, drTop}}},
      {"from left the corner keeps left while in the left band", {{10, 300, drLeft}, {10, 40, drLeft}}},
      {"from left, leaving into the top band gives top", {{10, 300, drLeft}, {100, 40, drTop}}},
      {"from left, leaving elsewhere floats", {{10, 300, drLeft}, {300, 300, drNone}}},
      {"from top straight into the bottom band passes through none",
       {{400, 40, drTop}, {400, 590, drNone}, {400, 590, drBottom}}},
      {"from bottom into the right band", {{400, 590, drBottom}, {790, 300, drRight}}},
      {"from right into the bottom band", {{790, 300, drRight}, {700, 590, drBottom}}},
      {"beyond the edge counts as in the band", {{-5, 300, drLeft}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startDocked();
    int n = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(n++);
      at(s.x, s.y);
      EXPECT_EQ(drag.side(), s.side);
    }
  }
}

TEST_F(DragTest, FramesOfEachSide) {
  startDocked();
  ASSERT_TRUE(at(400, 40));
  EXPECT_EQ(drag.frame(), QRectF(0, 0, 800 * tx, 100 * ty));
  ASSERT_TRUE(at(400, 300));  // leaves the top band: floating frame, 100 px until it floated once
  EXPECT_EQ(drag.frame(), QRectF(400 * tx, 300 * ty, 100 * tx, 100 * ty));
  ASSERT_TRUE(at(400, 590));
  EXPECT_EQ(drag.frame(), QRectF(0, 500 * ty, 800 * tx, 100 * ty));
  ASSERT_TRUE(at(790, 300));
  EXPECT_EQ(drag.frame(), QRectF(700 * tx, 0, 100 * tx, 600 * ty));
  ASSERT_TRUE(at(400, 300));
  ASSERT_TRUE(at(10, 300));
  EXPECT_EQ(drag.frame(), QRectF(0, 0, 100 * tx, 600 * ty));
  // Inside the own band nothing changes and no frame is set.
  EXPECT_FALSE(at(12, 200));
  EXPECT_EQ(drag.side(), drLeft);
}

TEST_F(DragTest, FloatingFrameKeepsTheGrabPointAndTheLastFloatingSize) {
  // A floating panel grabbed 5, 6 px into its title bar with a 2 px border.
  drag.start(QRectF(100 * tx, 100 * ty, 300 * tx, 200 * ty), true, 2, QPointF(5 * tx, 6 * ty));
  EXPECT_EQ(drag.grabOffset(), QPointF(7 * tx, 8 * ty));
  drag.floatingPanelSize = QSizeF(300 * tx, 200 * ty);
  at(10, 300);
  ASSERT_TRUE(at(300, 300));
  EXPECT_EQ(drag.side(), drNone);
  EXPECT_EQ(drag.frame(), QRectF(293 * tx, 292 * ty, 300 * tx, 200 * ty));
  // A drag from a docked panel has no grab offset.
  startDocked();
  EXPECT_EQ(drag.grabOffset(), QPointF(0, 0));
}

// --- the panel inside a control ------------------------------------------------------

// Scrolls each of `used` into view in the panel's slot area and checks, on a picture
// of the window, that its caption and control lie whole inside the visible part and
// that the caption is drawn; saves the picture of the last slot under `name`.
void picturedSlotsOf(QWidget* host, Pendrel* control, const std::set<int>& used, const char* name) {
  QueryPanel* panel = control->queryPanel();
  QScrollArea* area = panel->slotArea();
  QImage picture;
  for (int slot : used) {
    SCOPED_TRACE(slot);
    QLabel* caption = control->FilterControls()[slot].lbCaption;
    QWidget* c = control->FilterControls()[slot].Common;
    area->ensureWidgetVisible(c, 0, 0);
    area->ensureWidgetVisible(caption, 0, 0);
    QApplication::processEvents();
    picture = host->grab().toImage();
    const QRect shown(area->viewport()->mapTo(host, QPoint()), area->viewport()->size());
    for (QWidget* w : {static_cast<QWidget*>(caption), c}) {
      const QRect at(w->mapTo(host, QPoint()), w->size());
      EXPECT_TRUE(shown.contains(at)) << caption->text().toStdString();
    }
    EXPECT_GT(kvtest::inkPixels(picture, kvtest::areaOf(*host, *caption, picture)), 10) << caption->text().toStdString();
  }
  picture.save(kvtest::screenshotPath(QString::fromLatin1(name)));
}

const std::set<int> kFour = {slotStartDate, slotEndDate, slotDealType, slotPair};
const std::set<int> kSeven = {slotStartDate, slotEndDate, slotRelative, slotDealType,
                              slotPair,      slotDealer,  slotClient};

TEST_F(PanelTest, DockedSidesTakeTheirStripAndLeaveTheRestToTheGrid) {
  PanelView* v = bind(kSeven);
  const QRect area = control->clientArea();
  for (AlignQEnum side : {drTop, drBottom, drLeft, drRight}) {
    SCOPED_TRACE(int(side));
    place(v, side);
    ASSERT_TRUE(panel()->isVisible());
    const PanelMetrics m = panel()->metrics();
    const QRect p = panel()->geometry();
    const QRect t = table()->geometry();
    if (side == drTop || side == drBottom) {
      int columns = 0, rows = 0;
      panelgrid::ComputePanelGrid(area.width() - 2 * m.b, m, 7, columns, rows);
      EXPECT_EQ(p.width(), area.width());
      EXPECT_EQ(p.height(), qRound(panelgrid::horizontalHeight(m, rows)));
      EXPECT_EQ(t.width(), area.width());
      EXPECT_EQ(t.height(), area.height() - p.height());
      if (side == drTop) {
        EXPECT_EQ(p.top(), area.top());
        EXPECT_EQ(t.top(), p.bottom() + 1);
      } else {
        EXPECT_EQ(p.bottom(), area.bottom());
        EXPECT_EQ(t.top(), area.top());
      }
    } else {
      EXPECT_EQ(p.width(), qRound(panelgrid::verticalWidth(m)));
      EXPECT_EQ(p.height(), area.height());
      EXPECT_EQ(t.height(), area.height());
      EXPECT_EQ(t.width(), area.width() - p.width());
      EXPECT_EQ(side == drLeft ? t.left() : t.right() + 1, side == drLeft ? p.right() + 1 : p.left());
      // One centred column: every control in the middle of the panel.
      for (int slot : kSeven) {
        QWidget* c = control->FilterControls()[slot].Common;
        EXPECT_EQ(c->mapTo(panel(), QPoint()).x(), (p.width() - c->width()) / 2);
      }
      EXPECT_FALSE(panel()->slotArea()->verticalScrollBar()->isVisible()) << "seven slots fit the height";
    }
    // Title bar inside the border, close button 1 px inside its right end.
    const int b = panel()->borderWidth();
    EXPECT_EQ(panel()->titlePanel()->geometry().topLeft(), QPoint(b, b));
    EXPECT_EQ(panel()->titlePanel()->width(), p.width() - 2 * b);
    EXPECT_EQ(panel()->closeFilter()->geometry().right() + 1, panel()->titlePanel()->width() - 1);
  }
}

TEST_F(PanelTest, FloatingPanelIsThreeCellsWideAtItsStoredPosition) {
  PanelView* v = bind(kFour);
  const double tx = kv::sys::twipsPerPixelX(), ty = kv::sys::twipsPerPixelY();
  place(v, drNone, float(120 * tx), float(90 * ty));
  const PanelMetrics m = panel()->metrics();
  const QRect p = panel()->geometry();
  EXPECT_EQ(p.topLeft(), QPoint(120, 90));
  EXPECT_EQ(p.width(), qRound(panelgrid::floatingWidth(m)));
  EXPECT_EQ(p.height(), qRound(panelgrid::floatingHeight(m, 4)));
  // The grid covers the work area under the floating panel.
  EXPECT_EQ(table()->geometry(), control->clientArea());
  EXPECT_DOUBLE_EQ(panel()->drag().floatingPanelSize.width(), p.width() * tx);
  EXPECT_DOUBLE_EQ(panel()->drag().floatingPanelSize.height(), p.height() * ty);
  // Three in the first row, the fourth at the start of the second.
  const auto& rec = control->FilterControls();
  EXPECT_EQ(rec[slotStartDate].Common->y(), rec[slotDealType].Common->y());
  EXPECT_EQ(rec[slotPair].Common->x(), rec[slotStartDate].Common->x());
  EXPECT_EQ(rec[slotPair].Common->y(), rec[slotStartDate].Common->y() + qRound(m.H0) + 10);
  // Captions share one width and are centred on their controls.
  for (int slot : kFour) {
    QLabel* l = rec[slot].lbCaption;
    EXPECT_EQ(l->width(), qRound(m.C));
    EXPECT_NEAR(l->y() + l->height() / 2.0, rec[slot].Common->y() + rec[slot].Common->height() / 2.0, 1.0);
  }
}

// The part of the control that shows on the available screen (control pixels).
QRect onScreen(Pendrel* control) {
  const QRect available = control->screen()->availableGeometry();
  return control->rect() & QRect(control->mapFromGlobal(available.topLeft()), available.size());
}

// The view's X becomes 0, its Y is kept; the panel itself shows whole, its title bar
// at the top of the control.
TEST_F(PanelTest, NegativeFloatingXIsCorrectedInTheViewAndYIsKept) {
  PanelView* v = bind(kFour);
  place(v, drNone, -300, -300);
  EXPECT_EQ(v->ViewSetting().QPPositionX, 0.0f);
  EXPECT_EQ(v->ViewSetting().QPPositionY, -300.0f);
  EXPECT_EQ(panel()->pos(), onScreen(control).topLeft());
}

TEST_F(PanelTest, NoEnabledSlotKeepsTheMinimalSizes) {
  PanelView* v = bind({});
  place(v, drNone, 0, 600);
  PanelMetrics m = panel()->metrics();
  EXPECT_EQ(panel()->height(), qRound(panelgrid::floatingHeight(m, 0)));
  place(v, drTop);
  m = panel()->metrics();
  EXPECT_EQ(panel()->height(), qRound(m.T + 2 * m.b + 10));
  place(v, drLeft);
  EXPECT_EQ(panel()->width(), qRound(panelgrid::verticalWidth(m)));
}

TEST_F(PanelTest, HiddenPanelIsArrangedButTheGridCoversTheWorkArea) {
  PanelView* v = bind(kSeven);
  place(v, drLeft, 0, 0, false);
  EXPECT_FALSE(panel()->isVisible());
  EXPECT_EQ(panel()->dockSide(), drLeft);
  EXPECT_EQ(table()->geometry(), control->clientArea());
  // Showing it again docks the grid beside it.
  control->CurrentSettings().QPVisible = true;
  v->setViewSetting(control->CurrentSettings());
  panel()->show();
  control->FitTablePanel();
  EXPECT_EQ(table()->x(), panel()->width());
}

TEST_F(PanelTest, UnknownSideChangesNoDockingButPlacesTheTitleBar) {
  PanelView* v = bind(kFour);
  place(v, drTop);
  const QRect before = panel()->geometry();
  place(v, AlignQEnum(7));
  EXPECT_EQ(panel()->geometry(), before);
  EXPECT_EQ(panel()->dockSide(), drTop);
  EXPECT_TRUE(panel()->isVisible());
}

TEST_F(PanelTest, LongerCaptionWidensEveryCellAtTheNextPlacement) {
  PanelView* v = bind(kFour);
  place(v, drNone, 0, 600);
  const int narrow = panel()->width();
  control->FilterControls()[slotPair].lbCaption->setText(QStringLiteral("A much longer pair caption"));
  place(v, drNone, 0, 600);
  EXPECT_GT(panel()->width(), narrow);
  EXPECT_EQ(control->FilterControls()[slotStartDate].lbCaption->width(),
            control->FilterControls()[slotPair].lbCaption->width());
}

// --- a floating panel within reach ---------------------------------------------------

// Wherever its place was stored and whatever became of the window, a floating panel
// lies wholly on the part of the control that shows on the screen, keeping its place
// where it can; the stored place stays as it was, and the panel goes back to it when
// there is room again.
TEST_F(PanelTest, AFloatingPanelLiesWhollyWithinReach) {
  PanelView* v = bind(kSeven);
  const double tx = kv::sys::twipsPerPixelX(), ty = kv::sys::twipsPerPixelY();
  const QRect screen = host->screen()->availableGeometry();
  struct Case {
    const char* name;
    QRect window;   // on the screen, relative to the available area's top left
    QPoint stored;  // pixels
    QPoint shown;   // expected top left; -1: at the reachable area's far edge
  };
  const Case cases[] = {
      {"stored place below the window", {0, 0, 760, 500}, {40, 3000}, {40, -1}},
      {"stored place right of the window", {0, 0, 700, 500}, {5000, 90}, {-1, 90}},
      {"near the right edge: moved in whole", {0, 0, 700, 500}, {600, 90}, {-1, 90}},
      {"stored place above and left of the window", {0, 0, 700, 500}, {-300, -300}, {0, 0}},
      {"window reaching below the screen, place below its bottom", {0, screen.height() - 300, 760, 500}, {40, 400}, {40, -1}},
      {"a place with room keeps it", {0, 0, 700, 500}, {40, 90}, {40, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->setGeometry(c.window.translated(screen.topLeft()));
    QApplication::processEvents();
    place(v, drNone, float(c.stored.x() * tx), float(c.stored.y() * ty));
    QApplication::processEvents();
    const QRect reach = onScreen(control);
    const QRect p = panel()->geometry();
    ASSERT_TRUE(panel()->isVisible());
    EXPECT_TRUE(reach.contains(p)) << "panel " << p.x() << "," << p.y() << " " << p.width() << "x" << p.height()
                                   << " reachable " << reach.x() << "," << reach.y() << " " << reach.width() << "x"
                                   << reach.height();
    EXPECT_EQ(p.x(), c.shown.x() < 0 ? reach.right() + 1 - p.width() : c.shown.x());
    if (c.shown.y() >= 0) EXPECT_EQ(p.y(), c.shown.y());
    else EXPECT_EQ(p.bottom(), reach.bottom());
    // Title bar and close button are within reach.
    EXPECT_TRUE(reach.contains(panel()->closeFilter()->geometry().translated(
        panel()->titlePanel()->mapTo(control, QPoint()))));
    // The stored place is kept (a negative X becomes 0, as always).
    EXPECT_EQ(v->ViewSetting().QPPositionX, float(std::max(c.stored.x(), 0) * tx));
    EXPECT_EQ(v->ViewSetting().QPPositionY, float(c.stored.y() * ty));
  }
}

// Seven filters in a window at the available screen's top left, the panel floating at
// a place given in pixels.
class ReachTest : public PanelTest {
 protected:
  PanelView* floatIn(QSize window, QPoint at) {
    PanelView* v = bind(kSeven);
    host->setGeometry(QRect(host->screen()->availableGeometry().topLeft(), window));
    QApplication::processEvents();
    place(v, drNone, float(at.x() * kv::sys::twipsPerPixelX()), float(at.y() * kv::sys::twipsPerPixelY()));
    QApplication::processEvents();
    return v;
  }
};

// Floated low in a large window that is then made smaller, the panel moves up into the
// window; made large again, the window shows it at its place.
TEST_F(ReachTest, AWindowMadeSmallerKeepsTheFloatingPanelInside) {
  floatIn({760, 560}, {60, 420});
  ASSERT_EQ(panel()->pos(), QPoint(60, 420));
  const int fullHeight = panel()->height();
  host->resize(760, 300);
  QApplication::processEvents();
  EXPECT_TRUE(onScreen(control).contains(panel()->geometry()));
  EXPECT_EQ(panel()->x(), 60);
  EXPECT_TRUE(panel()->isVisible());
  host->resize(760, 560);
  QApplication::processEvents();
  EXPECT_EQ(panel()->pos(), QPoint(60, 420));
  EXPECT_EQ(panel()->height(), fullHeight);
}

// "Hide/Show Filter" shows a panel stored out of reach within reach again.
TEST_F(ReachTest, ShowFilterBringsAFloatingPanelBackWithinReach) {
  floatIn({700, 500}, {0, 2000});
  kv::widgets::ToolbarTool& filter = control->mainMenu()->item(QStringLiteral("ID_Filter"));
  ASSERT_EQ(filter.state(), 1);
  filter.click();
  ASSERT_FALSE(panel()->isVisible());
  filter.click();
  ASSERT_TRUE(panel()->isVisible());
  EXPECT_TRUE(onScreen(control).contains(panel()->geometry()));
}

// The window moved to reach below the screen: the floating panel moves up onto the
// screen; moved back, the panel is at its place again. The stored place stays.
TEST_F(ReachTest, AWindowMovedPastTheScreensEdgeKeepsTheFloatingPanelWithinReach) {
  PanelView* v = floatIn({760, 500}, {40, 380});
  const QRect screen = host->screen()->availableGeometry();
  ASSERT_EQ(panel()->pos(), QPoint(40, 380));
  host->move(screen.left(), screen.bottom() + 1 - 300);
  KV_ASSERT_WAIT(onScreen(control).contains(panel()->geometry()), 5000);
  EXPECT_EQ(panel()->x(), 40);
  EXPECT_EQ(v->ViewSetting().QPPositionY, float(380 * kv::sys::twipsPerPixelY()));
  host->move(screen.topLeft());
  KV_ASSERT_WAIT(panel()->pos() == QPoint(40, 380), 5000);
}

// When the screen's available area changes under a floating panel (here: the panel
// left where the smaller area no longer shows it), the panel is placed within reach
// again.
TEST_F(ReachTest, AScreenAreaChangeBringsTheFloatingPanelWithinReach) {
  floatIn({760, 500}, {40, 380});
  const QRect screen = host->screen()->availableGeometry();
  panel()->move(40, screen.height());
  ASSERT_FALSE(onScreen(control).contains(panel()->geometry()));
  emit host->screen()->availableGeometryChanged(screen);
  KV_ASSERT_WAIT(panel()->pos() == QPoint(40, 380), 5000);
}

// --- drops ---------------------------------------------------------------------------

TEST_F(PanelTest, DropOnTheSameSideChangesNothing) {
  PanelView* v = bind(kFour);
  place(v, drTop);
  const int writes = v->settingWrites;
  panel()->drag().start(QRectF(), false, 0, QPointF());
  panel()->drag().track(400 * kv::sys::twipsPerPixelX(), (control->clientArea().top() + 5) * kv::sys::twipsPerPixelY(),
                        DockDrag::Area{double(control->width()), double(control->height()),
                                       double(control->clientArea().top())});
  ASSERT_EQ(panel()->drag().side(), drTop);
  panel()->DockQueryPanel(400, 400);
  EXPECT_EQ(v->settingWrites, writes);
}

TEST_F(PanelTest, DraggingByTheTitleBarDocksAndFloats) {
  PanelView* v = bind(kFour);
  place(v, drTop);
  const double tx = kv::sys::twipsPerPixelX(), ty = kv::sys::twipsPerPixelY();
  QWidget* grid = control->mainTable();
  const QPoint overGrid = grid->mapTo(control, grid->rect().center());

  // Docked panel into the left band over the grid, dropped there: docked left.
  panel()->beginDrag(QPoint(30, 5));
  ASSERT_TRUE(panel()->dragging());
  EXPECT_TRUE(panel()->outline()->isVisible());
  const QPoint leftBand(10, overGrid.y());
  panel()->dragMove(leftBand);
  EXPECT_EQ(panel()->drag().side(), drLeft);
  panel()->dragRelease(leftBand);
  EXPECT_FALSE(panel()->outline()->isVisible());
  EXPECT_EQ(v->ViewSetting().QPAlign, drLeft);
  EXPECT_EQ(panel()->dockSide(), drLeft);
  EXPECT_EQ(panel()->x(), 0);

  // Out of a docked position the panel floats with its corner at the drop point, as
  // far as it lies whole on the screen (the grid's middle is too far right for it).
  panel()->beginDrag(QPoint(30, 5));
  panel()->dragMove(overGrid);
  EXPECT_EQ(panel()->drag().side(), drNone);
  panel()->dragRelease(overGrid);
  EXPECT_EQ(v->ViewSetting().QPAlign, drNone);
  EXPECT_FLOAT_EQ(v->ViewSetting().QPPositionX, float(overGrid.x() * tx));
  EXPECT_FLOAT_EQ(v->ViewSetting().QPPositionY, float(overGrid.y() * ty));
  const QRect reach = onScreen(control);
  ASSERT_GT(overGrid.x() + panel()->width(), reach.right() + 1);
  EXPECT_EQ(panel()->pos(), QPoint(reach.right() + 1 - panel()->width(), overGrid.y()));

  // A floating panel keeps the grab point under the pointer.
  const QPoint shown = panel()->pos();
  const QPoint press(40, 6);
  const QPoint grabAt = panel()->titlePanel()->mapTo(control, press);
  panel()->beginDrag(press);
  const QPoint target = grabAt + QPoint(-60, 40);
  panel()->dragMove(target);
  panel()->dragRelease(target);
  EXPECT_EQ(panel()->pos(), shown + QPoint(-60, 40));
}

TEST_F(PanelTest, ReleaseOutsideTheDropSurfacesEndsTheDragWithoutChange) {
  PanelView* v = bind(kFour);
  place(v, drTop);
  const int writes = v->settingWrites;
  panel()->beginDrag(QPoint(30, 5));
  // Over the toolbar strip and over a filter control: no drop.
  for (QPoint p : {QPoint(400, 5), control->FilterControls()[slotDealType].Common->mapTo(control, QPoint(5, 5))}) {
    panel()->beginDrag(QPoint(30, 5));
    panel()->dragRelease(p);
    EXPECT_FALSE(panel()->dragging());
  }
  EXPECT_EQ(v->settingWrites, writes);
  EXPECT_EQ(v->ViewSetting().QPAlign, drTop);
}

TEST_F(PanelTest, TitleBarMouseEventsDriveTheDrag) {
  PanelView* v = bind(kFour);
  place(v, drTop);
  QWidget* title = panel()->titlePanel();
  QWidget* grid = control->mainTable();
  const QPoint pressAt(30, 5);
  const auto send = [&](QEvent::Type type, QPoint controlPos, Qt::MouseButton button, Qt::MouseButtons buttons) {
    const QPoint local = title->mapFrom(control, controlPos);
    QMouseEvent e(type, QPointF(local), QPointF(title->mapToGlobal(local)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(title, &e);
  };
  // A right press starts no drag; its release opens the filter menu.
  send(QEvent::MouseButtonPress, title->mapTo(control, pressAt), Qt::RightButton, Qt::RightButton);
  EXPECT_FALSE(panel()->dragging());
  send(QEvent::MouseButtonRelease, title->mapTo(control, pressAt), Qt::RightButton, Qt::NoButton);
  ASSERT_TRUE(control->mainMenu()->lastPopup());
  QStringList items;
  for (QAction* a : control->mainMenu()->lastPopup()->actions()) items << a->text();
  EXPECT_EQ(items, (QStringList{QStringLiteral("Hide/Show Filter"), QStringLiteral("Save Filter As.."),
                                QStringLiteral("Delete Filter Parameters")}));
  control->mainMenu()->lastPopup()->close();

  const QPoint bottom(400, grid->mapTo(control, QPoint(0, grid->height() - 5)).y());
  send(QEvent::MouseButtonPress, title->mapTo(control, pressAt), Qt::LeftButton, Qt::LeftButton);
  EXPECT_TRUE(panel()->dragging());
  send(QEvent::MouseMove, bottom, Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(panel()->drag().side(), drBottom);
  send(QEvent::MouseButtonRelease, bottom, Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(v->ViewSetting().QPAlign, drBottom);
  EXPECT_EQ(panel()->geometry().bottom(), control->clientArea().bottom());
}

// --- close button and status texts ------------------------------------------------------

TEST_F(PanelTest, CloseButtonHidesThePanelAndUnchecksTheFilterTool) {
  PanelView* v = bind(kFour);
  place(v, drTop);
  control->mainMenu()->item(QStringLiteral("ID_Filter")).setState(1);
  panel()->closeFilter()->click();
  EXPECT_FALSE(panel()->isVisible());
  EXPECT_FALSE(v->ViewSetting().QPVisible);
  EXPECT_FALSE(control->CurrentSettings().QPVisible);
  EXPECT_FALSE(control->mainMenu()->item(QStringLiteral("ID_Filter")).checked());
  EXPECT_EQ(table()->geometry(), control->clientArea());
}

TEST_F(PanelTest, CloseButtonWithoutViewChangesNothingButReleaseFocusesTheGrid) {
  panel()->show();
  panel()->closeFilter()->click();
  EXPECT_TRUE(panel()->isVisible());
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(panel()->closeFilter()->mapToGlobal(QPoint(2, 2))),
                      Qt::RightButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(panel()->closeFilter(), &release);
  QApplication::processEvents();
  QWidget* focus = QApplication::focusWidget();
  ASSERT_TRUE(focus);
  EXPECT_TRUE(focus == control->mainTable() || control->mainTable()->isAncestorOf(focus));
}

TEST_F(PanelTest, PointerOverPanelPartsShowsTheirStatusTexts) {
  bind(kFour);
  int moves = 0;
  QObject::connect(control, &Pendrel::MouseMove, [&] { ++moves; });
  const auto hover = [&](QWidget* w) {
    QMouseEvent e(QEvent::MouseMove, QPointF(1, 1), QPointF(w->mapToGlobal(QPoint(1, 1))), Qt::NoButton, Qt::NoButton,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
    return control->StatBarText();
  };
  EXPECT_EQ(hover(panel()), QStringLiteral("View, edit Query Params"));
  EXPECT_EQ(hover(panel()->titlePanel()), QStringLiteral("View, edit Query Params"));
  EXPECT_EQ(hover(panel()->closeFilter()), QStringLiteral("Hide/Show Filter Parameters"));
  const std::pair<int, const char*> labels[] = {{0, "Select Date of Report"}, {1, "Select Type(s) of Deals"},
                                                {3, "Relative/Non Relative Date"}, {6, "Via Netting"},
                                                {7, "Select End Date of Report"}, {9, "Select Category(s)"}};
  for (const auto& [index, expected] : labels) {
    SCOPED_TRACE(index);
    EXPECT_EQ(hover(panel()->valLabel(index)), QString::fromLatin1(expected));
  }
  // "Start Val Date" keeps the text shown but still raises MouseMove.
  const int before = moves;
  EXPECT_EQ(hover(panel()->valLabel(12)), QStringLiteral("Select Category(s)"));
  EXPECT_EQ(moves, before + 1);
}

// --- every filter reachable -----------------------------------------------------------

// The eleven filters of a report on each side and floating, in a window of ordinary
// size and in a small one: each filter scrolled into view lies whole inside the part
// of the panel that shows slots, and its caption is drawn there. Where they do not all
// fit, the panel shows a scroll bar; a panel docked at the top or bottom leaves the
// grid room below or above it.
TEST_F(PanelTest, EveryFilterCanBeScrolledIntoViewOnEachSide) {
  const std::set<int> eleven = {slotStartDate, slotEndDate, slotRelative, slotNetting, slotDealType, slotPair,
                                slotCounterparty, slotDealer, slotCategory, slotDesk, slotClient};
  PanelView* v = bind(eleven);
  control->FilterControls()[slotCounterparty].Common->setProperty("Titul", QStringLiteral("All"));
  control->FilterControls()[slotCategory].Common->setProperty("Titul", QStringLiteral("All"));
  const double tx = kv::sys::twipsPerPixelX(), ty = kv::sys::twipsPerPixelY();
  struct Case {
    QSize window;
    AlignQEnum side;
    const char* name;
    bool scrolls;
    int floatingTop = 60;  // pixels
  };
  const Case cases[] = {
      {{1000, 600}, drTop, "querypanel-top", false},
      {{1000, 600}, drBottom, "querypanel-bottom", false},
      {{1000, 600}, drLeft, "querypanel-left", true},
      {{1000, 600}, drRight, "querypanel-right", true},
      {{1000, 600}, drNone, "querypanel-floating", false},
      {{420, 330}, drTop, "querypanel-small-top", true},
      {{420, 330}, drBottom, "querypanel-small-bottom", true},
      {{420, 330}, drLeft, "querypanel-small-left", true},
      // Floating low in a short window: it ends at the bottom of the work area.
      {{700, 330}, drNone, "querypanel-small-floating", true, 220},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->resize(c.window);
    QApplication::processEvents();
    place(v, c.side, float(160 * tx), float(c.floatingTop * ty));
    QApplication::processEvents();
    ASSERT_TRUE(panel()->isVisibleTo(host.get()));
    QScrollArea* area = panel()->slotArea();
    EXPECT_EQ(area->verticalScrollBar()->isVisibleTo(host.get()), c.scrolls);
    // The panel stays inside the work area; a docked top or bottom panel leaves the
    // grid its room.
    EXPECT_LE(panel()->geometry().bottom(), control->clientArea().bottom());
    if (c.scrolls && (c.side == drTop || c.side == drBottom)) {
      EXPECT_GE(table()->height(), 100);
    }
    const QImage picture = host->grab().toImage();
    EXPECT_GT(kvtest::inkPixels(picture, kvtest::areaOf(*host, *panel()->titlePanel(), picture)), 40) << "the title";
    picturedSlotsOf(host.get(), control, eleven, c.name);
  }
}

// Nine filters on the left side of a window too low for them: the panel scrolls.
class ScrollingPanelTest : public PanelTest {
 protected:
  void placeNineOnTheLeftOfALowWindow() {
    PanelView* v = bind({slotStartDate, slotEndDate, slotRelative, slotNetting, slotDealType, slotPair, slotDealer,
                         slotDesk, slotClient});
    host->resize(600, 300);
    QApplication::processEvents();
    place(v, drLeft);
    QApplication::processEvents();
  }
};

// The wheel over a filter list that has not the focus scrolls the panel and leaves the
// filter's value alone.
TEST_F(ScrollingPanelTest, WheelOverAFilterScrollsThePanelWithoutChangingTheFilter) {
  placeNineOnTheLeftOfALowWindow();
  QScrollBar* bar = panel()->slotArea()->verticalScrollBar();
  ASSERT_TRUE(bar->isVisible());
  DropList* relative = panel()->combo1();
  relative->setText(QStringLiteral("True"));
  control->mainTable()->setFocus();
  const QPoint at = relative->rect().center();
  QWheelEvent wheel(QPointF(at), QPointF(relative->mapToGlobal(at)), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(relative, &wheel);
  EXPECT_GT(bar->value(), 0);
  EXPECT_EQ(relative->text(), QStringLiteral("True"));
}

// Tab from filter to filter scrolls the one that takes the focus into view.
TEST_F(ScrollingPanelTest, TabScrollsTheFocusedFilterIntoView) {
  placeNineOnTheLeftOfALowWindow();
  QScrollArea* area = panel()->slotArea();
  ASSERT_TRUE(area->verticalScrollBar()->isVisible());
  QWidget* last = control->FilterControls()[slotClient].Common;
  QWidget* before = control->FilterControls()[slotDesk].Common;
  before->setFocus(Qt::OtherFocusReason);
  QApplication::processEvents();
  const auto shown = [&](QWidget* w) {
    const QRect r(w->mapTo(area->viewport(), QPoint()), w->size());
    return area->viewport()->rect().contains(r);
  };
  EXPECT_FALSE(shown(last));
  QWidget* focus = QApplication::focusWidget();
  ASSERT_TRUE(focus);
  while (focus && focus != last && !last->isAncestorOf(focus)) {
    QTest::keyClick(focus, Qt::Key_Tab);
    QWidget* next = QApplication::focusWidget();
    if (next == focus) break;
    focus = next;
  }
  ASSERT_TRUE(focus == last || last->isAncestorOf(focus));
  EXPECT_TRUE(shown(last));
  EXPECT_GT(area->verticalScrollBar()->value(), 0);
}

// --- the wheel over the filters -------------------------------------------------------

// A report's filters in an active window, dates relative ("Today"), the keyboard focus
// on the grid; the wheel comes as a mouse gives it (the toolkit gives the focus to a
// control that takes it from the wheel before the control sees the wheel).
class WheelTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    v = bind({slotStartDate, slotEndDate, slotRelative, slotNetting, slotDealType, slotPair, slotDealer, slotDesk,
              slotTypeDate, slotClient});
    panel()->checkBox(slotDealType)->setArrayData(kvtest::texts({"Spot", "Outright", "Swap"}));
    panel()->combo1()->userChoose(QStringLiteral("True"));
    panel()->comboNetting()->userChoose(QStringLiteral("Yes"));
    panel()->typeDate()->userChoose(QStringLiteral("Confirm"));
    host->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  }
  // What the filters show and what the view holds.
  std::string values() const {
    QStringList out;
    for (int i : {0, 1}) {
      kv::fennick::Tavish* d = panel()->dateReport(i);
      out << QStringLiteral("date %1: %2 %3").arg(i).arg(d->relative()).arg(d->retLong().toInt32());
    }
    out << panel()->combo1()->text() << panel()->comboNetting()->text() << panel()->typeDate()->text()
        << panel()->checkBox(slotDealType)->text();
    const FilterValues& f = v->Filters();
    out << QStringLiteral("view: %1 %2 %3 %4").arg(f.Relative).arg(f.ValLong.toStringOr(), f.Netting, f.TypeDate);
    return out.join(QStringLiteral(" | ")).toStdString();
  }
  bool gridHasTheFocus() const {
    QWidget* focus = QApplication::focusWidget();
    return focus && (focus == control->mainTable() || control->mainTable()->isAncestorOf(focus));
  }
  // Where the pointer goes over a filter: the editor a date box shows, else the control.
  QWidget* target(int slot) const {
    QWidget* c = control->FilterControls()[slot].Common;
    if (auto* d = qobject_cast<kv::fennick::Tavish*>(c))
      return d->relative() ? static_cast<QWidget*>(d->offsetEditor()) : d->dateEditor();
    return c;
  }
  PanelView* v = nullptr;
};

// Five notches down over each kind of filter, in a panel that has nothing to scroll and
// in one that scrolls: no filter changes or takes the focus; the scrolling panel
// scrolls.
TEST_F(WheelTest, TheWheelOverAFilterNotClickedIntoScrollsThePanelAndChangesNothing) {
  struct Case {
    const char* name;
    QSize window;
    AlignQEnum side;
    bool scrolls;
  };
  const Case cases[] = {
      {"floating in a roomy window", {1000, 600}, drNone, false},
      {"docked left in a low window", {600, 300}, drLeft, true},
  };
  const double tx = kv::sys::twipsPerPixelX(), ty = kv::sys::twipsPerPixelY();
  const std::pair<int, const char*> filters[] = {{slotStartDate, "date box"},      {slotRelative, "Relative list"},
                                                 {slotNetting, "Netting list"},    {slotDealType, "check list"},
                                                 {slotTypeDate, "Type Date list"}, {slotEndDate, "end date box"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->resize(c.window);
    QApplication::processEvents();
    place(v, c.side, float(160 * tx), float(60 * ty));
    QApplication::processEvents();
    QScrollArea* area = panel()->slotArea();
    QScrollBar* bar = area->verticalScrollBar();
    ASSERT_EQ(bar->isVisibleTo(host.get()), c.scrolls);
    const std::string before = values();
    for (const auto& [slot, what] : filters) {
      SCOPED_TRACE(what);
      bar->setValue(bar->minimum());
      area->ensureWidgetVisible(control->FilterControls()[slot].Common, 0, 0);
      control->mainTable()->setFocus();
      QApplication::processEvents();
      ASSERT_TRUE(gridHasTheFocus());
      const int scrolled = bar->value();
      QWidget* over = target(slot);
      kvtest::wheelNotches(over, over->rect().center(), -5);
      EXPECT_EQ(values(), before);
      EXPECT_TRUE(gridHasTheFocus()) << "focus on " << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
      if (!c.scrolls) {
        EXPECT_EQ(bar->value(), 0) << "the slots do not move where they fit";
      } else if (scrolled < bar->maximum()) {
        EXPECT_GT(bar->value(), scrolled);
      }
    }
  }
}

// A click into a filter gives it the focus; then the wheel changes it, as the keyboard
// would: the date box steps to "Today - 1", the Relative list to "False".
TEST_F(WheelTest, AFilterClickedIntoTakesTheWheel) {
  place(v, drNone, float(160 * kv::sys::twipsPerPixelX()), float(60 * kv::sys::twipsPerPixelY()));
  QApplication::processEvents();
  control->mainTable()->setFocus();

  QWidget* date = target(slotStartDate);
  const QPoint inDate(8, date->height() / 2);
  kvtest::click(date, inDate);
  ASSERT_EQ(QApplication::focusWidget(), date);
  kvtest::wheelNotches(date, inDate, -1);
  EXPECT_EQ(panel()->dateReport(0)->retLong().toInt32(), -1);
  EXPECT_EQ(v->Filters().ValLong.toInt32(), -1);

  DropList* relative = panel()->combo1();
  kvtest::click(relative, relative->rect().center());
  // The click opens the list; the user closes it, and the window is active again.
  ASSERT_TRUE(QApplication::activePopupWidget());
  QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
  KV_ASSERT_WAIT(!QApplication::activePopupWidget() && QApplication::activeWindow() == host.get(), 5000);
  ASSERT_EQ(QApplication::focusWidget(), relative);
  kvtest::wheelNotches(relative, relative->rect().center(), -1);
  EXPECT_EQ(relative->text(), QStringLiteral("False"));
  EXPECT_FALSE(v->Filters().Relative);
  EXPECT_FALSE(panel()->dateReport(0)->relative());
}

}  // namespace
