#include "analysis/control/querypanel.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QRubberBand>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QWheelEvent>

#include <algorithm>
#include <cfenv>
#include <cmath>

#include "analysis/control/dialogs/elapsedbut.h"
#include "analysis/control/dialogs/frmcaption.h"
#include "analysis/control/dialogs/frmtcid.h"
#include "analysis/control/dialogs/managestfilters.h"
#include "analysis/control/pendrel.h"
#include "analysis/control/utils.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "fennick/merrow.h"
#include "fennick/tavish.h"
#include "strings/strings.h"
#include "system/system.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

namespace kv::analysis {

namespace {

QString text(int id) { return kv::str::text(kv::str::Library::PendrelSQL, id); }

double tppX() { return kv::sys::twipsPerPixelX(); }
double tppY() { return kv::sys::twipsPerPixelY(); }

// Design size of every filter control (1695 x 315 twips) and of the title bar's height.
constexpr double kControlWidthTwips = 1695;
constexpr double kControlHeightTwips = 315;
constexpr double kTitleHeightTwips = 255;
// Height the grid keeps below or above a panel docked at the top or bottom that
// cannot show all its rows at once (the panel scrolls then).
constexpr int kGridRoomPixels = 100;

// The label of each slot: index into ValLabel, or -1, -2, -3 for lblTypeDate,
// lblLoroNostro, lblTCID.
constexpr int kSlotLabel[kFilterSlots] = {0, 7, 3, 6, 1, 2, 8, 4, 5, 9, 10, -1, -2, -3, 11, 12, 13, 14};
const char* const kDesignCaption[kFilterSlots] = {
    "Start Date", "End Date",   "Relative",   "Netting",        "Deal Type",    "Cur Pair",
    "Currency",   "Cpty ID",    "Dealer ID",  "Category",       "Desk",         "Type Date",
    "Account",    "Local TCID", "Attributes", "Start Val Date", "End Val Date", "Client"};
// Status texts of the caption labels ValLabel(0..9); the others keep the text shown.
constexpr int kLabelStatus[15] = {1029, 1033, 1034, 1031, 1036, 1037, 1032, 1030, 1035, 1038, 0, 0, 0, 0, 0};
// Status texts of the check-list boxes that have one (HintRequest).
constexpr int kBoxStatus[kFilterSlots] = {0, 0, 0, 0, 1033, 1034, 1035, 0, 1037, 0, 1039, 0, 0, 0, 0, 0, 0, 0};
// Object names of the check-list boxes by slot.
const char* boxName(int slot) {
  switch (slot) {
    case slotDealType: return "DealBox";
    case slotPair: return "PairBox";
    case slotCurrency: return "CcyBox";
    case slotDealer: return "DealerBox";
    case slotDesk: return "StatusBox";
    case slotLoroNostro: return "chLoroNostro";
    case slotLocalTCID: return "TCIDBox";
    case slotAttributes: return "ListAttrib";
    case slotClient: return "ClientBox";
    default: return nullptr;
  }
}
constexpr int kDateSlot[4] = {slotStartDate, slotEndDate, slotStartValDate, slotEndValDate};

kv::Value textList(std::initializer_list<const char*> items) {
  kv::Array a(0, static_cast<std::int32_t>(items.size()) - 1);
  std::int32_t i = 0;
  for (const char* s : items) a.at(i++) = QString::fromLatin1(s);
  return kv::Value(std::move(a));
}

bool isAllText(const kv::Value& v) { return v.isString() && v.toStringOr() == QLatin1String("All"); }

std::function<void(frmTCID*)>& counterpartyRunner() {
  static std::function<void(frmTCID*)> f;
  return f;
}

// The dialogs of the library are the control's caption and stored-filter dialogs,
// unless something else was installed since.
void installDialogs() {
  static bool done = false;
  if (done) return;
  done = true;
  Pendrel::setCaptionDialog([](const QString& oldCaption, QString& newCaption) {
    return frmCaption::instance().ChangeColumn(oldCaption, newCaption);
  });
  Pendrel::setStoredFilterDialog([](Pendrel* control, bool saveMode) { ManageStFilters::openFor(control, saveMode); });
}

}  // namespace

// --- DropList ----------------------------------------------------------------

DropList::DropList(const QStringList& items, QWidget* parent) : QComboBox(parent) {
  // A click or the keyboard gives the list the focus, the wheel does not: a wheel
  // over the list is the panel's until the user has chosen the list.
  setFocusPolicy(Qt::StrongFocus);
  setEditable(false);
  addItems(items);
  setCurrentIndex(-1);
}

void DropList::setText(const QString& value) {
  const int i = findText(value, Qt::MatchExactly);
  if (i < 0) kv::raise(380, QStringLiteral("Invalid property value"));
  setCurrentIndex(i);
}

void DropList::userChoose(const QString& value) {
  const int i = findText(value, Qt::MatchExactly);
  if (i < 0) return;
  setCurrentIndex(i);
  emit activated(i);
}

void DropList::focusInEvent(QFocusEvent* e) {
  QComboBox::focusInEvent(e);
  emit gotFocus();
}

// --- arithmetic of the arrangements -------------------------------------------

namespace panelgrid {

double roundHalfEven(double x) {
  const int old = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double r = std::nearbyint(x);
  std::fesetround(old);
  return r;
}

void ComputePanelGrid(double available, const PanelMetrics& m, int enabled, int& columns, int& rows) {
  const double cell = m.W0 + m.C + 15.0;
  columns = cell > 0 ? static_cast<int>(roundHalfEven(available / cell)) : 1;
  if (available - columns * cell < 10.0) columns -= 1;
  if (columns < 1) columns = 1;
  rows = enabled <= 0 ? 0 : (enabled + columns - 1) / columns;
}

double floatingWidth(const PanelMetrics& m) { return 3 * (m.W0 + m.C + 15.0) + (2 * m.b + 10.0); }

double floatingHeight(const PanelMetrics& m, int enabled) {
  const int rows = enabled <= 0 ? 1 : (enabled + 2) / 3;
  const double lastY = m.T + (m.b + 10.0) + (rows - 1) * (m.H0 + 10.0);
  return lastY + m.H0 + (m.b + 10.0);
}

double horizontalHeight(const PanelMetrics& m, int rows) {
  return rows * m.H0 + m.T + (2 * m.b + 10.0 * (rows + 1));
}

double verticalWidth(const PanelMetrics& m) { return std::max(m.C, m.W0) + 2 * (m.b + 10.0); }

FloatingPlace floatingPlace(QPoint stored, int width, double full, double least, const QRect& area, int scrollBarWidth) {
  FloatingPlace p;
  const int top = std::max(area.top(), std::min(stored.y(), area.bottom() + 1 - qRound(least)));
  const double room = std::max<double>(area.bottom() + 1 - top, least);
  p.scroll = full > room + 0.5;
  const QSize size = p.scroll ? QSize(width + scrollBarWidth, qRound(room)) : QSize(width, qRound(full));
  p.rect = QRect(QPoint(std::max(area.left(), std::min(stored.x(), area.right() + 1 - size.width())), top), size);
  return p;
}

}  // namespace panelgrid

// --- drag state ------------------------------------------------------------------

void DockDrag::start(const QRectF& panelTwips, bool floating, int borderPixels, const QPointF& pressInTitleTwips) {
  side_ = drNone;
  frame_ = panelTwips;
  if (floating)
    grab_ = QPointF(borderPixels * tppX() + pressInTitleTwips.x(), borderPixels * tppY() + pressInTitleTwips.y());
  else
    grab_ = QPointF(0, 0);
}

bool DockDrag::track(double X, double Y, const Area& a) {
  const double top = panelgrid::roundHalfEven(a.strip);
  const double px = X / tppX(), py = Y / tppY();
  const auto in = [](double d) { return d < kBandPixels; };
  const bool left = in(px), right = in(a.width - px), upper = in(py - top), lower = in(a.height - py);
  const AlignQEnum before = side_;
  bool shown = false;
  switch (side_) {
    case drNone:
      // In a corner both frames are shown in turn; the later (top or bottom) stays.
      if (left) showLeft(a), shown = true;
      if (right) showRight(a), shown = true;
      if (upper) showTop(a), shown = true;
      if (lower) showBottom(a), shown = true;
      break;
    case drTop:
    case drBottom:
      if (side_ == drTop ? upper : lower) break;
      if (left) showLeft(a), shown = true;
      if (right) showRight(a), shown = true;
      if (side_ == before) showFloat(X, Y), shown = true;
      break;
    case drLeft:
    case drRight:
      if (side_ == drLeft ? left : right) break;
      if (upper) showTop(a), shown = true;
      if (lower) showBottom(a), shown = true;
      if (side_ == before) showFloat(X, Y), shown = true;
      break;
  }
  return shown;
}

void DockDrag::showTop(const Area& a) {
  frame_ = QRectF(0, 0, a.width * tppX(), kFramePixels * tppY());
  side_ = drTop;
}
void DockDrag::showBottom(const Area& a) {
  frame_ = QRectF(0, (a.height - kFramePixels) * tppY(), a.width * tppX(), kFramePixels * tppY());
  side_ = drBottom;
}
void DockDrag::showLeft(const Area& a) {
  frame_ = QRectF(0, 0, kFramePixels * tppX(), a.height * tppY());
  side_ = drLeft;
}
void DockDrag::showRight(const Area& a) {
  frame_ = QRectF((a.width - kFramePixels) * tppX(), 0, kFramePixels * tppX(), a.height * tppY());
  side_ = drRight;
}
void DockDrag::showFloat(double X, double Y) {
  const double w = floatingPanelSize.width() != 0 ? floatingPanelSize.width() : kFramePixels * tppX();
  const double h = floatingPanelSize.height() != 0 ? floatingPanelSize.height() : kFramePixels * tppY();
  frame_ = QRectF(X - grab_.x(), Y - grab_.y(), w, h);
  side_ = drNone;
}

// --- the panel -------------------------------------------------------------------

void QueryPanel::setCounterpartyDialogRunner(std::function<void(frmTCID*)> runner) {
  counterpartyRunner() = std::move(runner);
}

QueryPanel::QueryPanel(Pendrel* control) : kv::widgets::Panel(control), control_(control) {
  installDialogs();
  setObjectName(QStringLiteral("QueryPanel"));
  setBorderWidth(2);
  setBevelOuter(kv::widgets::pbRaised);
  setMouseTracking(true);
  installEventFilter(this);

  title_ = new kv::widgets::Panel(this);
  title_->setObjectName(QStringLiteral("TitlePanel"));
  title_->setCaption(QStringLiteral("Query Params"));
  title_->setAlignment(kv::widgets::paLeft);
  title_->setBevelOuter(kv::widgets::pbNone);
  {
    QPalette pal = title_->palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Active, QPalette::Highlight));
    pal.setColor(QPalette::WindowText, pal.color(QPalette::Active, QPalette::HighlightedText));
    title_->setPalette(pal);
    QFont f = title_->font();
    f.setBold(true);
    title_->setFont(f);
  }
  title_->resize(200, qRound(kTitleHeightTwips / tppY()));
  title_->setMouseTracking(true);
  title_->setCursor(Qt::SizeAllCursor);
  title_->installEventFilter(this);

  // The slots' page, scrolled below the title bar; the panel's surface shows through.
  slotArea_ = new QScrollArea(this);
  slotArea_->setObjectName(QStringLiteral("SlotArea"));
  slotArea_->setFrameShape(QFrame::NoFrame);
  slotArea_->setWidgetResizable(false);
  slotArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  slotArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  slotArea_->setFocusPolicy(Qt::NoFocus);
  slotPage_ = new QWidget;
  slotPage_->setObjectName(QStringLiteral("SlotPage"));
  slotArea_->setWidget(slotPage_);
  slotPage_->setAutoFillBackground(false);
  slotArea_->viewport()->setAutoFillBackground(false);
  for (QWidget* w : {static_cast<QWidget*>(slotPage_), slotArea_->viewport()}) {
    w->setMouseTracking(true);
    w->installEventFilter(this);
  }

  close_ = new QToolButton(title_);
  close_->setObjectName(QStringLiteral("CloseFilter"));
  close_->setText(QString(QChar(0x2715)));  // a close glyph
  close_->setToolTip(QStringLiteral("Hide"));
  close_->setAutoRaise(true);
  close_->setFocusPolicy(Qt::NoFocus);
  close_->setCursor(Qt::ArrowCursor);
  close_->resize(qRound(225 / tppX()), qRound(210 / tppY()));
  close_->setMouseTracking(true);
  close_->installEventFilter(this);
  connect(close_, &QToolButton::clicked, this, [this] {
    if (control_->BoundView()) kv::Steps()([&] { CloseQueryPanel(); });
  });

  outline_ = new QRubberBand(QRubberBand::Rectangle, control);
  outline_->setAttribute(Qt::WA_TransparentForMouseEvents);
  outline_->hide();

  // A floating panel is kept within reach when what shows of the control changes:
  // its window or a container moved or resized (the main window made smaller, the
  // report window moved, maximised or restored), a screen's available area changed
  // (a resolution, a desktop panel) or a screen went away.
  watchContainers();
  const auto watch = [this](QScreen* screen) {
    connect(screen, &QScreen::availableGeometryChanged, this, &QueryPanel::reachMayHaveChanged);
  };
  for (QScreen* screen : QGuiApplication::screens()) watch(screen);
  connect(qApp, &QGuiApplication::screenAdded, this, watch);
  connect(qApp, &QGuiApplication::screenRemoved, this, &QueryPanel::reachMayHaveChanged);
}

