#pragma once
// The query panel of the analysis control: the 18 filter slots and what the user's
// input in them does to the bound view, the panel's docking on the four sides of
// the control or floating over the grid (dragged by its title bar with an outline
// that snaps to a side within 25 pixels of it), the close button, and the layout
// of the slots inside the panel.
//
// The control creates one panel, asks it to create the slots into the control's
// FilterControls, and asks it to place itself and to fit the grid panel whenever the
// control lays itself out. It reads the control through its public accessors.
//
// Stored geometry (the floating position) is in twips relative to the control's
// client area; on screen everything is pixels, converted with kv::sys.

#include <QComboBox>
#include <QLabel>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QSizeF>
#include <QToolButton>

#include <array>
#include <functional>
#include <vector>

#include "analysis/control/analysisview.h"
#include "widgets/panel.h"
#include "kv_analysis_control_export.h"

class QRubberBand;
class QScrollArea;
class QWheelEvent;

namespace kv::fennick {
class Merrow;
class Tavish;
}  // namespace kv::fennick

namespace kv::analysis {

class Pendrel;
class ElapsedBut;
class frmTCID;

// Drop-down list with fixed items (no typing). Text selects the item of that text;
// activated() is the user's choice, gotFocus() the keyboard focus arriving. A click or
// the keyboard gives it the focus, the wheel never does.
class KV_ANALYSIS_CONTROL_EXPORT DropList : public QComboBox {
  Q_OBJECT
  // Visible and Enabled, as a control placed on a form has them.
  Q_CLASSINFO("KvInheritedMembers", "visible,enabled")
  Q_PROPERTY(QString Text READ text WRITE setText)
  Q_PROPERTY(int ListIndex READ currentIndex WRITE setCurrentIndex)
 public:
  explicit DropList(const QStringList& items, QWidget* parent = nullptr);
  QString text() const { return currentText(); }
  // Raises 380 for a text that is not an item.
  void setText(const QString& text);
  // What a user does: picks the item of a text.
  void userChoose(const QString& text);
 signals:
  void gotFocus();

 protected:
  void focusInEvent(QFocusEvent* e) override;
};

// Measures of the arrangement, in pixels: b the panel's border, T the title bar's
// height, W0 x H0 slot 0's filter control (every control has that size), C the
// common caption width.
struct PanelMetrics {
  double b = 0, T = 0, W0 = 0, H0 = 0, C = 0;
};

// The arithmetic of the arrangements, apart from any widget.
namespace panelgrid {
// Whole number nearest to x, an exact half to the even neighbour.
KV_ANALYSIS_CONTROL_EXPORT double roundHalfEven(double x);
// Columns and rows of the top or bottom arrangement for the available width A
// (pixels): columns = A / cell rounded half to even, one less when the remainder
// is under 10 pixels, at least 1; rows = enabled / columns rounded up.
KV_ANALYSIS_CONTROL_EXPORT void ComputePanelGrid(double available, const PanelMetrics& m, int enabled, int& columns, int& rows);
// Floating panel: 3 columns always, one row's height reserved even with no slot.
KV_ANALYSIS_CONTROL_EXPORT double floatingWidth(const PanelMetrics& m);
KV_ANALYSIS_CONTROL_EXPORT double floatingHeight(const PanelMetrics& m, int enabled);
// Docked top or bottom: the height for a number of rows.
KV_ANALYSIS_CONTROL_EXPORT double horizontalHeight(const PanelMetrics& m, int rows);
// Docked left or right: one centred column.
KV_ANALYSIS_CONTROL_EXPORT double verticalWidth(const PanelMetrics& m);

// Where a floating panel lies within `area` (control pixels): at `stored` where it
// can; one reaching below ends there (never shorter than `least`) and scrolls, a
// scroll bar's width wider; one that would not show `least` moves up, one past the
// right edge moves left, one past the top or left edge moves in.
struct FloatingPlace {
  QRect rect;
  bool scroll = false;
};
KV_ANALYSIS_CONTROL_EXPORT FloatingPlace floatingPlace(QPoint stored, int width, double full, double least,
                                                       const QRect& area, int scrollBarWidth);
}  // namespace panelgrid

// The drag of the panel by its title bar: the candidate side and the outline frame.
// Positions are control twips; the band and frame sizes are pixels converted with
// the screen's twips per pixel.
class KV_ANALYSIS_CONTROL_EXPORT DockDrag {
 public:
  static constexpr double kBandPixels = 25.0;
  static constexpr double kFramePixels = 100.0;

