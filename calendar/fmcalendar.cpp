/*
 * Lays out and runs the calendar window: a toolbar with a progress animation, a tree of currency
 * and calendar nodes beside a read-only day grid, and a status bar. Init fills the tree from the
 * dictionary's currency records and from CldAllInfo, then binds the grid columns, the holiday-type
 * value list and the colour conditions. Choosing a calendar node runs CldGetMain and hands its
 * days to the grid, and computeCell derives four unbound columns from each day's FullDate. Toolbar
 * clicks reach executeTool, whose commands refresh the tree, create calendars, assign holidays
 * through fmEnterHolidays or except days through CldIUMain, then reload the days. closeWindow and
 * the destructor share closed_, so the grid layout and placement are saved at most once.
 */
#include "calendar/fmcalendar.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "calendar/dayrules.h"
#include "calendar/dialogs.h"
#include "calendar/fmenterholidays.h"
#include "calendar/gridfields.h"
#include "calendar/procrunner.h"
#include "calendar/services.h"
#include "components/component.h"
#include "components/dispatch.h"
#include "system/system.h"
#include "widgets/animation.h"
#include "widgets/boundgrid.h"
#include "widgets/splitter.h"
#include "widgets/toolbar.h"

namespace kv::tamrio {

namespace {

using kv::widgets::Toolbar;
using kv::widgets::ToolbarTool;

// Item data role that holds each node's key; nodeKey reads it and node() searches by it, so the
// shown text can differ from the key (a calendar node shows only its year).
constexpr int kKeyRole = Qt::UserRole + 1;

// One toolbar tool: key is what executeTool compares, kind goes to addTool, caption is the shown
// text, description feeds the tooltip and the status bar.
struct ToolDef {
  const char* key;
  int kind;
  const char* caption;
  const char* description;
};

// buildToolbar creates every tool from this table; the keys must match executeTool's strings
// exactly, and ID_StatesMenu is filled in buildToolbar with the four Assign and Except tools.
const ToolDef kTools[] = {
    {"ID_Refresh", kv::widgets::tkButton, "Refresh", "Refresh all"},
    {"ID_New", kv::widgets::tkButton, "New", "Create new calendar"},
    {"ID_Expand", kv::widgets::tkButton, "Expand", "Expand currency nodes"},
    {"ID_Collapse", kv::widgets::tkButton, "Collapse", "Collapse currency nodes"},
    {"ID_ShowHide", kv::widgets::tkStateButton, "Show or hide headers group", "Show or hide headers group"},
    {"ID_ExpandGrid", kv::widgets::tkButton, "Expand all grid", "Expand all grid"},
    {"ID_CollapseGrid", kv::widgets::tkButton, "Collapse all grid", "Collapse all grid"},
    {"ID_ExpSel", kv::widgets::tkButton, "Expand selection", "Expand selection"},
    {"ID_Copy", kv::widgets::tkButton, "Copy rows from grid to clipboard", "Copy rows from grid to clipboard"},
    {"ID_AssignSingle", kv::widgets::tkButton, "Assign holiday for single day ...", "Assign holiday for single day"},
    {"ID_AssignMany", kv::widgets::tkButton, "Assign group holidays for calendar ...", "Assign group holidays for calendar"},
    {"ID_Except", kv::widgets::tkButton, "Except day from holidays list", "Except day from holidays list"},
    {"ID_Except2", kv::widgets::tkButton, "Except day from holiday list with message ...",
     "Except day from holiday list with message"},
    {"ID_StatesMenu", kv::widgets::tkMenu, "StatesMenu", ""},
};

// Format conditions of the day types: key, type, colour (0x00BBGGRR), bold.
struct DayFormat {
  // Name given to the format condition when it is added.
  const char* key;
  // HolidayType value; the condition compares the column against this value's text in the value
  // list, not against the number.
  int type;
  std::uint32_t color;
  bool bold;
};
// setupDayFormats adds one condition per entry; rows of other types keep the grid's default style.
const DayFormat kDayFormats[] = {
    {"FC_Holiday", 2, 0x0000FF, true},
    {"FC_Celebrate", 3, 0xFF00FF, true},
    {"FC_HolidayPoint", 4, 0xFF00FF, false},
};

// Unbound columns that computeCell fills; the index in this array picks the case in computeCell's
// switch, so the order must match it.
const char* const kComputed[] = {"DayOfYear", "DayOfMonth", "Month", "MonthName"};

// Gives an empty key for a null item, so callers can pass currentItem() unchecked.
QString nodeKey(const QTreeWidgetItem* item) { return item ? item->data(0, kKeyRole).toString() : QString(); }

// "K12" -> 12; "K12_2003" -> 12.
int currencyOfKey(const QString& key) {
  // With no '_' the length is -1 (rest of string): "K12" gives mid(1,-1) = "12"; "K12_2003" has us
  // = 3, so mid(1,2) = "12". A non-numeric id becomes 0.
  const int us = key.indexOf(QLatin1Char('_'));
  return key.mid(1, us < 0 ? -1 : us - 1).toInt();
}

// Paints a 16x16 picture at run time: a page with a red top bar and a dot grid for a calendar,
// else a round coin marked "$".
QPixmap drawIcon(bool calendar) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  if (calendar) {
    p.setPen(QColor(0x40, 0x40, 0x40));
    p.setBrush(Qt::white);
    p.drawRect(1, 2, 13, 12);
    p.fillRect(2, 3, 12, 3, QColor(0xC0, 0x30, 0x30));
    p.setPen(QColor(0x60, 0x60, 0x60));
    // Three rows (y 8, 10, 12) by four columns (x 3, 6, 9, 12) make 12 dots.
    for (int y = 8; y <= 12; y += 2)
      for (int x = 3; x <= 12; x += 3) p.drawPoint(x, y);
  } else {
    p.setPen(QColor(0x8A, 0x6A, 0x10));
    p.setBrush(QColor(0xF2, 0xC8, 0x3C));
    p.drawEllipse(1, 1, 13, 13);
    p.setPen(QColor(0x8A, 0x6A, 0x10));
    QFont f = p.font();
    f.setPixelSize(10);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRect(1, 1, 14, 14), Qt::AlignCenter, QStringLiteral("$"));
  }
  return pm;
}

}  // namespace