QueryPanel::~QueryPanel() {
  if (tcidForm_) delete tcidForm_.data();
}

frmTCID* QueryPanel::TCIDform() const { return tcidForm_.data(); }

kv::fennick::Merrow* QueryPanel::checkBox(int slot) const {
  if (slot < 0 || slot >= kFilterSlots) return nullptr;
  return boxes_.at(static_cast<std::size_t>(slot));
}

// --- building the slots ------------------------------------------------------------

void QueryPanel::SetupFilterControls() {
  const QSize design(qRound(kControlWidthTwips / tppX()), qRound(kControlHeightTwips / tppY()));

  for (int i = 0; i < 15; ++i) {
    auto* l = new QLabel(slotPage_);
    l->setObjectName(QStringLiteral("ValLabel(%1)").arg(i));
    valLabels_.at(static_cast<std::size_t>(i)) = l;
  }
  lblTypeDate_ = new QLabel(slotPage_);
  lblTypeDate_->setObjectName(QStringLiteral("lblTypeDate"));
  lblLoroNostro_ = new QLabel(slotPage_);
  lblLoroNostro_->setObjectName(QStringLiteral("lblLoroNostro"));
  lblTCID_ = new QLabel(slotPage_);
  lblTCID_->setObjectName(QStringLiteral("lblTCID"));

  for (int i = 0; i < 4; ++i) {
    auto* d = new kv::fennick::Tavish(slotPage_);
    d->setObjectName(QStringLiteral("DateReport(%1)").arg(i));
    dates_.at(static_cast<std::size_t>(i)) = d;
  }
  dates_[0]->setDesignSetting(QStringLiteral("allowall"), false);
  dates_[2]->setDesignSetting(QStringLiteral("allowall"), false);
  dates_[2]->setDesignSetting(QStringLiteral("globalsynchro"), std::int32_t(1));
  dates_[2]->setDesignSetting(QStringLiteral("topcontrol"), QStringLiteral("DateReport(3)"));
  dates_[2]->setDesignSetting(QStringLiteral("synchvalue"), true);
  dates_[3]->setDesignSetting(QStringLiteral("globalsynchro"), std::int32_t(1));
  dates_[3]->setDesignSetting(QStringLiteral("bootcontrol"), QStringLiteral("DateReport(2)"));
  dates_[3]->setDesignSetting(QStringLiteral("synchvalue"), true);

  combo1_ = new DropList({QStringLiteral("True"), QStringLiteral("False")}, slotPage_);
  combo1_->setObjectName(QStringLiteral("Combo1"));
  comboNetting_ = new DropList({QStringLiteral("All"), QStringLiteral("Yes"), QStringLiteral("No")}, slotPage_);
  comboNetting_->setObjectName(QStringLiteral("ComboNetting"));
  typeDate_ = new DropList({QStringLiteral("Confirm"), QStringLiteral("Value")}, slotPage_);
  typeDate_->setObjectName(QStringLiteral("TypeDate"));
  cptyBox_ = new ElapsedBut(slotPage_);
  cptyBox_->setObjectName(QStringLiteral("CptyBox"));
  legendBox_ = new ElapsedBut(slotPage_);
  legendBox_->setObjectName(QStringLiteral("LegendBox"));
  for (int slot = 0; slot < kFilterSlots; ++slot) {
    const char* name = boxName(slot);
    if (!name) continue;
    auto* b = new kv::fennick::Merrow(slotPage_);
    b->setObjectName(QString::fromLatin1(name));
    b->setMaxLine(slot == slotLoroNostro ? 3 : 4);
    boxes_.at(static_cast<std::size_t>(slot)) = b;
  }
  boxes_[slotAttributes]->setMaxLine(0);
  boxes_[slotAttributes]->setSorting(false);
  boxes_[slotLoroNostro]->setToolTip(QStringLiteral("Select LORO/NOSTRO Flag"));

  for (int slot = 0; slot < kFilterSlots; ++slot) {
    const int l = kSlotLabel[slot];
    QLabel* label = l >= 0 ? valLabels_.at(static_cast<std::size_t>(l))
                    : l == -1 ? lblTypeDate_
                    : l == -2 ? lblLoroNostro_
                              : lblTCID_;
    label->setText(QString::fromLatin1(kDesignCaption[slot]));
    label->setMouseTracking(true);
    label->installEventFilter(this);
    slotLabels_.at(static_cast<std::size_t>(slot)) = label;
    QWidget* c = nullptr;
    switch (slot) {
      case slotStartDate: c = dates_[0]; break;
      case slotEndDate: c = dates_[1]; break;
      case slotStartValDate: c = dates_[2]; break;
      case slotEndValDate: c = dates_[3]; break;
      case slotRelative: c = combo1_; break;
      case slotNetting: c = comboNetting_; break;
      case slotTypeDate: c = typeDate_; break;
      case slotCounterparty: c = cptyBox_; break;
      case slotCategory: c = legendBox_; break;
      default: c = boxes_.at(static_cast<std::size_t>(slot)); break;
    }
    c->resize(design);
    slotControls_.at(static_cast<std::size_t>(slot)) = c;
    // Nothing shows until a view enables its slots.
    label->hide();
    c->hide();
  }

  // The wheel over a filter that has not the keyboard focus scrolls the panel rather
  // than change the filter's value.
  for (QWidget* c : slotControls_) {
    c->installEventFilter(this);
    for (QWidget* inner : c->findChildren<QWidget*>()) inner->installEventFilter(this);
  }

  // Handlers.
  for (int slot = 0; slot < kFilterSlots; ++slot) {
    kv::fennick::Merrow* b = boxes_.at(static_cast<std::size_t>(slot));
    if (!b) continue;
    connect(b, &kv::fennick::Merrow::CheckChange, this, [this, slot](qint16 mode) { checkChanged(slot, mode); });
    if (const int id = kBoxStatus[slot])
      connect(b, &kv::fennick::Merrow::HintRequest, this, [this, id] { statusText(id); });
  }
  connect(comboNetting_, &QComboBox::activated, this, &QueryPanel::nettingChosen);
  connect(typeDate_, &QComboBox::activated, this, &QueryPanel::typeDateChosen);
  connect(combo1_, &QComboBox::activated, this, &QueryPanel::relativeChosen);
  connect(combo1_, &DropList::gotFocus, this, [this] { statusText(1031); });
  connect(comboNetting_, &DropList::gotFocus, this, [this] { statusText(1032); });
  connect(cptyBox_, &ElapsedBut::Click, this, &QueryPanel::counterpartyClicked);
  connect(cptyBox_, &ElapsedBut::MouseMove, this, [this] { statusText(1036); });
  connect(legendBox_, &ElapsedBut::Click, this, &QueryPanel::categoryClicked);
  connect(legendBox_, &ElapsedBut::MouseMove, this, [this] { statusText(1038); });
  for (int i = 0; i < 4; ++i) {
    connect(dates_[static_cast<std::size_t>(i)], &kv::fennick::Tavish::DateChange, this, [this, i] { dateChanged(i); });
    // The second range shows the texts of the first range's start and end.
    const int id = 1029 + (i % 2);
    connect(dates_[static_cast<std::size_t>(i)], &kv::fennick::Tavish::HintRequest, this, [this, id] { statusText(id); });
  }

  // The records, in the order of the slot table.
  kv::Steps steps;
  steps([&] {
    boxes_[slotDesk]->setTypeData(2);
    boxes_[slotDesk]->setArrayData(Utils::state().DeskList);
  });
  steps([&] {
    boxes_[slotLoroNostro]->setTypeData(2);
    boxes_[slotLoroNostro]->setArrayData(textList({"LORO", "NOSTRO", "NONE"}));
  });
  steps([&] {
    boxes_[slotClient]->setTypeData(2);
    boxes_[slotClient]->setArrayData(textList({"Client", "Non Client"}));
  });
  kv::analysis::FilterControls& records = control_->FilterControls();
  records = {};
  for (int slot = 0; slot < kFilterSlots; ++slot) {
    FilterControl& r = records.at(static_cast<std::size_t>(slot));
    r.Common = slotControls_.at(static_cast<std::size_t>(slot));
    r.lbCaption = slotLabels_.at(static_cast<std::size_t>(slot));
    r.Enabled = false;
  }
}