  // The control's client size and the toolbar strip's height, in pixels.
  struct Area {
    double width = 0, height = 0, strip = 0;
  };

  // Starts a drag: candidate none, frame on the panel's rectangle. A floating panel
  // keeps the grab point: border (whole pixels) plus the press point in the title bar.
  void start(const QRectF& panelTwips, bool floating, int borderPixels, const QPointF& pressInTitleTwips);
  // One drag-over position; true when a new frame was set.
  bool track(double X, double Y, const Area& area);

  AlignQEnum side() const { return side_; }
  QPointF grabOffset() const { return grab_; }
  QRectF frame() const { return frame_; }
  // Written by the floating arrangement (twips); 0 until the panel has floated once.
  QSizeF floatingPanelSize{0, 0};

 private:
  void showTop(const Area& a);
  void showBottom(const Area& a);
  void showLeft(const Area& a);
  void showRight(const Area& a);
  void showFloat(double X, double Y);

  AlignQEnum side_ = drNone;
  QPointF grab_;
  QRectF frame_;
};

class KV_ANALYSIS_CONTROL_EXPORT QueryPanel : public kv::widgets::Panel {
  Q_OBJECT
 public:
  explicit QueryPanel(Pendrel* control);
  ~QueryPanel() override;

  Pendrel* control() const { return control_; }

  // Creates the caption label and filter control of every slot into the control's
  // FilterControls (Pendrel.SetupFilterControls).
  void SetupFilterControls();
  // Docks or floats the panel by the bound view's QPAlign, arranges the enabled
  // slots for that side, places title bar and close button and shows the panel by
  // QPVisible (Pendrel.PlaceQueryPanel). Raises when no view is bound.
  void PlaceQueryPanel();
  // Gives the grid panel the room the panel leaves (Pendrel.FitTablePanel).
  void FitTablePanel();

  // --- parts of the panel
  kv::widgets::Panel* titlePanel() const { return title_; }
  QToolButton* closeFilter() const { return close_; }
  QLabel* valLabel(int index) const { return valLabels_.at(static_cast<std::size_t>(index)); }
  kv::fennick::Tavish* dateReport(int index) const { return dates_.at(static_cast<std::size_t>(index)); }
  DropList* combo1() const { return combo1_; }
  DropList* comboNetting() const { return comboNetting_; }
  DropList* typeDate() const { return typeDate_; }
  ElapsedBut* cptyBox() const { return cptyBox_; }
  ElapsedBut* legendBox() const { return legendBox_; }
  kv::fennick::Merrow* checkBox(int slot) const;
  // The slots lie on a page that scrolls below the title bar when the panel is too
  // short for them (docked at a side, or a small window).
  QScrollArea* slotArea() const { return slotArea_; }
  QWidget* slotPage() const { return slotPage_; }
  // Docking side of the panel as last placed (none while floating).
  int dockSide() const { return qpDock_; }
  // The counterparty dialog of the last click on the counterparty box.
  frmTCID* TCIDform() const;
  // How the counterparty dialog is shown (tests answer it without a modal loop).
  static void setCounterpartyDialogRunner(std::function<void(frmTCID*)> runner);

  // --- layout procedures
  PanelMetrics metrics();
  int CountEnabledSlots() const;
  double EqualizeCaptionWidths();

  // --- drag (the title bar's mouse events call these; positions in pixels)
  void beginDrag(const QPoint& pressInTitle);
  // Pointer in control pixels; over a surface that takes part in the drag, the
  // candidate side is tracked. The outline follows the pointer in any case.
  void dragMove(const QPoint& controlPos);
  // Release: a drop over the grid, the panel, its title bar or a caption; anywhere
  // else the drag ends with nothing changed.
  void dragRelease(const QPoint& controlPos);
  bool dragging() const { return dragging_; }
  const DockDrag& drag() const { return drag_; }
  DockDrag& drag() { return drag_; }
  QRubberBand* outline() const { return outline_; }
  // The drop itself (Pendrel.DockQueryPanel), pointer in control twips.
  void DockQueryPanel(double X, double Y);
  // The close button's click (a view bound).
  void CloseQueryPanel();