// The static holds the icon, drawn on the first call only; later calls return that same icon.
QIcon currencyIcon() {
  static const QIcon icon(drawIcon(false));
  return icon;
}

// Drawn once on first use, like currencyIcon.
QIcon calendarIcon() {
  static const QIcon icon(drawIcon(true));
  return icon;
}

// Only a registry entry of Plugin kind with a non-empty location gives a folder; Init looks for
// the animation file there.
QString libraryFolder() {
  if (auto info = kv::com::Registry::instance().find(QStringLiteral("Tamrio.Calendar"));
      info && info->kind == kv::com::ClassKind::Plugin && !info->location.isEmpty())
    return QFileInfo(info->location).absolutePath();
  return QCoreApplication::applicationDirPath();
}

// ---------------------------------------------------------------- construction

// A window of its own that stays above its parent (the main window), sizable, with
// the usual buttons.
fmCalendar::fmCalendar(QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                          Qt::WindowCloseButtonHint) {
  // The object names are set to match the member names.
  setObjectName(QStringLiteral("fmCalendar"));
  setWindowTitle(QStringLiteral("Calendars"));
  setWindowIcon(calendarIcon());

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  ssspUp_ = new kv::widgets::Splitter(Qt::Horizontal, this);
  ssspUp_->setObjectName(QStringLiteral("ssspUp"));
  ssspUp_->setChildrenCollapsible(false);
  ssatb_ = new Toolbar;
  ssatb_->setObjectName(QStringLiteral("ssatb"));
  anim_ = new kv::widgets::Animation;
  anim_->setObjectName(QStringLiteral("anim"));
  ssspUp_->addPane(ssatb_);
  ssspUp_->addPane(anim_);
  // The toolbar takes all extra width; the animation keeps its own size.
  ssspUp_->setStretchFactor(0, 1);
  ssspUp_->setStretchFactor(1, 0);
  layout->addWidget(ssspUp_);

  sssp_ = new kv::widgets::Splitter(Qt::Horizontal, this);
  sssp_->setObjectName(QStringLiteral("sssp"));
  tvCalendar_ = new QTreeWidget;
  tvCalendar_->setObjectName(QStringLiteral("tvCalendar"));
  tvCalendar_->setHeaderHidden(true);
  tvCalendar_->setColumnCount(1);
  tvCalendar_->setRootIsDecorated(true);
  gexCalendar_ = new kv::widgets::BoundGrid;
  gexCalendar_->setObjectName(QStringLiteral("gexCalendar"));
  // Days are shown read-only; nothing is written back to the recordset.
  gexCalendar_->setAllowEdit(false);
  gexCalendar_->setWriteBack(false);
  gexCalendar_->setMultiSelect(true);
  gexCalendar_->setAllowHeaderSort(false);
  // The header height is given in twips and converted to pixels.
  gexCalendar_->setHeaderHeight(qRound(kv::sys::twipsToPixelsY(285)));
  gexCalendar_->setRowHeaders(true);
  gexCalendar_->setEmptyAreaColor(QApplication::palette().color(QPalette::Button));
  // Stays disabled until LoadDays gives it a calendar's days; UpdateTools reads this to enable the
  // grid tools.
  gexCalendar_->setEnabled(false);
  tvCalendar_->setMinimumWidth(120);
  sssp_->addPane(tvCalendar_, 150);
  sssp_->addPane(gexCalendar_, 600);
  sssp_->setStretchFactor(0, 0);
  sssp_->setStretchFactor(1, 1);
  layout->addWidget(sssp_, 1);

  // One stretched label carries the tool descriptions shown on hover.
  sbCalendar_ = new QStatusBar(this);
  sbCalendar_->setObjectName(QStringLiteral("sbCalendar"));
  sbCalendar_->setSizeGripEnabled(true);
  statusPanel_ = new QLabel;
  sbCalendar_->addWidget(statusPanel_, 1);
  layout->addWidget(sbCalendar_);

  // Runs after statusPanel_ and the grid exist: the mouseEnter handler writes to the label and
  // UpdateTools reads the grid's enabled state.
  buildToolbar();

  // Notes whether a mouse press made the change. Clicking a new node loads it here and sets the
  // flag, so the itemClicked that follows only clears it; clicking the node already current fires
  // no change, so itemClicked reloads it.
  connect(tvCalendar_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current) {
    mouseChoice_ = QApplication::mouseButtons() != Qt::NoButton;
    nodeChosen(current);
  });
  connect(tvCalendar_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
    // A press that made the node current has shown it already.
    if (mouseChoice_) {
      mouseChoice_ = false;
      return;
    }
    nodeChosen(item);
  });
  // Reloads only when the current node is not the one already shown.
  connect(tvCalendar_, &QTreeWidget::itemExpanded, this, [this] {
    if (tvCalendar_->currentItem() != shownNode_) nodeChosen(tvCalendar_->currentItem());
  });
  // Walks up from the current node. When its parent is the collapsed currency, the currency
  // becomes current with signals blocked, so the check below loads it once instead of twice.
  connect(tvCalendar_, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) {
    // Collapsing a currency whose calendar is selected selects the currency.
    for (QTreeWidgetItem* c = tvCalendar_->currentItem(); c; c = c->parent()) {
      if (c->parent() == item) {
        const QSignalBlocker block(tvCalendar_);
        tvCalendar_->setCurrentItem(item);
        break;
      }
    }
    if (tvCalendar_->currentItem() != shownNode_) nodeChosen(tvCalendar_->currentItem());
  });

  // Computed cells are filled on demand, one call per cell.
  connect(gexCalendar_, &kv::widgets::ReportGrid::unboundFetchData, this, &fmCalendar::computeCell);
  connect(gexCalendar_, &kv::widgets::ReportGrid::columnHeaderClick, this, [this](int column) {
    const kv::widgets::GridColumn* c = gexCalendar_->columns().at(column);
    if (!c) return;
    // Maps the header's indicator to the next order: 1 gives 0, -1 gives 1, anything else gives
    // -1.
    const int current = c->headerSortIndicator();
    const std::int16_t order = current == 1 ? 0 : current == -1 ? 1 : -1;
    kv::Steps()([&] { Service::SortByColumn(order, gexCalendar_, column); });
  });
  // Drawing is off while groups change and back on after afterGroupChange; the two signals must
  // stay paired.
  connect(gexCalendar_, &kv::widgets::ReportGrid::groupsChanging, this, [this] { suspendDrawing(this, true); });
  connect(gexCalendar_, &kv::widgets::ReportGrid::afterGroupChange, this, [this] {
    gexCalendar_->refreshGroups(true);
    suspendDrawing(this, false);
  });
  // Button 2 on a grid with rows opens the states menu at the cursor.
  connect(gexCalendar_, &kv::widgets::ReportGrid::mouseUp, this, [this](int button, int, double, double) {
    if (button != 2 || gexCalendar_->rowCount() == 0) return;
    ssatb_->showPopupMenu(QStringLiteral("ID_StatesMenu"), QCursor::pos());
    // The menu's tools told the status bar what they do; their menu gone, so is that.
    if (QMenu* menu = ssatb_->lastPopup()) connect(menu, &QMenu::aboutToHide, statusPanel_, &QLabel::clear);
  });

  // Default size in twips; a saved placement, when there is a key, replaces it.
  resize(qRound(kv::sys::twipsToPixelsX(8010)), qRound(kv::sys::twipsToPixelsY(5685)));
  kv::Steps()([&] {
    windowKey_ = calendarsWindowKey();
    RestoreWindowPlacement(*this, windowKey_);
  });
}