// --- slot handlers ---------------------------------------------------------------------

void QueryPanel::statusText(int id) { control_->ShowStatusText(text(id)); }

// A filter value changed: the undo tool is offered (first date range and the other
// filters) and no stored filter shows as chosen any more.
void QueryPanel::filterChanged(bool enableUndo) {
  kv::widgets::Toolbar* menu = control_->mainMenu();
  if (!menu) return;
  kv::Steps steps;
  if (enableUndo) steps([&] { menu->item(QStringLiteral("ID_undo")).setEnabled(true); });
  steps([&] { menu->item(QStringLiteral("ID_ListParams")).setListIndex(-1); });
}

void QueryPanel::checkChanged(int slot, qint16 mode) {
  AnalysisView* view = control_->BoundView();
  if (!view || mode != 0) return;
  kv::fennick::Merrow* b = boxes_.at(static_cast<std::size_t>(slot));
  filterChanged(true);
  FilterValues& f = view->Filters();
  kv::Steps steps;
  switch (slot) {
    case slotDealType: steps([&] { f.Deal = b->arrayChecked(); }); break;
    case slotPair:
      // A view that shows the currency box keeps the pairs apart from the currencies.
      steps([&] {
        if (!boxes_[slotCurrency]->isHidden()) {
          if (!view->has(Family::Pair2)) kv::raise(kv::err::MemberNotFound);
          f.Pair2 = b->arrayChecked();
        } else {
          f.Pair = b->arrayChecked();
        }
      });
      steps([&] { f.PairIDArray = b->arrayCheckedId(); });
      break;
    case slotCurrency:
      steps([&] { f.Pair = b->arrayChecked(); });
      steps([&] { f.CcyIDArray = b->arrayCheckedId(); });
      break;
    case slotDealer: steps([&] { f.Dealer = b->arrayChecked(); }); break;
    case slotDesk:
      steps([&] { f.Status = b->arrayChecked(); });
      steps([&] { f.DeskIDArray = b->arrayCheckedId(); });
      break;
    case slotLoroNostro: steps([&] { f.LoroNostro = b->arrayChecked(); }); break;
    case slotLocalTCID: steps([&] { f.TCID = b->arrayChecked(); }); break;
    case slotAttributes:
      if (view->has(Family::Attributes)) {
        steps([&] { f.Attributes = b->arrayChecked(); });
        steps([&] { f.AttributesID = b->arrayCheckedId(); });
      }
      break;
    case slotClient: steps([&] { f.Client = b->arrayChecked(); }); break;
    default: break;
  }
}