  // Times the range check sounded the beep.
  int beeps() const { return beeps_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  // Slot handlers.
  void checkChanged(int slot, qint16 mode);
  void nettingChosen();
  void typeDateChosen();
  void counterpartyClicked();
  void counterpartyChosen(const QString& title);
  void categoryClicked();
  void relativeChosen();
  void dateChanged(int index);
  void statusText(int id);
  void filterChanged(bool enableUndo);

  // Layout.
  void ArrangeFloatingPanel();
  // Where a floating panel can lie whole and be reached (control pixels): the
  // control, as far as its containers and the available screen show it.
  QRect reachableArea() const;
  // What shows of the control may have changed (its window or a container moved,
  // resized, maximised or restored, a screen's available area changed): the check
  // below runs once, after the windows have taken their new places.
  void reachMayHaveChanged();
  // A floating panel that no longer lies where the last arrangement would put it now
  // (out of reach, or away from its stored place with room for it again) is placed
  // again.
  void keepWithinReach();
  // Watches the control and its containers up to the window for changes of what shows.
  void watchContainers();
  void ArrangeHorizontalPanel();
  void ArrangeVerticalPanel();
  void rowFlow(int columns, double& lastY);
  // Moves a caption or control of a slot to a point of the panel (pixels).
  void placeInPanel(QWidget* w, double x, double y);
  // The scroll area below the title bar and inside the border, its page reaching
  // down to `contentBottom` (panel pixels), with a scroll bar when `scroll`.
  void fitSlotArea(double contentBottom, bool scroll);
  int scrollBarWidth() const;
  // Scrolls the slots as the wheel asks.
  void scrollSlots(const QWheelEvent& wheel);
  bool slotEnabled(int slot) const;
  QWidget* surfaceAt(const QPoint& controlPos) const;
  void showOutline(const QPoint& controlPos);
  DockDrag::Area dragArea() const;

  Pendrel* control_;
  kv::widgets::Panel* title_ = nullptr;
  QScrollArea* slotArea_ = nullptr;
  QWidget* slotPage_ = nullptr;
  QToolButton* close_ = nullptr;
  std::array<QLabel*, 15> valLabels_{};
  QLabel* lblTypeDate_ = nullptr;
  QLabel* lblLoroNostro_ = nullptr;
  QLabel* lblTCID_ = nullptr;
  std::array<kv::fennick::Tavish*, 4> dates_{};
  DropList* combo1_ = nullptr;
  DropList* comboNetting_ = nullptr;
  DropList* typeDate_ = nullptr;
  ElapsedBut* cptyBox_ = nullptr;
  ElapsedBut* legendBox_ = nullptr;
  std::array<kv::fennick::Merrow*, kFilterSlots> boxes_{};
  // The slots' labels and controls as built (the control's records may be dropped).
  std::array<QLabel*, kFilterSlots> slotLabels_{};
  std::array<QWidget*, kFilterSlots> slotControls_{};
  QPointer<frmTCID> tcidForm_;

  int qpDock_ = drNone;
  bool switchingRelative_ = false;
  int beeps_ = 0;

  // The control and its containers watched for changes of what shows of it.
  std::vector<QPointer<QWidget>> containers_;
  bool reachCheckQueued_ = false;
  // The last floating arrangement: stored place and unscrolled size (pixels), the
  // least height; what a new reachable area is measured against.
  struct {
    bool valid = false;
    QPoint stored;
    int width = 0;
    double full = 0, least = 0;
  } floating_;

  DockDrag drag_;
  bool dragging_ = false;
  QPoint framePointer_;  // pointer (control pixels) when the frame was last set
  QRubberBand* outline_ = nullptr;
};

}  // namespace kv::analysis