// Taken down with the main window while still open (the program ends): the layout
// and the placement are kept as on closing.
fmCalendar::~fmCalendar() {
  // closeWindow also sets closed_, so when the window was closed first nothing is saved again
  // here.
  if (closed_) return;
  closed_ = true;
  kv::Steps()([&] { Service::SaveGridLayout(gexCalendar_, QLatin1String(kLayoutKey)); });
  if (!windowKey_.isEmpty()) kv::Steps()([&] { SaveWindowPlacement(*this, windowKey_); });
}

fmEnterHolidays* fmCalendar::enterHolidays() const { return enterHolidays_; }

// Every tool gets the same category; the Assign and Except tools appear only in the states menu,
// not in the band.
void fmCalendar::buildToolbar() {
  for (const ToolDef& d : kTools) {
    ToolbarTool* t = ssatb_->addTool(QLatin1String(d.key), d.kind, QLatin1String(d.caption));
    t->setTexts(QLatin1String(d.caption), QLatin1String(d.description), QLatin1String(d.description));
    t->setCategory(QStringLiteral("General"));
  }
  ssatb_->addBand(QStringLiteral("ToolBar"),
                  {QStringLiteral("ID_Refresh"), QStringLiteral("ID_New"), QStringLiteral("ID_Expand"),
                   QStringLiteral("ID_Collapse"), QString(), QStringLiteral("ID_ShowHide"), QStringLiteral("ID_ExpandGrid"),
                   QStringLiteral("ID_CollapseGrid"), QStringLiteral("ID_ExpSel"), QStringLiteral("ID_Copy")});
  ssatb_->tool(QStringLiteral("ID_StatesMenu"))
      ->setMenuTools({QStringLiteral("ID_AssignSingle"), QStringLiteral("ID_AssignMany"), QString(),
                      QStringLiteral("ID_Except"), QStringLiteral("ID_Except2")});
  // Clicks go to executeTool by key; hovering a tool shows its description until the event filter
  // clears it.
  connect(ssatb_, &Toolbar::toolClick, this, [this](ToolbarTool* t) { executeTool(t->key()); });
  connect(ssatb_, &Toolbar::mouseEnter, this, [this](ToolbarTool* t) { statusPanel_->setText(t->description()); });
  ssatb_->installEventFilter(this);
  UpdateTools();
}