void QueryPanel::nettingChosen() {
  AnalysisView* view = control_->BoundView();
  if (!view) return;
  const QString chosen = comboNetting_->currentText();
  if (view->Filters().Netting == chosen) return;
  view->Filters().Netting = chosen;
  filterChanged(true);
}

void QueryPanel::typeDateChosen() {
  AnalysisView* view = control_->BoundView();
  if (!view) return;
  view->Filters().TypeDate = typeDate_->currentText();
  filterChanged(true);
}

// The dialog writes the view's Bank itself and reports OK through Quite; a cancel
// leaves the view and the box as they were. Either way the filter counts as touched:
// undo is offered and no stored filter shows as chosen.
void QueryPanel::counterpartyClicked() {
  AnalysisView* view = control_->BoundView();
  if (!view) return;
  if (tcidForm_) tcidForm_->deleteLater();
  tcidForm_ = new frmTCID;
  tcidForm_->CurPage = view;
  connect(tcidForm_, &frmTCID::Quite, this, &QueryPanel::counterpartyChosen);
  if (counterpartyRunner()) counterpartyRunner()(tcidForm_);
  else tcidForm_->exec();
  filterChanged(true);
}

void QueryPanel::counterpartyChosen(const QString& title) {
  filterChanged(true);
  cptyBox_->setTitul(title);
}