bool fmCalendar::eventFilter(QObject* watched, QEvent* e) {
  // Clears the tool description when the pointer leaves the toolbar, then passes the event on
  // unchanged.
  if (watched == ssatb_ && e->type() == QEvent::Leave) statusPanel_->setText(QString());
  return QWidget::eventFilter(watched, e);
}

QString fmCalendar::statusText() const { return statusPanel_->text(); }

// Searches only two levels, currencies and their direct calendars, and returns the first match or
// nullptr.
QTreeWidgetItem* fmCalendar::node(const QString& key) const {
  for (int i = 0; i < tvCalendar_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* top = tvCalendar_->topLevelItem(i);
    if (nodeKey(top) == key) return top;
    for (int j = 0; j < top->childCount(); ++j)
      if (nodeKey(top->child(j)) == key) return top->child(j);
  }
  return nullptr;
}

// A plain switch of updates; each true call needs a matching false call or the widget stops
// repainting.
void fmCalendar::suspendDrawing(QWidget* w, bool on) { w->setUpdatesEnabled(!on); }

// ---------------------------------------------------------------- initialisation

bool fmCalendar::Init(GridFields* RefGridFields, GridFields* RefHolidayHeaders) {
  // Set first: BindGridColumns and computeCell read headers_.
  headers_ = RefGridFields;
  kv::Steps()([&] {
    // Without the animation file the animation pane is hidden.
    if (!anim_->OpenOrHide(QDir(libraryFolder()).filePath(QStringLiteral("Progress.pra")))) anim_->hide();
  });
  // The steps must run in this order: calendars need the currency nodes, the value list needs
  // holidayTypes_ from LoadCalendars, and the formats need the value-list texts.
  if (!LoadCurrencies()) {
    ShowError(errLoadCurrency);
    closeWindow(true);
    return false;
  }
  if (!LoadCalendars()) {
    ShowError(errLoadCalendars);
    closeWindow(true);
    return false;
  }
  BindGridColumns(*gexCalendar_, *headers_);
  // Each failure closes with failedStart so the saved layout and placement stay untouched.
  if (!FillValueList(*gexCalendar_, QStringLiteral("HolidayType"), holidayTypes_, QStringLiteral("Description1"),
                     QStringLiteral("TID1"))) {
    ShowError(errLoadHolidayTypes);
    closeWindow(true);
    return false;
  }
  // holidayHeaders_ is used only by AssignHolidays.
  setupDayFormats();
  holidayHeaders_ = RefHolidayHeaders;
  kv::Steps()([&] { Service::RestoreGridLayout(gexCalendar_, QLatin1String(kLayoutKey)); });
  return true;
}

// Gets the dictionary's "Ccy" records filtered by "CcyType = 0" through automation calls; any
// automation error or a missing object gives false.
bool fmCalendar::LoadCurrencies() {
  try {
    QObject* dictionary = Dictionary();
    if (!dictionary) return false;
    const kv::Value list = kv::com::call(dictionary, QStringLiteral("dic_GetDicRecByFilter"),
                                         {kv::Value(QStringLiteral("Ccy")), kv::Value(QStringLiteral("CcyType = 0"))});
    QObject* rs = list.toObject();
    if (!rs) return false;
    {
      const QSignalBlocker block(tvCalendar_);
      // Signals are blocked so clearing fires no nodeChosen. clear() deletes every calendar node
      // too, so shownNode_ would dangle and LoadCalendars must run after this.
      tvCalendar_->clear();
      shownNode_ = nullptr;
      // EOF and MoveNext go through the automation object; each record becomes a top-level node
      // keyed "K" plus its CcyID.
      for (; !kv::com::getProperty(rs, QStringLiteral("EOF")).toBool(); kv::com::call(rs, QStringLiteral("MoveNext"))) {
        const int id = kv::com::getProperty(rs, QStringLiteral("Fields"), {kv::Value(QStringLiteral("CcyID"))}).toInt32();
        auto* item = new QTreeWidgetItem(tvCalendar_);
        item->setData(0, kKeyRole, QStringLiteral("K%1").arg(id));
        item->setText(0, kv::com::getProperty(rs, QStringLiteral("Fields"), {kv::Value(QStringLiteral("Ccy"))}).toString());
        item->setIcon(0, currencyIcon());
      }
    }
    UpdateTools();
    return true;
  } catch (const kv::AutomationError&) {
    return false;
  }
}