void QueryPanel::categoryClicked() {
  AnalysisView* view = control_->BoundView();
  if (!view) return;
  QString caption = legendBox_->Titul();
  kv::Value keys = view->Filters().KeyArray;
  if (!kv::analysisservices::UserContext::instance().SelectCategories(keys, caption)) return;
  filterChanged(true);
  legendBox_->setTitul(caption);
  view->Filters().KeyArray = keys;
}

void QueryPanel::relativeChosen() {
  AnalysisView* view = control_->BoundView();
  if (!view || switchingRelative_) return;
  const bool r = combo1_->currentText() == QLatin1String("True");
  if (dates_[0]->relative() == r) return;
  switchingRelative_ = true;
  kv::Steps steps;
  steps([&] { view->Filters().Relative = r; });
  steps([&] { dates_[0]->setRelative(r); });
  // Hidden date controls keep their mode.
  for (int i = 1; i < 4; ++i)
    steps([&] {
      kv::fennick::Tavish* d = dates_.at(static_cast<std::size_t>(i));
      if (!d->isHidden() && d->relative() != r) d->setRelative(r);
    });
  switchingRelative_ = false;
}

void QueryPanel::dateChanged(int index) {
  AnalysisView* view = control_->BoundView();
  if (!view || Utils::state().FilterLoading || switchingRelative_) return;
  kv::Steps steps;
  kv::fennick::Tavish* changed = dates_.at(static_cast<std::size_t>(index));
  kv::fennick::Tavish* partner = dates_.at(static_cast<std::size_t>(index ^ 1));
  // The start of a range may not lie after its end: the changed end snaps back
  // onto the other one.
  steps([&] {
    if (partner->isHidden()) return;
    const kv::Value start = dates_.at(static_cast<std::size_t>(index & ~1))->retDate();
    const kv::Value end = dates_.at(static_cast<std::size_t>(index | 1))->retDate();
    if (isAllText(start) || isAllText(end)) return;
    if (start.toDate().serial > end.toDate().serial) {
      ++beeps_;
      kv::sys::beep();
      changed->setRetDate(partner->retDate());
    }
  });
  FilterValues& f = view->Filters();
  kv::Value* dateMember = nullptr;
  kv::Value* offsetMember = nullptr;
  switch (index) {
    case 0: dateMember = &f.ValDate, offsetMember = &f.ValLong; break;
    case 1: dateMember = &f.EndDate, offsetMember = &f.EndLong; break;
    case 2: dateMember = &f.ValDate1, offsetMember = &f.ValLong1; break;
    default: dateMember = &f.EndDate1, offsetMember = &f.EndLong1; break;
  }
  steps([&] { *dateMember = changed->retDate(); });
  steps([&] { *offsetMember = kv::Value(changed->retLong().toInt32()); });
  if (isAllText(*dateMember)) *offsetMember = kv::Value(QStringLiteral("All"));
  filterChanged(index < 2);
}

// --- layout ----------------------------------------------------------------------------

bool QueryPanel::slotEnabled(int slot) const {
  AnalysisView* view = control_->BoundView();
  if (!view) return true;  // an unreadable flag counts as enabled
  return view->QPControl(slot).Enabled;
}

int QueryPanel::CountEnabledSlots() const {
  AnalysisView* view = control_->BoundView();
  if (!view) return 8;
  int n = 0;
  for (int i = 0; i < kFilterSlots; ++i) n += view->QPControl(i).Enabled ? 1 : 0;
  return n;
}

double QueryPanel::EqualizeCaptionWidths() {
  int widest = 0;
  for (QLabel* l : slotLabels_)
    if (l) widest = std::max(widest, l->sizeHint().width());
  for (QLabel* l : slotLabels_)
    if (l) l->resize(widest, l->sizeHint().height());
  return widest;
}

PanelMetrics QueryPanel::metrics() {
  PanelMetrics m;
  m.b = borderWidth();
  m.T = title_->height();
  QWidget* first = slotControls_[0];
  m.W0 = first ? first->width() : 0;
  m.H0 = first ? first->height() : 0;
  m.C = EqualizeCaptionWidths();
  return m;
}

void QueryPanel::placeInPanel(QWidget* w, double x, double y) {
  // The page begins inside the border, below the title bar.
  const int b = borderWidth();
  w->move(qRound(x) - b, qRound(y) - b - title_->height());
}

void QueryPanel::scrollSlots(const QWheelEvent& wheel) {
  // The scroll bar gets a copy of its own: a copy is not the mouse's event, so the
  // toolkit neither gives the bar the focus nor passes the wheel on from it.
  QScrollBar* bar = slotArea_->verticalScrollBar();
  const QPointF at = bar->mapFromGlobal(wheel.globalPosition());
  QWheelEvent copy(at, wheel.globalPosition(), wheel.pixelDelta(), wheel.angleDelta(), wheel.buttons(),
                   wheel.modifiers(), wheel.phase(), wheel.inverted(), wheel.source(), wheel.pointingDevice());
  QApplication::sendEvent(bar, &copy);
}

int QueryPanel::scrollBarWidth() const { return slotArea_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, slotArea_); }

void QueryPanel::fitSlotArea(double contentBottom, bool scroll) {
  const int b = borderWidth();
  const int top = b + title_->height();
  slotArea_->setVerticalScrollBarPolicy(scroll ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  const QRect inner(b, top, qMax(width() - 2 * b, 0), qMax(height() - b - top, 0));
  slotArea_->setGeometry(inner);
  // The page is as wide as the room beside the scroll bar and, when it scrolls, as
  // high as the slots; otherwise it is the area's own height, so that it does not
  // move under the wheel by the border the slots' last margin counts.
  const int pageWidth = qMax(inner.width() - (scroll ? scrollBarWidth() : 0), 0);
  slotPage_->resize(pageWidth, scroll ? qMax(qRound(contentBottom) - top, inner.height()) : inner.height());
  slotArea_->raise();
  title_->raise();
}

// Fills rows left to right by count; captions are centred vertically on their
// controls. lastY is the top of the last row.
void QueryPanel::rowFlow(int columns, double& lastY) {
  const PanelMetrics m{static_cast<double>(borderWidth()), static_cast<double>(title_->height()),
                       static_cast<double>(slotControls_[0]->width()), static_cast<double>(slotControls_[0]->height()),
                       0};
  double x = m.b + 10, y = m.T + m.b + 10;
  int column = 0;
  for (int slot = 0; slot < kFilterSlots; ++slot) {
    QLabel* caption = slotLabels_.at(static_cast<std::size_t>(slot));
    QWidget* c = slotControls_.at(static_cast<std::size_t>(slot));
    const bool on = slotEnabled(slot);
    caption->setVisible(on);
    c->setVisible(on);
    if (!on) continue;
    if (++column > columns) {
      column = 1;
      x = m.b + 10;
      y += m.H0 + 10;
    }
    placeInPanel(caption, x, y + (c->height() - caption->height()) / 2.0);
    x += caption->width() + 5;
    caption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    placeInPanel(c, x, y);
    x += c->width() + 10;
  }
  lastY = y;
}

QRect QueryPanel::reachableArea() const {
  // The control as far as its containers show it (a child window partly outside its
  // frame's client area shows only the rest).
  QRect shown = control_->rect();
  for (QWidget* w = control_->parentWidget(); w; w = w->parentWidget()) {
    shown &= QRect(control_->mapFrom(w, QPoint(0, 0)), w->size());
    if (w->isWindow()) break;
  }
  if (shown.isEmpty()) return control_->rect();
  // Of that, the part on the available area of the screen the panel is on, else of
  // the window's screen.
  const auto on = [&](const QScreen* screen) {
    if (!screen) return QRect();
    const QRect available = screen->availableGeometry();
    return shown & QRect(control_->mapFromGlobal(available.topLeft()), available.size());
  };
  QRect r = on(QGuiApplication::screenAt(control_->mapToGlobal(pos())));
  if (r.isEmpty()) r = on(control_->screen());
  return r.isEmpty() ? shown : r;
}

void QueryPanel::watchContainers() {
  for (const QPointer<QWidget>& w : containers_)
    if (w) w->removeEventFilter(this);
  containers_.clear();
  for (QWidget* w = control_; w; w = w->parentWidget()) {
    w->installEventFilter(this);
    containers_.emplace_back(w);
    if (w->isWindow()) break;
  }
}

void QueryPanel::reachMayHaveChanged() {
  if (reachCheckQueued_) return;
  reachCheckQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        reachCheckQueued_ = false;
        keepWithinReach();
      },
      Qt::QueuedConnection);
}

void QueryPanel::keepWithinReach() {
  if (qpDock_ != drNone || !floating_.valid || isHidden() || !control_->isVisible() || !control_->BoundView()) return;
  if (window()->isMinimized()) return;
  const panelgrid::FloatingPlace place = panelgrid::floatingPlace(floating_.stored, floating_.width, floating_.full,
                                                                  floating_.least, reachableArea(), scrollBarWidth());
  if (place.rect == geometry()) return;
  control_->PlaceQueryPanel();
  control_->FitTablePanel();
}

void QueryPanel::ArrangeFloatingPanel() {
  const PanelMetrics m = metrics();
  resize(qRound(panelgrid::floatingWidth(m)), height());
  double lastY = 0;
  rowFlow(3, lastY);
  // The panel lies wholly where the user can reach it and keeps its place where it
  // can (at least its title and one row show). The stored place stays as it is.
  floating_.valid = true;
  floating_.stored = pos();
  floating_.width = width();
  floating_.full = lastY + m.H0 + (m.b + 10);
  floating_.least = panelgrid::floatingHeight(m, 1);
  const panelgrid::FloatingPlace place = panelgrid::floatingPlace(floating_.stored, floating_.width, floating_.full,
                                                                  floating_.least, reachableArea(), scrollBarWidth());
  setGeometry(place.rect);
  fitSlotArea(floating_.full, place.scroll);
  drag_.floatingPanelSize = QSizeF(width() * tppX(), height() * tppY());
}

void QueryPanel::ArrangeHorizontalPanel() {
  const PanelMetrics m = metrics();
  const double available = width() - 2 * m.b;
  const int enabled = CountEnabledSlots();
  int columns = 1, rows = 0;
  panelgrid::ComputePanelGrid(available, m, enabled, columns, rows);
  double full = panelgrid::horizontalHeight(m, rows);
  // Rows that would leave the grid less than its room scroll in a lower panel (at
  // least the title and one row), the columns counted beside the scroll bar.
  const double most = std::max<double>(control_->clientArea().height() - kGridRoomPixels, panelgrid::horizontalHeight(m, 1));
  const bool scroll = full > most + 0.5;
  if (scroll) {
    panelgrid::ComputePanelGrid(available - scrollBarWidth(), m, enabled, columns, rows);
    full = panelgrid::horizontalHeight(m, rows);
  }
  resize(width(), qRound(scroll ? most : full));
  double lastY = 0;
  rowFlow(columns, lastY);
  fitSlotArea(full, scroll);
}