// CldAllInfo returns calendars as recordset "1" and holiday types as recordset "2"; a non-zero
// result or a missing set gives false.
bool fmCalendar::LoadCalendars() {
  try {
    std::unique_ptr<SourceValues> out;
    if (ExecProc(QStringLiteral("CldAllInfo"), nullptr, out) != 0) return false;
    if (!out) return false;
    const kv::ado::RecordsetPtr calendars = out->recordset(kv::Value(QStringLiteral("1")));
    const kv::ado::RecordsetPtr types = out->recordset(kv::Value(QStringLiteral("2")));
    if (!calendars || !types) return false;
    // Replaced before the loop, so the new types stand even when a row fails below.
    holidayTypes_ = types;
    const QSignalBlocker block(tvCalendar_);
    for (calendars->moveFirst(); !calendars->eof(); calendars->moveNext()) {
      const int id = calendars->value(QStringLiteral("ID1")).toInt32();
      const int year = calendars->value(QStringLiteral("Year1")).toInt32();
      QTreeWidgetItem* parent = node(QStringLiteral("K%1").arg(id));
      const QString key = QStringLiteral("K%1_%2").arg(id).arg(year);
      // A calendar without a currency node, or with a key already present, ends the load with
      // false; nodes added before it stay. Example: ID1 12, Year1 2003 makes "K12_2003" under
      // "K12", shown as "2003".
      if (!parent || node(key)) return false;
      auto* item = new QTreeWidgetItem(parent);
      item->setData(0, kKeyRole, key);
      item->setText(0, QString::number(year));
      item->setIcon(0, calendarIcon());
    }
    return true;
  } catch (const kv::AutomationError&) {
    return false;
  }
}

void fmCalendar::setupDayFormats() {
  // Existing conditions mean this ran already; returning keeps them from being added twice.
  if (gexCalendar_->fmtConditions().count() > 0) return;
  const kv::widgets::GridColumn* type = gexCalendar_->columns().find(QStringLiteral("HolidayType"));
  if (!type) return;
  for (const DayFormat& f : kDayFormats) {
    // A type the database does not have gets no colour.
    kv::Steps()([&] {
      const QString text = GetValueListText(*gexCalendar_, QStringLiteral("HolidayType"), f.type);
      // Each condition is an equality on the HolidayType column against the type's text.
      auto& c = gexCalendar_->fmtConditions().add(type->index(), kv::widgets::coEqual, kv::Value(text), {}, QLatin1String(f.key));
      c.formatStyle().setForeColor(f.color);
      c.formatStyle().setFontBold(f.bold);
    });
  }
}

void fmCalendar::UpdateTools() {
  const bool nodes = tvCalendar_->topLevelItemCount() > 0;
  // isEnabledTo takes the enabled state of the grid's ancestors up to this window into account.
  const bool grid = gexCalendar_->isEnabledTo(this);
  for (const char* k : {"ID_New", "ID_Expand", "ID_Collapse"}) ssatb_->tool(QLatin1String(k))->setEnabled(nodes);
  for (const char* k : {"ID_Copy", "ID_ShowHide", "ID_ExpSel", "ID_ExpandGrid", "ID_CollapseGrid"})
    ssatb_->tool(QLatin1String(k))->setEnabled(grid);
}

// ---------------------------------------------------------------- days

void fmCalendar::nodeChosen(QTreeWidgetItem* node) {
  // Recorded before loading; LoadDays sets it again to the current item.
  shownNode_ = node;
  LoadDays(node);
}