void QueryPanel::ArrangeVerticalPanel() {
  const PanelMetrics m = metrics();
  const double columnWidth = panelgrid::verticalWidth(m);
  // The column's height decides the scroll bar: slots below the panel's end scroll
  // into view, beside a scroll bar that widens the panel.
  double y = m.T + m.b + 10;
  for (int slot = 0; slot < kFilterSlots; ++slot) {
    if (!slotEnabled(slot)) continue;
    y += slotLabels_.at(static_cast<std::size_t>(slot))->height() + 5;
    y += slotControls_.at(static_cast<std::size_t>(slot))->height() + 10;
  }
  const double full = y;
  const bool scroll = full > height() - m.b + 0.5;
  resize(qRound(columnWidth) + (scroll ? scrollBarWidth() : 0), height());
  const int centreWidth = qRound(columnWidth);
  y = m.T + m.b + 10;
  for (int slot = 0; slot < kFilterSlots; ++slot) {
    QLabel* caption = slotLabels_.at(static_cast<std::size_t>(slot));
    QWidget* c = slotControls_.at(static_cast<std::size_t>(slot));
    const bool on = slotEnabled(slot);
    caption->setVisible(on);
    c->setVisible(on);
    if (!on) continue;
    placeInPanel(caption, (centreWidth - caption->width()) / 2, y);
    y += caption->height() + 5;
    caption->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    placeInPanel(c, (centreWidth - c->width()) / 2, y);
    y += c->height() + 10;
  }
  fitSlotArea(full, scroll);
}

void QueryPanel::PlaceQueryPanel() {
  // Hidden while the slots move, so the user sees one redraw. A filter that has the
  // keyboard focus keeps it: hiding passes the focus on to the next control, and the
  // control lays itself out whenever the focus comes back into it (a filter's list
  // closing, the window activated).
  QPointer<QWidget> focus = QApplication::focusWidget();
  if (focus && !isAncestorOf(focus)) focus = nullptr;
  const auto keepFocus = qScopeGuard([&] {
    if (focus && focus->isVisible() && QApplication::focusWidget() != focus) focus->setFocus(Qt::OtherFocusReason);
  });
  if (isVisible()) hide();
  AnalysisView* view = control_->BoundView();
  if (!view) kv::raise(kv::err::ObjectVariableNotSet);
  AllSettings s = view->ViewSetting();
  const QRect area = control_->clientArea();
  kv::Steps steps;
  switch (s.QPAlign) {
    case drNone: {
      qpDock_ = drNone;
      if (s.QPPositionX < 0) {
        s.QPPositionX = 0;
        view->setViewSetting(s);
      }
      move(qRound(s.QPPositionX / tppX()), qRound(s.QPPositionY / tppY()));
      steps([&] { ArrangeFloatingPanel(); });
      raise();
      break;
    }
    case drTop:
    case drBottom: {
      qpDock_ = s.QPAlign;
      resize(area.width(), height());
      steps([&] { ArrangeHorizontalPanel(); });
      move(area.left(), s.QPAlign == drTop ? area.top() : area.bottom() + 1 - height());
      break;
    }
    case drLeft:
    case drRight: {
      qpDock_ = s.QPAlign;
      resize(width(), qMax(area.height(), 0));
      steps([&] { ArrangeVerticalPanel(); });
      resize(width(), qMax(area.height(), 0));
      move(s.QPAlign == drLeft ? area.left() : area.right() + 1 - width(), area.top());
      break;
    }
    default: break;  // an unknown side: no docking, no arrangement
  }
  const int b = borderWidth();
  steps([&] {
    title_->setGeometry(b, b, qMax(width() - 2 * b, 0), title_->height());
  });
  steps([&] { close_->move(title_->width() - 1 - close_->width(), 1); });
  setVisible(s.QPVisible);
}

void QueryPanel::FitTablePanel() {
  QWidget* table = control_->tablePanel();
  if (!table) return;
  const QRect area = control_->clientArea();
  bool visible = true;
  if (AnalysisView* view = control_->BoundView()) visible = view->ViewSetting().QPVisible;
  if (!visible) {
    table->setGeometry(area);
    return;
  }
  switch (qpDock_) {
    case drTop: table->setGeometry(area.left(), area.top() + height(), area.width(), qMax(area.height() - height(), 0)); break;
    case drBottom: table->setGeometry(area.left(), area.top(), area.width(), qMax(area.height() - height(), 0)); break;
    case drLeft: table->setGeometry(area.left() + width(), area.top(), qMax(area.width() - width(), 0), area.height()); break;
    case drRight: table->setGeometry(area.left(), area.top(), qMax(area.width() - width(), 0), area.height()); break;
    default: table->setGeometry(area); break;
  }
  // A floating panel lies over the grid.
  if (qpDock_ == drNone) raise();
}

// --- docking ---------------------------------------------------------------------------

DockDrag::Area QueryPanel::dragArea() const {
  return DockDrag::Area{static_cast<double>(control_->width()), static_cast<double>(control_->height()),
                        static_cast<double>(control_->clientArea().top())};
}

void QueryPanel::beginDrag(const QPoint& pressInTitle) {
  if (isHidden()) return;
  const QRectF panel(x() * tppX(), y() * tppY(), width() * tppX(), height() * tppY());
  drag_.start(panel, qpDock_ == drNone, borderWidth(), QPointF(pressInTitle.x() * tppX(), pressInTitle.y() * tppY()));
  dragging_ = true;
  framePointer_ = title_->mapTo(control_, pressInTitle);
  showOutline(framePointer_);
  outline_->show();
  outline_->raise();
}

QWidget* QueryPanel::surfaceAt(const QPoint& controlPos) const {
  QWidget* w = control_->childAt(controlPos);
  if (!w) return nullptr;
  QWidget* grid = control_->mainTable();
  if (grid && (w == grid || grid->isAncestorOf(w))) return grid;
  if (w == this || w == title_) return w;
  for (QLabel* l : valLabels_)
    if (w == l) return w;
  // The page the slots lie on, and its scroll bar, are the panel's body.
  if (w == slotPage_ || ((w == slotArea_ || slotArea_->isAncestorOf(w)) && !slotPage_->isAncestorOf(w)))
    return const_cast<QueryPanel*>(this);
  return nullptr;
}

void QueryPanel::showOutline(const QPoint& controlPos) {
  const QRectF f = drag_.frame();
  QRect r(qRound(f.x() / tppX()), qRound(f.y() / tppY()), qRound(f.width() / tppX()), qRound(f.height() / tppY()));
  outline_->setGeometry(r.translated(controlPos - framePointer_));
}

void QueryPanel::dragMove(const QPoint& controlPos) {
  if (!dragging_) return;
  if (surfaceAt(controlPos) && drag_.track(controlPos.x() * tppX(), controlPos.y() * tppY(), dragArea()))
    framePointer_ = controlPos;
  showOutline(controlPos);
}

void QueryPanel::dragRelease(const QPoint& controlPos) {
  if (!dragging_) return;
  dragging_ = false;
  outline_->hide();
  if (!surfaceAt(controlPos)) return;
  kv::Steps()([&] { DockQueryPanel(controlPos.x() * tppX(), controlPos.y() * tppY()); });
}

void QueryPanel::DockQueryPanel(double X, double Y) {
  AnalysisView* view = control_->BoundView();
  if (!view) return;
  const AlignQEnum side = drag_.side();
  if (side != drNone && side == view->ViewSetting().QPAlign) return;
  AllSettings& s = control_->CurrentSettings();
  if (side == drNone) {
    const QPointF grab = drag_.grabOffset();
    if (grab.x() == 0) {
      s.QPPositionX = static_cast<float>(X);
      s.QPPositionY = static_cast<float>(Y);
    } else {
      s.QPPositionX = static_cast<float>(X - grab.x());
      s.QPPositionY = static_cast<float>(Y - grab.y());
    }
  } else {
    s.QPPositionX = 0;
    s.QPPositionY = 0;
  }
  s.QPAlign = side;
  view->setViewSetting(s);
  control_->PlaceQueryPanel();
  control_->FitTablePanel();
}

void QueryPanel::CloseQueryPanel() {
  AnalysisView* view = control_->BoundView();
  if (!view) return;
  kv::Steps steps;
  hide();
  control_->CurrentSettings().QPVisible = false;
  steps([&] { view->setViewSetting(control_->CurrentSettings()); });
  steps([&] { control_->mainMenu()->item(QStringLiteral("ID_Filter")).setState(0); });
  steps([&] { control_->mainMenu()->Refresh(); });
  steps([&] { control_->FitTablePanel(); });
}

bool QueryPanel::eventFilter(QObject* watched, QEvent* e) {
  // The control and its containers: what shows of the control may change.
  if (std::any_of(containers_.begin(), containers_.end(), [&](const QPointer<QWidget>& w) { return w == watched; })) {
    switch (e->type()) {
      case QEvent::ParentChange:
        watchContainers();
        reachMayHaveChanged();
        break;
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::WindowStateChange: reachMayHaveChanged(); break;
      default: break;
    }
    return false;
  }
  // Only the mouse events are mouse events: the cast waits for the type.
  const auto mouse = [e] { return static_cast<const QMouseEvent*>(e); };
  switch (e->type()) {
    case QEvent::MouseButtonPress:
      if (watched == title_ && mouse()->button() == Qt::LeftButton) beginDrag(mouse()->position().toPoint());
      break;
    case QEvent::MouseMove:
      if (watched == title_ && dragging_) {
        dragMove(control_->mapFromGlobal(mouse()->globalPosition().toPoint()));
        break;
      }
      if (mouse()->buttons() != Qt::NoButton) break;
      // Handled here, so that the move does not reach the panel behind as well.
      if (watched == this || watched == title_ || watched == slotPage_ || watched == slotArea_->viewport()) {
        statusText(1020);
        return watched != this;
      }
      if (watched == close_) {
        statusText(13018);
        return true;
      }
      for (int i = 0; i < 15; ++i) {
        if (watched != valLabels_.at(static_cast<std::size_t>(i))) continue;
        if (kLabelStatus[i]) statusText(kLabelStatus[i]);
        else control_->ShowStatusText(Utils::state().StatusText);
        return true;
      }
      // The other captions show nothing and hide the panel's text.
      if (std::find(slotLabels_.begin(), slotLabels_.end(), watched) != slotLabels_.end()) return true;
      break;
    case QEvent::Wheel: {
      auto* w = qobject_cast<QWidget*>(watched);
      if (!w || !slotPage_->isAncestorOf(w)) break;
      // A filter changes by the wheel only once the user gave it the focus, by a click
      // into it or by the keyboard (no filter takes the focus from the wheel); any
      // other wheel over a filter scrolls the panel, which does nothing where the
      // slots fit.
      QWidget* focus = QApplication::focusWidget();
      for (QWidget* c : slotControls_) {
        if (c != w && !c->isAncestorOf(w)) continue;
        if (focus && (focus == c || c->isAncestorOf(focus))) break;
        scrollSlots(*static_cast<QWheelEvent*>(e));
        e->accept();
        return true;
      }
      break;
    }
    case QEvent::MouseButtonRelease:
      if (watched == title_) {
        if (mouse()->button() == Qt::LeftButton && dragging_)
          dragRelease(control_->mapFromGlobal(mouse()->globalPosition().toPoint()));
        else if (mouse()->button() == Qt::RightButton)
          kv::Steps()([&] { control_->mainMenu()->showPopupMenu(QStringLiteral("ID_FilterMenu")); });
      } else if (watched == close_) {
        kv::Steps()([&] {
          if (control_->mainTable()) control_->mainTable()->setFocus();
        });
      }
      break;
    default: break;
  }
  return kv::widgets::Panel::eventFilter(watched, e);
}

}  // namespace kv::analysis