void fmCalendar::LoadDays(QTreeWidgetItem* node) {
  // The computed columns are marked to fetch data again on every load.
  for (const char* k : kComputed)
    if (auto* c = gexCalendar_->columns().find(QLatin1String(k))) c->setFetchData(true);
  // Detaches the grid and drops days_. The state is saved before and restored after the source
  // change so columns and grouping survive it.
  auto empty = [this] {
    gexCalendar_->setEnabled(false);
    UpdateTools();
    if (gexCalendar_->dataSource()) {
      suspendDrawing(sssp_, true);
      SaveGridState(*gexCalendar_, state_);
      gexCalendar_->setDataSource(nullptr, false);
      RestoreGridState(*gexCalendar_, state_);
      suspendDrawing(sssp_, false);
    }
    days_.reset();
  };
  // A null node or a currency node shows no days.
  if (!node || !node->parent()) {
    empty();
    return;
  }
  // Currency id from the parent's key, year from the text after '_': "K12_2003" gives 12 and 2003.
  const int currency = currencyOfKey(nodeKey(node->parent()));
  const int year = nodeKey(node).section(QLatin1Char('_'), 1).toInt();
  SourceValues in;
  in.Add(QStringLiteral("ID1"), kv::Value(std::int32_t(currency)));
  in.Add(QStringLiteral("Year1"), kv::Value(std::int32_t(year)));
  std::unique_ptr<SourceValues> out;
  kv::ado::RecordsetPtr days;
  // A failed call or a missing recordset "1" leaves days null.
  if (ExecProc(QStringLiteral("CldGetMain"), &in, out) == 0 && out) days = out->recordset(kv::Value(QStringLiteral("1")));
  if (!days) {
    // The days of another calendar must not stand under this node.
    empty();
    return;
  }
  days_ = days;
  // Row, first visible row and column are kept only when a source was already bound; 0 means none
  // kept.
  const bool had = static_cast<bool>(gexCalendar_->dataSource());
  const int row = had ? gexCalendar_->row() : 0;
  const int first = had ? gexCalendar_->firstRow() : 0;
  const int col = had ? gexCalendar_->col() : 0;
  suspendDrawing(sssp_, true);
  gexCalendar_->setEnabled(true);
  UpdateTools();
  SaveGridState(*gexCalendar_, state_);
  gexCalendar_->setDataSource(days_, false);
  RestoreGridState(*gexCalendar_, state_);
  const int rows = gexCalendar_->rowCount();
  // Restored only when the new calendar has that many rows. Example: row 40 is kept when the new
  // set has 40 or more rows; otherwise the grid keeps its own row.
  if (row > 0 && rows >= row) gexCalendar_->setRow(row);
  if (first > 0 && rows >= first) gexCalendar_->setFirstRow(first);
  if (col > 0) gexCalendar_->setCol(col);
  suspendDrawing(sssp_, false);
  // Set to the tree's current item, not to the node argument.
  shownNode_ = tvCalendar_->currentItem();
}

// Fills one unbound cell from the day's FullDate, found through the field name mapped in headers_
// and the row's bookmark.
void fmCalendar::computeCell(int, int columnIndex, const kv::Value& bookmark, kv::Value& value) {
  const kv::widgets::GridColumn* c = gexCalendar_->columns().at(columnIndex);
  if (!c || !days_ || !headers_) return;
  const QString key = c->key();
  int which = -1;
  for (int i = 0; i < 4; ++i)
    if (key == QLatin1String(kComputed[i])) which = i;
  if (which < 0) return;
  try {
    // Automation errors while reading leave the value as it was.
    const int field = days_->fieldIndex(GetFieldName(*headers_, QStringLiteral("FullDate")));
    const kv::Value v = days_->valueAt(bookmark.toInt32(), field);
    // A day without a date leaves the cell as it was.
    if (v.isNull() || v.isEmpty()) return;
    const QDate d = v.toDate().toQDate();
    // Example for 1 March 2003: day of year 60, day of month 1, month 3, month name monthName(3).
    switch (which) {
      case 0: value = kv::Value(std::int32_t(d.dayOfYear())); break;
      case 1: value = kv::Value(std::int32_t(d.day())); break;
      case 2: value = kv::Value(std::int32_t(d.month())); break;
      default: value = kv::Value(monthName(d.month())); break;
    }
  } catch (const kv::AutomationError&) {
  }
}

QDate fmCalendar::currentDay() const {
  if (!days_ || !headers_) return {};
  const int row = gexCalendar_->row();
  // A current row of 0 or less means no row is chosen.
  if (row <= 0) return {};
  const int rowIndex = gexCalendar_->rowIndex(row);
  // Only a positive row index has a bookmark to read.
  if (rowIndex <= 0) return {};
  try {
    const kv::Value bm = gexCalendar_->rowBookmark(rowIndex);
    const int field = days_->fieldIndex(GetFieldName(*headers_, QStringLiteral("FullDate")));
    const kv::Value v = days_->valueAt(bm.toInt32(), field);
    return v.isNull() || v.isEmpty() ? QDate() : v.toDate().toQDate();
  } catch (const kv::AutomationError&) {
    return {};
  }
}

bool fmCalendar::selectedCalendar(int& currencyId, int& year) const {
  const QTreeWidgetItem* n = tvCalendar_->currentItem();
  if (!n || !n->parent()) return false;
  // currencyOfKey stops at '_', so the calendar's own key gives its currency: "K12_2003" gives 12.
  currencyId = currencyOfKey(nodeKey(n));
  bool ok = false;
  // The year comes from the shown text; text that is not a number gives false.
  year = n->text(0).toInt(&ok);
  return ok;
}

// ---------------------------------------------------------------- commands

void fmCalendar::executeTool(const QString& key) {
  // Refresh keeps the current node selected by its key.
  if (key == QLatin1String("ID_Refresh")) RefreshAll(0, 0, nodeKey(tvCalendar_->currentItem()));
  else if (key == QLatin1String("ID_New")) NewCalendar();
  else if (key == QLatin1String("ID_Expand")) ExpandCurrencies();
  else if (key == QLatin1String("ID_Collapse")) CollapseCurrencies();
  else if (key == QLatin1String("ID_ShowHide")) {
    suspendDrawing(this, true);
    // Tool state 1 shows the group-by box; any other state hides it.
    gexCalendar_->setGroupByBoxVisible(ssatb_->tool(key)->state() == 1);
    suspendDrawing(this, false);
  } else if (key == QLatin1String("ID_ExpandGrid")) gexCalendar_->expandAll();
  else if (key == QLatin1String("ID_CollapseGrid")) gexCalendar_->collapseAll();
  else if (key == QLatin1String("ID_ExpSel")) gexCalendar_->expandSelection();
  else if (key == QLatin1String("ID_Copy")) kv::Steps()([&] { Service::CopyGridRows(gexCalendar_); });
  else if (key == QLatin1String("ID_AssignSingle")) AssignHolidays(0);
  else if (key == QLatin1String("ID_AssignMany")) AssignHolidays(1);
  else if (key == QLatin1String("ID_Except")) ExceptDay(QString());
  else if (key == QLatin1String("ID_Except2")) ExceptDayWithMessage();
}

void fmCalendar::RefreshAll(int currencyId, int year, const QString& nodeKeyToSelect) {
  // Signals stay blocked during the reload, so the days are loaded once at the end instead of per
  // tree change.
  kv::Steps()([&] { anim_->Play(); });
  suspendDrawing(sssp_, true);
  {
    const QSignalBlocker block(tvCalendar_);
    LoadCurrencies();
    LoadCalendars();
    if (tvCalendar_->topLevelItemCount() > 0) {
      QTreeWidgetItem* target = nullptr;
      // Target order: the currency-year key when both are non-zero, else the given key, else the
      // first currency. Example: a new 2004 calendar for currency 12 selects "K12_2004".
      if (currencyId != 0 && year != 0) target = node(QStringLiteral("K%1_%2").arg(currencyId).arg(year));
      else if (!nodeKeyToSelect.isEmpty()) target = node(nodeKeyToSelect);
      if (!target) target = tvCalendar_->topLevelItem(0);
      // Expands the parent so the selected calendar is visible.
      if (target->parent()) target->parent()->setExpanded(true);
      tvCalendar_->setCurrentItem(target);
    }
  }
  suspendDrawing(sssp_, false);
  shownNode_ = tvCalendar_->currentItem();
  // The two load results are not checked here; whatever the tree now holds is shown.
  LoadDays(tvCalendar_->currentItem());
  kv::Steps()([&] { anim_->Stop(); });
}

void fmCalendar::NewCalendar() {
  QTreeWidgetItem* n = tvCalendar_->currentItem();
  if (!n) return;
  fmSelectYear dialog(this);
  // Works on a currency or a calendar node, since currencyOfKey ignores the "_year" part.
  dialog.setCcyID(currencyOfKey(nodeKey(n)));
  const QString currency = n->parent() ? n->parent()->text(0) : n->text(0);
  dialog.setWindowTitle(dialog.windowTitle() + QLatin1Char(' ') + currency + QStringLiteral(" currency"));
  runModal(dialog);
  // Result 0 means the dialog created a calendar; the refresh selects it by currency and year.
  if (dialog.Result() == 0) RefreshAll(dialog.CcyID(), dialog.EnterYear(), QString());
}

void fmCalendar::ExpandCurrencies() {
  if (tvCalendar_->topLevelItemCount() == 0) return;
  // With signals blocked the current node normally stays; the comparison below reloads only if it
  // changed.
  QTreeWidgetItem* before = tvCalendar_->currentItem();
  suspendDrawing(this, true);
  {
    const QSignalBlocker block(tvCalendar_);
    for (int i = 0; i < tvCalendar_->topLevelItemCount(); ++i)
      if (!tvCalendar_->topLevelItem(i)->isExpanded()) tvCalendar_->topLevelItem(i)->setExpanded(true);
  }
  suspendDrawing(this, false);
  // Loads the days only when the current node changed.
  if (tvCalendar_->currentItem() != before) nodeChosen(tvCalendar_->currentItem());
}

void fmCalendar::CollapseCurrencies() {
  if (tvCalendar_->topLevelItemCount() == 0) return;
  QTreeWidgetItem* before = tvCalendar_->currentItem();
  suspendDrawing(this, true);
  {
    const QSignalBlocker block(tvCalendar_);
    for (int i = 0; i < tvCalendar_->topLevelItemCount(); ++i)
      if (tvCalendar_->topLevelItem(i)->isExpanded()) tvCalendar_->topLevelItem(i)->setExpanded(false);
    // A calendar that was selected hands the selection to its currency.
    if (QTreeWidgetItem* c = tvCalendar_->currentItem(); c && c->parent()) tvCalendar_->setCurrentItem(c->parent());
  }
  suspendDrawing(this, false);
  if (tvCalendar_->currentItem() != before) nodeChosen(tvCalendar_->currentItem());
}

bool fmCalendar::chosenDay(int& currency, int& year, QDate& day, bool dayNeeded) const {
  // The day is read even when not needed; with dayNeeded false an invalid day still passes.
  day = currentDay();
  if (selectedCalendar(currency, year) && (day.isValid() || !dayNeeded)) return true;
  kv::sys::beep();
  return false;
}

void fmCalendar::AssignHolidays(int mode) {
  int currency = 0, year = 0;
  QDate day;
  // A calendar must be chosen, and for one day a day row.
  if (!chosenDay(currency, year, day, mode == 0)) return;
  // QPointer on both windows: the modal run may delete either one, as ForceClosing or program end
  // can.
  QPointer<fmEnterHolidays> list = new fmEnterHolidays(this);
  enterHolidays_ = list;
  const QPointer<fmCalendar> self(this);
  // Mode 0 passes the day of year; mode 1 without a day row passes 0. A failed Init skips the
  // dialog but still deletes it.
  if (list->Init(holidayHeaders_, mode, year, currency, day.isValid() ? day.dayOfYear() : 0)) {
    runModal(*list);
    if (self && list && list->Result() == 1) LoadDays(tvCalendar_->currentItem());
  }
  // Deletes the list in every case; enterHolidays_ is cleared only if this window still exists.
  delete list.data();
  if (self) enterHolidays_ = nullptr;
}

void fmCalendar::ExceptDay(const QString& comment) {
  int currency = 0, year = 0;
  QDate day;
  if (!chosenDay(currency, year, day, true)) return;
  SourceValues in;
  // TID1 and ID2 are sent as the constant 1; the day is sent both as day of year and as a date.
  in.Add(QStringLiteral("TID1"), kv::Value(std::int32_t(1)));
  in.Add(QStringLiteral("ID1"), kv::Value(std::int32_t(currency)));
  in.Add(QStringLiteral("ID2"), kv::Value(std::int32_t(1)));
  in.Add(QStringLiteral("Year1"), kv::Value(std::int32_t(year)));
  in.Add(QStringLiteral("Day1"), kv::Value(std::int32_t(day.dayOfYear())));
  in.Add(QStringLiteral("ODate"), kv::Value(kv::Date::fromQDate(day)));
  if (!comment.isEmpty()) in.Add(QStringLiteral("Comment"), kv::Value(comment));
  std::unique_ptr<SourceValues> out;
  // The comment is sent only when one is given; a non-zero result shows an error message.
  if (ExecProc(QStringLiteral("CldIUMain"), &in, out) != 0) ShowErrorText(QStringLiteral("Can't except day from holidays"));
  // Days reload whether or not the call succeeded, so the grid shows what the database holds.
  LoadDays(tvCalendar_->currentItem());
}

void fmCalendar::ExceptDayWithMessage() {
  int currency = 0, year = 0;
  QDate day;
  // Checked before the dialog so it never opens without a day; ExceptDay checks again afterwards.
  if (!chosenDay(currency, year, day, true)) return;
  fmExceptMess dialog(this);
  runModal(dialog);
  if (dialog.Result() == 0) ExceptDay(dialog.Message());
}

// ---------------------------------------------------------------- closing

bool fmCalendar::ForceClosing() {
  // A holiday list window that refuses to close keeps this window open.
  if (enterHolidays_) {
    if (!enterHolidays_->ForceClosing()) return false;
  }
  enterHolidays_ = nullptr;
  close();
  return true;
}

void fmCalendar::closeEvent(QCloseEvent* e) {
  if (!closed_) closeWindow(false);
  // The close is always accepted; closeWindow runs only once.
  e->accept();
}

void fmCalendar::closeWindow(bool failedStart) {
  if (closed_) return;
  closed_ = true;
  // Emitted first, before the layout is saved and the window hidden.
  emit OnClosing();
  // A window that failed to start has not applied the saved layout and placement:
  // writing them back would replace the user's with the defaults.
  if (!failedStart) {
    kv::Steps()([&] { Service::SaveGridLayout(gexCalendar_, QLatin1String(kLayoutKey)); });
    if (!windowKey_.isEmpty()) kv::Steps()([&] { SaveWindowPlacement(*this, windowKey_); });
  }
  hide();
  // Deletion waits for the event loop; the destructor then sees closed_ and saves nothing more.
  deleteLater();
}

}  // namespace kv::tamrio
