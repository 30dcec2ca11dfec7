/*
 * Keeps a table of exchange rates per currency and value date, shows it in a grouped, editable
 * grid, and keeps automatic rows live through a DDE server object that is called in process or
 * over D-Bus. Load reads settings, connects the server, opens the rate table, subscribes every
 * automatic row's link and binds the grid; QueryUnload saves everything and, unless the close is
 * only a hide, tears it all down. Toolbar commands, grid edits and server events all change
 * records through writeRow and queue the changed rows for one batched refetch through redrawRow
 * and flushRedraws. Clients ask GetRate or GetRates for a state, a bid and an ask; a pair not yet
 * in the table is added and subscribed. A service watcher, a repeated Count query and a restart
 * timer with a doubling delay keep track of the server; stale_ holds the automatic rows that have
 * had no fresh value since the feed went down.
 */
#include "frmrate.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QPointer>
#include <QDateEdit>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScreen>
#include <QStatusBar>
#include <QVBoxLayout>

#include <cmath>
#include <cstring>

#include "components/component.h"
#include "components/dbus.h"
#include "components/dispatch.h"
#include "eventlink.h"
#include "feedvalue.h"
#include "frmabout.h"
#include "frmrateinverted.h"
#include "services.h"
#include "windowplace.h"
#include "strings/strings.h"
#include "system/system.h"
#include "widgets/boundgrid.h"
#include "widgets/datepicker.h"
#include "widgets/toolbar.h"

namespace kv::ostrel {

using kv::ado::Bookmark;
using kv::widgets::BoundGrid;
using kv::widgets::Toolbar;

namespace {

// Looks up string number id in this library's string table; every caption, tooltip and message
// number below goes through it.
QString text(int id) { return kv::str::text(kv::str::Library::Ostrel, id); }

// The one shared Services object, used for settings, grid layouts, message boxes and the error
// log.
Services& services() { return Services::instance(); }

// Message body used by several error boxes and log lines: for example, number 5 with description
// "x" gives "Error Number 5" and "x" on two lines.
QString errorLine(const kv::AutomationError& e) {
  return QStringLiteral("Error Number %1\r\n%2").arg(e.number()).arg(e.description());
}

// A round picture with a letter: the State column's pictures and the connection light.
// Each is drawn once per process: the scaled copies of an icon stay in the process's
// pixmap cache under that icon's key, so a new icon for every window and every change
// of the light would leave new copies behind each time.
QIcon drawRoundIcon(const QColor& fill, const QString& letter) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(fill.darker(150));
  p.setBrush(fill);
  // The circle is inset by 1.5 px, so its antialiased 13 px outline stays inside the 16 by 16
  // pixmap.
  p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
  // An empty letter gives a plain disc; the connection light uses this form.
  if (!letter.isEmpty()) {
    QFont f = p.font();
    f.setPixelSize(9);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, letter);
  }
  return QIcon(pm);
}

// The key is the colour's name followed by the letter. The first call for a key draws the icon and
// stores it, and every later call with the same colour and letter returns the stored icon.
const QIcon& roundIcon(const QColor& fill, const QString& letter) {
  static auto* drawn = new QHash<QString, QIcon>;  // for the life of the process
  const QString key = fill.name() + letter;
  auto it = drawn->find(key);
  if (it == drawn->end()) it = drawn->insert(key, drawRoundIcon(fill, letter));
  return *it;
}

// Days from a day to a date value (its calendar day).
qint64 daysFrom(const QDate& today, const kv::Value& date) {
  // Positive when the date is later than today: with today on a Monday and the value date on the
  // following Wednesday the result is 2. A value that cannot be converted to a date counts as 0
  // days.
  try {
    return today.daysTo(date.toDate().toQDate());
  } catch (const kv::AutomationError&) {
    return 0;
  }
}

// The link table of ReinitAllItems: (0, k) the item, (1, k) the row's bookmark; Empty
// when there is no link.
kv::Value linkTable(const std::vector<std::pair<QString, kv::ado::Bookmark>>& list) {
  // No pairs give an Empty value, not an array with no elements.
  if (list.empty()) return {};
  // Rows 0..1 by columns 0..n-1: three links give a 2 by 3 array.
  kv::Array a(0, 1, 0, static_cast<std::int32_t>(list.size()) - 1);
  for (std::size_t k = 0; k < list.size(); ++k) {
    a.at(0, static_cast<std::int32_t>(k)) = kv::Value(list[k].first);
    // The bookmark is handed to the server as a 32-bit number, the same number AddLink sends as
    // the link's id.
    a.at(1, static_cast<std::int32_t>(k)) = kv::Value(static_cast<std::int32_t>(list[k].second));
  }
  return kv::Value(std::move(a));
}

// A stored rate that can be one (isRate); a missing one, or one that cannot be a rate,
// is unknown.
bool storedRate(const kv::Value& v, double& out) {
  // Null and Empty are rejected before any conversion is tried.
  if (v.isNull() || v.isEmpty()) return false;
  try {
    out = v.toDouble();
  } catch (const kv::AutomationError&) {
    return false;
  }
  // A value that converts is still unknown unless isRate accepts it; a failed conversion has
  // already returned false above.
  return isRate(out);
}

}  // namespace

// An empty folder falls back to RateBook::defaultFolder(). Only the controls and timers are made
// here; nothing is read or opened until Load.
frmRate::frmRate(const QString& folder, QWidget* parent)
    : QWidget(parent, Qt::Window), book_(folder.isEmpty() ? RateBook::defaultFolder() : folder) {
  // Initialisation.
  BaseCcy = QStringLiteral("USD");
  // Closing the window does not delete it: a user close ends in QueryUnload mode 0, which hides
  // the window and keeps the feed running.
  setAttribute(Qt::WA_DeleteOnClose, false);
  buildControls();
  dayTimer_ = new QTimer(this);
  // The day timer fires every 65000 ms; DayTimer_Timer compares LastDay with today and
  // resubscribes when the date has changed.
  dayTimer_->setInterval(65000);
  connect(dayTimer_, &QTimer::timeout, this, &frmRate::DayTimer_Timer);
  dayTimer_->start();
  redrawTimer_ = new QTimer(this);
  redrawTimer_->setSingleShot(true);
  // Single shot: the first redrawRow starts it, and every row queued before it fires is refetched
  // in one call by flushRedraws.
  redrawTimer_->setInterval(kRedrawMs);
  connect(redrawTimer_, &QTimer::timeout, this, &frmRate::flushRedraws);
  // Its delay is given on each start, by scheduleDdeRestart or DDE_Api_ServerLost.
  ddeRestart_ = new QTimer(this);
  ddeRestart_->setSingleShot(true);
  connect(ddeRestart_, &QTimer::timeout, this, &frmRate::restartDdeServer);
  ddeCheck_ = new QTimer(this);
  ddeCheck_->setSingleShot(true);
  // Single shot and restarted only after each answer, so at most one Count query is pending at any
  // time.
  ddeCheck_->setInterval(kDdeCheckMs);
  connect(ddeCheck_, &QTimer::timeout, this, &frmRate::checkDdeAnswers);
}

// unload runs the full teardown through QueryUnload mode 1 when the window was loaded, and does
// nothing when it already ran.
frmRate::~frmRate() {
  unload();
}

void frmRate::setClock(const Clock& clock) {
  // The clock is wrapped as milliseconds since the epoch for localClock_; an empty clock clears
  // the source.
  if (clock) localClock_.setSource([clock] { return clock().toMSecsSinceEpoch(); });
  else localClock_.setSource({});
}

// The settings root followed by the given section name; every setting of this window is read and
// written under it.
QString frmRate::settingsSection(const QString& name) const { return services().settingsRoot() + name; }

// ---------------------------------------------------------------- controls

void frmRate::buildControls() {
  // Starting size; the next resize may widen it so the whole toolbar fits.
  resize(980, 440);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  toolbar_ = new Toolbar(this);
  toolbar_->setObjectName(QStringLiteral("MainMenu"));
  buildToolbar();
  layout->addWidget(toolbar_);
  // Wide enough for every tool of the bar.
  resize(std::max(width(), toolbar_->sizeHint().width() + 16), height());
  grid_ = new BoundGrid(this);
  grid_->setObjectName(QStringLiteral("MainTable"));
  // The grid never writes edits back to the table itself; MainTable_UpdateRow and MainTable_AddRow
  // write them through writeRow.
  grid_->setWriteBack(false);
  grid_->setGroupByBoxVisible(false);
  grid_->setHeaderHeight(static_cast<int>(std::lround(kv::sys::twipsToPixelsY(285))));
  QPalette pal = grid_->palette();
  // The grid's base colour is set to the palette's button colour.
  pal.setColor(QPalette::Base, pal.color(QPalette::Button));
  grid_->setPalette(pal);
  // The two State pictures, in the order the fetchIcon handler numbers them: 1 for a manual row, 2
  // for an automatic row.
  grid_->setImages({roundIcon(QColor(0x80, 0x80, 0x80), QStringLiteral("M")),
                    roundIcon(QColor(0x20, 0xA0, 0x40), QStringLiteral("A"))});
  setupColumns();
  layout->addWidget(grid_, 1);
  statBar_ = new QStatusBar(this);
  statBar_->setObjectName(QStringLiteral("StatBar"));
  statBar_->setSizeGripEnabled(true);
  panel1_ = new QLabel(statBar_);
  panel2_ = new QLabel(statBar_);
  panel2_->setFixedWidth(24);
  panel2_->setAlignment(Qt::AlignCenter);
  statBar_->addWidget(panel1_, 1);
  statBar_->addPermanentWidget(panel2_);
  layout->addWidget(statBar_);
  // The date editor is a child of the window, not of the grid, so MainTable_PlaceDateEditor maps
  // the cell into window coordinates before placing it.
  dateEd_ = new kv::widgets::DatePicker(this);
  dateEd_->setObjectName(QStringLiteral("DateEd"));
  dateEd_->hide();
  // Header clicks do not sort; SetupGrid sets the sort keys, and MainTable_HeaderClick only flips
  // the direction of sort key 1.
  grid_->setAllowHeaderSort(false);
  using RG = kv::widgets::ReportGrid;
  connect(grid_, &RG::cellEdited, this, &frmRate::MainTable_CellEdited);
  connect(grid_, &RG::updateRow, this, &frmRate::MainTable_UpdateRow);
  connect(grid_, &RG::addRow, this, &frmRate::MainTable_AddRow);
  connect(grid_, &RG::rowInserted, this, &frmRate::MainTable_RowInserted);
  connect(grid_, &RG::deleteRow, this, &frmRate::MainTable_DeleteRow);
  connect(grid_, &RG::click, this, &frmRate::MainTable_Click);
  connect(grid_, &RG::columnHeaderClick, this, &frmRate::MainTable_HeaderClick);
  connect(grid_, &RG::rowColChange, this, &frmRate::MainTable_RowChanged);
  connect(grid_, &RG::keyPress, this, &frmRate::MainTable_EscapeKey);
  connect(grid_, &RG::beginCustomEdit, this, &frmRate::MainTable_BeginDateEdit);
  connect(grid_, &RG::placeCustomEditor, this, &frmRate::MainTable_PlaceDateEditor);
  connect(grid_, &RG::endCustomEdit, this, &frmRate::MainTable_EndDateEdit);
  connect(dateEd_, &kv::widgets::DatePicker::KeyDown, this, &frmRate::DateEd_EnterKey);
  // The picture is read from the rate table for each cell; a closed table, a missing bookmark or
  // any failure leaves picture 1.
  connect(grid_, &kv::widgets::ReportGrid::fetchIcon, this,
          [this](int, int, const kv::Value& bookmark, int& icon) {
            // The State cell's picture: 2 for an automatic row, 1 otherwise.
            icon = 1;
            try {
              const auto rs = book_.rateTable();
              if (rs && rs->state() == kv::ado::adStateOpen &&
                  rs->valueAt(bookmark.toInt32(), book_.rateField(rf::State)).toInt32Or(0) == kStateAuto)
                icon = 2;
            } catch (const kv::AutomationError&) {
            }
          });
}

void frmRate::buildToolbar() {
  // One tool of the bar: its key, caption and kind.
  struct ToolDef {
    const char* key;
    const char* caption;
    int kind;
  };
  static const ToolDef tools[] = {
      {"ID_ExpandAll", "Expand All", kv::widgets::tkButton},
      {"ID_CollapseAll", "Collapse All", kv::widgets::tkButton},
      {"ID_ExpandAfterRefresh", "Expand After Refresh", kv::widgets::tkStateButton},
      {"ID_ByCurrency", "By Currency", kv::widgets::tkStateButton},
      {"ID_ByDate", "By Date", kv::widgets::tkStateButton},
      {"ID_AddNew", "Add New", kv::widgets::tkButton},
      {"ID_Delete", "Delete", kv::widgets::tkButton},
      {"ID_DeleteAll", "Delete All", kv::widgets::tkButton},
      {"ID_AllAuto", "All Auto", kv::widgets::tkButton},
      {"ID_AllManual", "All Manual", kv::widgets::tkButton},
      {"ID_DDEConnect", "DDE Connect", kv::widgets::tkButton},
      {"ID_ConfugireInverted", "Confugire Inverted", kv::widgets::tkButton},
      {"ID_About", "About", kv::widgets::tkButton},
  };
  // Tools are added in table order, all under the category General.
  for (const ToolDef& t : tools) {
    auto* tool = toolbar_->addTool(QString::fromLatin1(t.key), t.kind, QString::fromLatin1(t.caption));
    tool->setCategory(QStringLiteral("General"));
  }
  // Both grouping tools share one group; groupBy reads the other tool's state to decide whether
  // any grouping is left.
  toolbar_->tool(QStringLiteral("ID_ByCurrency"))->setGroup(QStringLiteral("Group"));
  toolbar_->tool(QStringLiteral("ID_ByDate"))->setGroup(QStringLiteral("Group"));
  {
    // Design states: grouped by currency.
    QSignalBlocker block(toolbar_);
    toolbar_->tool(QStringLiteral("ID_ByCurrency"))->setState(1);
  }
  connect(toolbar_, &Toolbar::toolClick, this, &frmRate::MainMenu_ToolClick);
  connect(toolbar_, &Toolbar::mouseEnter, this, &frmRate::ShowToolDescription);
  // The band lists the tools in this order, with empty names between the groups of tools.
  toolbar_->addBand(QStringLiteral("MainBar"),
                    {QStringLiteral("ID_ExpandAll"), QStringLiteral("ID_CollapseAll"),
                     QStringLiteral("ID_ExpandAfterRefresh"), QString(), QStringLiteral("ID_ByCurrency"),
                     QStringLiteral("ID_ByDate"), QString(), QStringLiteral("ID_AddNew"), QStringLiteral("ID_Delete"),
                     QStringLiteral("ID_DeleteAll"), QString(), QStringLiteral("ID_AllAuto"),
                     QStringLiteral("ID_AllManual"), QString(), QStringLiteral("ID_DDEConnect"),
                     QStringLiteral("ID_ConfugireInverted"), QString(), QStringLiteral("ID_About")});
}

void frmRate::setupColumns() {
  using namespace kv::widgets;
  GridColumns& cols = grid_->columns();
  // Each column takes the caption given and a key that is also its bound data field.
  auto add = [&](const char* key, const char* caption) -> GridColumn& {
    GridColumn& c = cols.add(QString::fromLatin1(caption), QString::fromLatin1(key));
    c.setDataField(QString::fromLatin1(key));
    return c;
  };
  // A currency cell takes at most three characters.
  add(rf::Ccy, "Currency").setMaxLength(3);
  add(rf::ValueDate, "ValueDate").setSortType(stDate);
  // Rates are live: their columns are wide enough for a rate of any currency from the
  // start, so a wider value arriving later is never cut off.
  const int rateWidth = grid_->fontMetrics().horizontalAdvance(QStringLiteral("-00000.0000")) + 12;
  for (const char* key : {rf::Bid, rf::Ask}) {
    GridColumn& c = add(key, key);
    c.setWidth(rateWidth);
    c.setFormat(QStringLiteral("###0.0000"));
    // -1 is also the value addRateRow stores for a rate that is not yet known.
    c.setDefaultValue(kv::Value(-1.0));
    c.setSortType(stNumeric);
    c.setTextAlignment(gaRight);
    c.setEditType(etTextBox);
  }
  GridColumn& state = add(rf::State, "State");
  state.setShowsIcons(true);
  state.setSortType(stNumeric);
  state.setTextAlignment(gaCenter);
  state.setWidth(44);
  // The Link column is bound but never shown, selected or resized.
  GridColumn& link = add(rf::Link, "Link");
  link.setVisible(false);
  link.setSelectable(false);
  link.setResizable(false);
  add(rf::ReturnValue, "Return Value");
  add(rf::ErrorStr, "Error Description");
  // Hidden, but its value drives the format conditions set up in SetupGrid: 2 and 1 each have
  // their own style.
  GridColumn& err = add(rf::IsError, "Error");
  err.setVisible(false);
  err.setSortType(stNumeric);
  add(rf::LastTime, "Last Value").setSortType(stDateTime);
  GridColumn& rang = add(rf::Rang, "Rang");
  // Default 1, the same value rangOf falls back to.
  rang.setDefaultValue(kv::Value(std::int32_t(1)));
  rang.setSortType(stNumeric);
  rang.setTextAlignment(gaRight);
  rang.setEditType(etTextBox);
  grid_->setAllowEdit(true);
}

// ---------------------------------------------------------------- load, settings, close

void frmRate::Load() {
  // A second call does nothing.
  if (loaded_) return;
  // The day the day timer compares against; it only moves forward in DayTimer_Timer.
  LastDay = today();
  LoadWindowSettings();
  SetupGrid();
  LoadToolTexts();
  // The server is connected before the table is opened, so ReinitLinks can subscribe the rows'
  // links as soon as the table is there; RefreshGrid binds the grid last, once both tables are
  // open.
  ConnectDDE();
  book_.OpenRateTable();
  ReinitLinks();
  book_.OpenInvertedList();
  RefreshGrid();
  loaded_ = true;
}

void frmRate::LoadWindowSettings() {
  // Each read is its own step, so a failed read is handled by the Steps object and the later reads
  // still run.
  kv::Steps step;
  setWindowTitle(text(106));
  loadWindowPlace(this, QStringLiteral("Reuters Rate\\Window"));
  const QString main = settingsSection(QStringLiteral("Reuters Rate"));
  step([&] {
    // Defaults to false when no setting has been stored.
    ExpandAfterRefresh = services().readSetting(main, QStringLiteral("Expand After Refresh"), kv::Value(false)).toBool();
  });
  QSignalBlocker block(toolbar_);
  // Each tool's saved state defaults to its current state, and any non-zero stored value turns it
  // on: a stored 5 becomes 1. Signals are blocked, so restoring a tool does not run groupBy before
  // the grid is set up.
  for (const auto& [key, name] : {std::pair{"ID_ByDate", "By Date"}, std::pair{"ID_ByCurrency", "By Ccy"}}) {
    step([&, key = key, name = name] {
      auto* tool = toolbar_->tool(QString::fromLatin1(key));
      const int state = services().readSetting(main, QString::fromLatin1(name), kv::Value(std::int32_t(tool->state()))).toInt32();
      tool->setState(state != 0 ? 1 : 0);
    });
  }
}

void frmRate::SetupGrid() {
  using namespace kv::widgets;
  kv::Steps step;
  // The stored layout comes first; the steps below override its visibility, formats, groups and
  // sort, so these always follow the settings and the tool states.
  step([&] { services().loadGridLayout(grid_, QStringLiteral("Reuters Rate")); });
  // The State column is hidden only while a line is added: a layout saved then keeps it.
  step([&] { grid_->columns().item(QString::fromLatin1(rf::State)).setVisible(true); });
  const QString main = settingsSection(QStringLiteral("Reuters Rate"));
  step([&] {
    grid_->columns().item(QString::fromLatin1(rf::ReturnValue))
        .setVisible(services().readSetting(main, QStringLiteral("Return Value Visible"), kv::Value(false)).toBool());
  });
  step([&] {
    grid_->columns().item(QString::fromLatin1(rf::ErrorStr))
        .setVisible(services().readSetting(main, QStringLiteral("Error String Visible"), kv::Value(false)).toBool());
  });
  // Conditions are rebuilt from nothing: IsError 2 gets fmtError in bold, IsError 1 gets fmtQuery,
  // State 1 gets fmtState. Server events write IsError 2 for an error and 1 for a query or a lost
  // connection.
  step([&] {
    GridFormatConditions& fc = grid_->fmtConditions();
    fc.clear();
    const int isError = grid_->columns().item(QString::fromLatin1(rf::IsError)).index();
    const int state = grid_->columns().item(QString::fromLatin1(rf::State)).index();
    GridFormatCondition& error = fc.add(isError, coEqual, kv::Value(std::int32_t(2)), {}, QStringLiteral("fmtError"));
    error.formatStyle().setForeColor(0xFF);
    error.formatStyle().setFontBold(true);
    fc.add(isError, coEqual, kv::Value(std::int32_t(1)), {}, QStringLiteral("fmtQuery")).formatStyle().setForeColor(0xFF0000);
    fc.add(state, coEqual, kv::Value(std::int32_t(1)), {}, QStringLiteral("fmtState")).formatStyle().setForeColor(0xFF00FF);
  });
  GridColumn& ccy = grid_->columns().item(QString::fromLatin1(rf::Ccy));
  GridColumn& vd = grid_->columns().item(QString::fromLatin1(rf::ValueDate));
  // Starts with no groups and both key columns shown; the two steps below then add a group for
  // each tool that is on.
  step([&] {
    grid_->groups().clear();
    ccy.setVisible(true);
    vd.setVisible(true);
  });
  // Rows sort by value date, then by currency, both ascending.
  step([&] {
    grid_->sortKeys().clear();
    grid_->sortKeys().add(vd.index(), soAscending);
    grid_->sortKeys().add(ccy.index(), soAscending);
  });
  // With both tools on, both groups are added: the date group first, then the currency group, and
  // in the end Ccy is hidden and ValueDate shown.
  step([&] {
    if (toolbar_->tool(QStringLiteral("ID_ByDate"))->state() == 1) {
      grid_->groups().add(vd.index(), soAscending);
      ccy.setVisible(true);
      vd.setVisible(false);
    }
  });
  step([&] {
    if (toolbar_->tool(QStringLiteral("ID_ByCurrency"))->state() == 1) {
      grid_->groups().add(ccy.index(), soAscending);
      ccy.setVisible(false);
      vd.setVisible(true);
    }
  });
}

void frmRate::LoadToolTexts() {
  // Pairs each tool key with the number of its tooltip and description text.
  static const std::pair<const char*, int> tools[] = {
      {"ID_AddNew", 114},      {"ID_Delete", 120},     {"ID_ByDate", 146},   {"ID_ByCurrency", 145},
      {"ID_ExpandAll", 143},   {"ID_CollapseAll", 144}, {"ID_AllAuto", 157},  {"ID_AllManual", 158},
      {"ID_DeleteAll", 162},   {"ID_DDEConnect", 163}, {"ID_ConfugireInverted", 165}, {"ID_About", 171},
      {"ID_ExpandAfterRefresh", 172}};
  for (const auto& [key, id] : tools) {
    // The About entry also sets the connection light's tip (text 170) and, while connectionImage_
    // is still 0, shows image 2 with that tip.
    if (QLatin1String(key) == QLatin1String("ID_About")) {
      panel2_->setToolTip(text(170));
      if (connectionImage_ == 0) showConnection(2, text(170));
    }
    // A key with no tool on the bar is skipped.
    if (auto* tool = toolbar_->tool(QString::fromLatin1(key))) {
      tool->setToolTipText(text(id));
      tool->setDescription(text(id));
    }
  }
}

// Stored under the same name SetupGrid loads it from.
void frmRate::SaveGridLayout() { services().storeGridLayout(grid_, QStringLiteral("Reuters Rate")); }

void frmRate::RefreshGrid() {
  // Rows are collapsed after a rebind unless ExpandAfterRefresh is set.
  const bool collapse = !ExpandAfterRefresh;
  if (book_.ratesOpen()) grid_->setDataSource(book_.rateTable(), collapse);
  else grid_->setDataSource(nullptr, collapse);
  // A rebind fetches every row again, so pending redraws are dropped.
  redraw_.clear();
}

// Settings, window place, rate table and inverted list are saved on every close. Mode 0 (a close
// by the user) cancels the close, emits FormClose and hides the window, leaving the feed running;
// any other mode also saves the grid layout, disconnects the server and closes both tables.
void frmRate::QueryUnload(bool& cancel, int unloadMode) {
  kv::Steps step;
  step([&] { saveWindowPlace(this, QStringLiteral("Reuters Rate\\Window")); });
  const QString main = settingsSection(QStringLiteral("Reuters Rate"));
  step([&] {
    services().writeSetting(main, QStringLiteral("Expand After Refresh"), kv::Value(ExpandAfterRefresh));
    services().writeSetting(main, QStringLiteral("By Date"),
                            kv::Value(std::int32_t(toolbar_->tool(QStringLiteral("ID_ByDate"))->state())));
    services().writeSetting(main, QStringLiteral("By Ccy"),
                            kv::Value(std::int32_t(toolbar_->tool(QStringLiteral("ID_ByCurrency"))->state())));
  });
  step([&] { book_.SaveRateTable(); });
  step([&] { book_.SaveInvertedList(); });
  // Mode 0 stops here: the timers and the server stay as they are.
  if (unloadMode == 0) {
    cancel = true;
    emit FormClose();
    hide();
    return;
  }
  step([&] { SaveGridLayout(); });
  step([&] { DisconnectDDE(); });
  step([&] {
    // invertedEditor_ is a QPointer, so an editor already deleted is skipped.
    if (invertedEditor_) delete invertedEditor_.data();
  });
  dayTimer_->stop();
  redrawTimer_->stop();
  ddeRestart_->stop();
  // Dropping a pending creation means ddeServerCreated never takes its object.
  ddeCreation_.reset();
  ddeCheck_->stop();
  redraw_.clear();
  stale_.clear();
  // The grid is detached before the tables are closed.
  grid_->setDataSource(nullptr);
  book_.closeRateTable();
  book_.closeInvertedList();
}

// Runs at most once. unloading_ stays true and also makes the server callbacks and checks return
// early. A window that was never loaded only stops its timers and releases the server.
void frmRate::unload() {
  if (unloaded_ || unloading_) return;
  unloading_ = true;
  bool cancel = false;
  if (loaded_) {
    QueryUnload(cancel, 1);
  } else {
    dayTimer_->stop();
    ddeCheck_->stop();
    DisconnectDDE();
  }
  hide();
  unloaded_ = true;
}

void frmRate::closeEvent(QCloseEvent* event) {
  // During unload, or before Load, the close is accepted without saving anything.
  if (unloading_ || !loaded_) {
    event->accept();
    return;
  }
  bool cancel = false;
  QueryUnload(cancel, 0);
  if (cancel) event->ignore();
  else event->accept();
}

// Panel 1 gives the status text; any other number gives the connection light's tooltip.
QString frmRate::statusText(int panel) const { return panel == 1 ? panel1_->text() : panel2_->toolTip(); }

QString frmRate::connectionTip() const { return panel2_->toolTip(); }

void frmRate::showConnection(int image, const QString& tip) {
  connectionImage_ = image;
  // Image 1 gets one colour and every other image the other.
  const QIcon& icon = image == 1 ? roundIcon(QColor(0x20, 0xB0, 0x40), {}) : roundIcon(QColor(0xD0, 0x30, 0x30), {});
  panel2_->setPixmap(icon.pixmap(14, 14));
  // A null tip keeps the current tooltip: ConnectDDE's failure path passes QString() so the tip
  // stays unchanged.
  if (!tip.isNull()) panel2_->setToolTip(tip);
}

// ---------------------------------------------------------------- commands

bool frmRate::isToolOn(const char* key) const {
  const auto* t = toolbar_->tool(QString::fromLatin1(key));
  // A key with no tool counts as off.
  return t && t->state() == 1;
}

kv::widgets::GridColumn& frmRate::column(const char* key) const { return grid_->columns().item(QString::fromLatin1(key)); }

int frmRate::columnIndex(const char* key) const { return column(key).index(); }

frmRateInverted* frmRate::InvertedEditor() const { return invertedEditor_.data(); }

void frmRate::ShowToolDescription(kv::widgets::ToolbarTool* tool) {
  if (tool) panel1_->setText(tool->description());
}

void frmRate::MainMenu_ToolClick(kv::widgets::ToolbarTool* tool) {
  // Clicks before Load or after unload are ignored.
  if (!tool || !loaded_ || unloaded_) return;
  // A command's failure is told to the user; it never ends the program.
  try {
    runCommand(tool->key(), tool);
  } catch (const kv::AutomationError& e) {
    services().msgActivate(QStringLiteral("Error Number %1\r\n%2").arg(e.number()).arg(e.description()), 1, 1, 1, this);
  }
}

void frmRate::runCommand(const QString& key, kv::widgets::ToolbarTool* tool) {
  using namespace kv::widgets;
  auto is = [&](const char* k) { return key == QLatin1String(k); };
  if (is("ID_AddNew")) {
    // Without a current row there is no line to add to: the grid stays as it is.
    if (grid_->itemCount() != 0 && grid_->row() < 1) return;
    // State stays hidden while the line is open; endAddMode, abandonAddLine, MainTable_RowChanged
    // and SetupGrid show it again.
    column(rf::State).setVisible(false);
    if (grid_->itemCount() == 0) {
      column(rf::Ccy).setVisible(true);
      column(rf::ValueDate).setVisible(true);
    } else {
      // The new line inherits the current row's group key: the value date when grouped by date,
      // the currency when grouped by currency. MainTable_AddRow reads both fields.
      NewRowValueDate = kv::Date();
      NewRowCcy.clear();
      if (isToolOn("ID_ByDate")) {
        const kv::Value v = grid_->value(columnIndex(rf::ValueDate));
        if (!v.isEmpty() && !v.isNull()) NewRowValueDate = v.toDate();
      }
      if (isToolOn("ID_ByCurrency")) NewRowCcy = grid_->value(columnIndex(rf::Ccy)).toStringOr().trimmed();
    }
    grid_->setAllowAddNew(true);
    RefreshGrid();
    // Row -1 is the add-new line.
    grid_->setRow(-1);
    column(rf::Ccy).setEditType(etTextBox);
    // The value date cell is edited with the date editor, through the grid's custom-edit signals.
    column(rf::ValueDate).setEditType(etCustom);
  } else if (is("ID_ExpandAfterRefresh")) {
    ExpandAfterRefresh = tool->state() == 1;
  } else if (is("ID_Delete")) {
    // Nothing happens when the current row has no record index of at least 1.
    if (grid_->itemCount() == 0 || grid_->rowIndex(grid_->row()) < 1) return;
    // An answer of 2 leaves the rows as they are.
    if (services().msgActivate(text(147), 2, 3, 1, this) == 2) return;
    grid_->setAllowDelete(true);
    // Deleting is allowed only for this one call; MainTable_DeleteRow does the actual removal from
    // the table.
    grid_->deleteCurrentRow();
    grid_->setAllowDelete(false);
  } else if (is("ID_DeleteAll")) {
    if (grid_->itemCount() == 0) return;
    if (services().msgActivate(text(164), 2, 3, 1, this) == 2) return;
    kv::Steps step;
    // The server's subscriptions are cleared first, in a step, so the table is rebuilt even when
    // no server answers.
    step([&] {
      callDde(QStringLiteral("Clear"));
      callDde(QStringLiteral("ActivateConversation"));
    });
    // The table is replaced, so stale_ is emptied: its bookmarks pointed at the old records.
    book_.CreateRateTable();
    stale_.clear();
    RefreshGrid();
  } else if (is("ID_ByDate")) {
    groupBy(tool, toolbar_->tool(QStringLiteral("ID_ByCurrency")), rf::ValueDate);
  } else if (is("ID_ByCurrency")) {
    groupBy(tool, toolbar_->tool(QStringLiteral("ID_ByDate")), rf::Ccy);
  } else if (is("ID_ExpandAll")) {
    // Expanding also sets ExpandAfterRefresh, so later rebinds keep rows expanded, and the flag is
    // saved on close.
    grid_->expandAll();
    ExpandAfterRefresh = true;
  } else if (is("ID_CollapseAll")) {
    grid_->collapseAll();
    ExpandAfterRefresh = false;
  } else if (is("ID_AllAuto")) {
    SetAllAuto();
  } else if (is("ID_AllManual")) {
    SetAllManual();
  } else if (is("ID_DDEConnect")) {
    // DisconnectDDE always drops the object, so a new server object is created, every link is
    // subscribed again and the grid rebinds.
    kv::Steps step;
    step([&] { DisconnectDDE(); });
    step([&] {
      if (!ddeApi_) ConnectDDE();
    });
    step([&] { ReinitLinks(); });
    step([&] { RefreshGrid(); });
  } else if (is("ID_ConfugireInverted")) {
    // One editor is created and reused; after it is deleted the QPointer turns null and the next
    // click makes a new one.
    if (!invertedEditor_) invertedEditor_ = new frmRateInverted(book_, this);
    invertedEditor_->frmActivate();
  } else if (is("ID_About")) {
    // A modal box living on the stack for the time of exec.
    frmAbout about(this);
    about.exec();
  }
}

// Turning a grouping tool off with the other off removes all groups and shows both key columns.
// Turning it off while the other is on leaves the grouping as it is. Turning it on groups by its
// own column alone: with By Date on, rows are grouped by ValueDate, ValueDate is hidden and Ccy is
// shown.
void frmRate::groupBy(kv::widgets::ToolbarTool* clicked, kv::widgets::ToolbarTool* other, const char* key) {
  using namespace kv::widgets;
  GridColumn& own = column(key);
  GridColumn& second = column(QLatin1String(key) == QLatin1String(rf::Ccy) ? rf::ValueDate : rf::Ccy);
  if (clicked->state() == 0) {
    if (!other || other->state() == 0) {
      grid_->groups().clear();
      column(rf::Ccy).setVisible(true);
      column(rf::ValueDate).setVisible(true);
    }
  } else {
    grid_->groups().clear();
    grid_->groups().add(own.index(), soAscending);
    own.setVisible(false);
    second.setVisible(true);
  }
  RefreshGrid();
  // After the rebind row 1 is made current, but only when the grid has at least two items.
  if (grid_->itemCount() >= 2) grid_->setRow(1);
}

void frmRate::SetAllAuto() {
  // Every failing step is written to the error log with this prefix; none is shown to the user.
  kv::Steps step([](const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), QStringLiteral("Error Store All Auto. ") + e.description());
  });
  // Unlike SetAllManual, this command does nothing at all without a live connection.
  if (!DDEConnected) return;
  step([&] { callDde(QStringLiteral("Clear")); });
  step([&] { callDde(QStringLiteral("ActivateConversation")); });
  if (!book_.ratesOpen() || book_.ratesEmpty()) return;
  const auto rs = book_.rateTable();
  std::vector<std::pair<QString, Bookmark>> list;
  for (Bookmark b : rs->visibleRows()) {
    step([&] {
      const QString ccy = rs->valueAt(b, book_.rateField(rf::Ccy)).toStringOr().trimmed();
      // A weekend date is moved to its Friday only for the link; the stored date is not changed
      // here, unlike in MainTable_UpdateRow.
      const QDate d = WeekendToFriday(rs->valueAt(b, book_.rateField(rf::ValueDate)).toDate().toQDate());
      const QString link = links_.BuildLink(ccy, d, today());
      // No link can be built: the row stays manual, gets "Invalid Date" and no error flag.
      if (link.isEmpty()) {
        writeRow(b, {{rf::LinkStr, kv::Value(QString())},
                     {rf::ErrorStr, kv::Value(QStringLiteral("Invalid Date"))},
                     {rf::IsError, kv::Value(std::int32_t(0))},
                     {rf::State, kv::Value(std::int32_t(kStateManual))}});
      } else {
        writeRow(b, {{rf::LinkStr, kv::Value(link)},
                     {rf::IsError, kv::Value(std::int32_t(0))},
                     {rf::ErrorStr, kv::Value(QString())},
                     {rf::State, kv::Value(std::int32_t(kStateAuto))}});
        list.emplace_back(link, b);
      }
    });
  }
  step([&] { RefreshGrid(); });
  step([&] {
    // All new links are subscribed in one call; with none the argument is Empty.
    callDde(QStringLiteral("ReinitAllItems"), {linkTable(list)});
  });
}

// Clears the server's subscriptions and makes every visible row manual with no link. It runs
// without a connection too: the server calls then fail inside their steps and are logged.
void frmRate::SetAllManual() {
  kv::Steps step([](const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), QStringLiteral("Error Store All Manual. ") + e.description());
  });
  step([&] { callDde(QStringLiteral("Clear")); });
  step([&] { callDde(QStringLiteral("ActivateConversation")); });
  if (!book_.ratesOpen() || book_.ratesEmpty()) return;
  const auto rs = book_.rateTable();
  for (Bookmark b : rs->visibleRows()) {
    step([&] {
      writeRow(b, {{rf::LinkStr, kv::Value(QString())},
                   {rf::IsError, kv::Value(std::int32_t(0))},
                   {rf::State, kv::Value(std::int32_t(kStateManual))}});
    });
  }
  // Only the rows are fetched again; the grid is not rebound.
  step([&] { grid_->refreshRows(!ExpandAfterRefresh); });
}

// ---------------------------------------------------------------- grid editing

void frmRate::CancelTableEdits() {
  // The pending edit is cancelled only when the table is open, positioned on a record and in an
  // edit mode; failures are ignored, so this is used from any catch.
  const auto rs = book_.rateTable();
  try {
    if (rs && rs->state() == kv::ado::adStateOpen && !rs->bof() && !rs->eof() && rs->editMode() != kv::ado::adEditNone)
      rs->cancelUpdate();
  } catch (const kv::AutomationError&) {
  }
}

namespace {

// Rang of a row: a whole number of at least 1, else 1.
std::int32_t rangOf(const kv::Value& v) {
  // 3 gives 3; 0, -2, text or an Empty cell give 1.
  if (v.isEmpty() || v.isNull() || !v.isNumeric()) return 1;
  try {
    const std::int32_t r = v.toInt32();
    return r >= 1 ? r : 1;
  } catch (const kv::AutomationError&) {
    return 1;
  }
}

// The grid's error numbers that mean "a value of the wrong kind".
bool isValueError(int number) {
  return number == 13 || number == 94 || number == -2147352571 || number == -2147217887 ||
         number == kv::ado::adoerr::DataConversion;
}

}  // namespace

void frmRate::reportEditError(const kv::AutomationError& e) {
  // A matching number shows library text 155; any other error shows its own description. The text
  // is kept in LastErrorText as well.
  LastErrorText = isValueError(e.number()) ? text(155) : e.description();
  services().msgActivate(LastErrorText, 1, 1, 1, this);
}

void frmRate::MainTable_CellEdited(int col) {
  // -1 means no row is being edited, so nothing is checked.
  if (grid_->editingRowIndex() == -1) return;
  try {
    const kv::Value v = grid_->value(col);
    if (v.isEmpty() || v.isNull() || (v.isString() && v.toString().trimmed().isEmpty()) || !v.isNumeric()) {
      // Text that is no number: the row shows its stored values again.
      grid_->discardRowChanges();
      return;
    }
    // Typing a rate makes the row manual with no error, so MainTable_UpdateRow then sees an
    // automatic record turned manual and removes its link from the server.
    if (col == columnIndex(rf::Bid) || col == columnIndex(rf::Ask)) {
      grid_->setValue(columnIndex(rf::State), kv::Value(std::int32_t(kStateManual)));
      grid_->setValue(columnIndex(rf::IsError), kv::Value(std::int32_t(0)));
    }
  } catch (const kv::AutomationError&) {
  }
}

// Compares the record's state with the grid's: automatic to manual removes the link from the
// server; manual to automatic moves a weekend date to Friday and subscribes a new link, or leaves
// the row manual when no link can be built. Then the grid's rates, state and rang are written.
void frmRate::MainTable_UpdateRow(int, const kv::Value& bookmark, kv::widgets::GridRowValues& values) {
  if (!book_.ratesOpen() || book_.ratesEmpty()) return;
  const auto rs = book_.rateTable();
  try {
    const Bookmark row = bookmark.toInt32();
    const std::int32_t rang = rangOf(values.value(columnIndex(rf::Rang)));
    // The entered rates are checked before anything changes.
    const double bid = values.value(columnIndex(rf::Bid)).toDouble();
    const double ask = values.value(columnIndex(rf::Ask)).toDouble();
    const std::int32_t gridState = values.value(columnIndex(rf::State)).toInt32Or(0);
    const std::int32_t tableState = rs->valueAt(row, book_.rateField(rf::State)).toInt32Or(0);
    const QString link = rs->valueAt(row, book_.rateField(rf::LinkStr)).toStringOr();
    if (tableState == kStateAuto && gridState != kStateAuto) {
      // The Remove is skipped while the server does not answer; checkDdeAnswers later replaces the
      // whole subscription through ReinitLinks.
      if (ddeApi_ && !ddeDeaf_) callDde(QStringLiteral("Remove"), {kv::Value(link)});
    } else if (tableState != kStateAuto && gridState == kStateAuto) {
      const kv::Date stored = rs->valueAt(row, book_.rateField(rf::ValueDate)).toDate();
      const kv::Date d = WeekendToFriday(stored);
      // The value date is written back only when it actually moved.
      if (!(d == stored)) writeRow(row, {{rf::ValueDate, kv::Value(d)}});
      const QString ccy = rs->valueAt(row, book_.rateField(rf::Ccy)).toStringOr().trimmed();
      const QString newLink = links_.BuildLink(ccy, d.toQDate(), today());
      // No link: the rang is kept, the row stays manual, and the grid's entered values are
      // dropped; the rates are not written.
      if (newLink.isEmpty()) {
        writeRow(row, {{rf::IsError, kv::Value(std::int32_t(0))},
                       {rf::State, kv::Value(std::int32_t(kStateManual))},
                       {rf::Rang, kv::Value(rang)}});
        grid_->discardRowChanges();
        redrawRow(row);
        return;
      }
      writeRow(row, {{rf::LinkStr, kv::Value(newLink)}, {rf::IsError, kv::Value(std::int32_t(0))}});
      // The grid's pending values are dropped here, but bid, ask and gridState were read above, so
      // the write below still stores them.
      grid_->discardRowChanges();
      AddLink(newLink, row);
    }
    // In the manual-to-automatic case gridState is automatic, so this write completes the switch.
    writeRow(row, {{rf::Bid, kv::Value(bid)},
                   {rf::Ask, kv::Value(ask)},
                   {rf::State, kv::Value(gridState)},
                   {rf::IsError, kv::Value(std::int32_t(0))},
                   {rf::Rang, kv::Value(rang)}});
    redrawRow(row);
  } catch (const kv::AutomationError& e) {
    reportEditError(e);
    grid_->discardRowChanges();
    CancelTableEdits();
  }
}

// Ends add mode after a committed line: each key column is shown unless it is the one grouped by.
// ValueDate's edit type is set back by MainTable_RowInserted.
void frmRate::endAddMode() {
  using namespace kv::widgets;
  column(rf::Ccy).setVisible(!isToolOn("ID_ByCurrency"));
  column(rf::ValueDate).setVisible(!isToolOn("ID_ByDate"));
  // The State column comes back also when the line was committed without leaving it.
  column(rf::State).setVisible(true);
  grid_->setAllowAddNew(false);
  column(rf::Ccy).setEditType(etNone);
  NewRowValueDate = kv::Date();
  NewRowCcy.clear();
}

void frmRate::MainTable_AddRow(kv::widgets::GridRowValues& values) {
  using namespace kv::widgets;
  // A second add arriving while one is running returns at once.
  if (addBusy_) return;
  if (!book_.ratesOpen()) return;
  addBusy_ = true;
  try {
    // Only a grid that already had rows and a grouping tool on takes the group key from the fields
    // saved when the line was opened.
    const bool grouped = grid_->itemCount() > 0 && (isToolOn("ID_ByCurrency") || isToolOn("ID_ByDate"));
    QString ccy;
    kv::Value dateValue;
    if (!grouped) {
      dateValue = values.value(columnIndex(rf::ValueDate));
      ccy = values.value(columnIndex(rf::Ccy)).toStringOr().trimmed().toUpper();
    } else if (!isToolOn("ID_ByCurrency")) {
      ccy = values.value(columnIndex(rf::Ccy)).toStringOr().trimmed().toUpper();
      dateValue = kv::Value(NewRowValueDate);
    } else {
      // Grouped by currency: the saved currency is used, or the typed one when none was saved.
      dateValue = values.value(columnIndex(rf::ValueDate));
      ccy = NewRowCcy.toUpper();
      if (ccy.isEmpty()) ccy = values.value(columnIndex(rf::Ccy)).toStringOr().trimmed().toUpper();
    }
    // An invalid currency shows a box and adds nothing; add mode still ends below.
    if (!currencyCode(ccy)) {
      services().msgActivate(QStringLiteral("Invalid Currency Name."), 1, 1, 1, this);
    } else {
      // A value date that is no date, a rate that is no number: nothing is added.
      if (dateValue.isEmpty() || dateValue.isNull() || (dateValue.isNumberType() && dateValue.toDouble() == 0))
        kv::raise(kv::err::TypeMismatch, QStringLiteral("The value date is missing."));
      const std::optional<QDate> day = valueDateOf(dateValue.toDate());
      if (!day) kv::raise(kv::err::TypeMismatch, QStringLiteral("The value date is no date."));
      const QDate d = WeekendToFriday(*day);
      const double bid = values.value(columnIndex(rf::Bid)).toDouble();
      const double ask = values.value(columnIndex(rf::Ask)).toDouble();
      // The pair already exists: a box (text 119) and the line is dropped.
      if (book_.findPair(ccy, d)) {
        services().msgActivate(text(119), 1, 1, 1, this);
        grid_->discardRowChanges();
      } else {
        const std::int32_t rang = rangOf(values.value(columnIndex(rf::Rang)));
        // The link may be empty; addRateRow then makes the row manual and no subscription is sent.
        const QString link = links_.BuildLink(ccy, d, today());
        const Bookmark row = addRateRow(ccy, d, link);
        writeRow(row, {{rf::Bid, kv::Value(bid)}, {rf::Ask, kv::Value(ask)}, {rf::Rang, kv::Value(rang)}});
        if (!link.isEmpty()) AddLink(link, row);
      }
    }
    // Also reached after an invalid currency or a duplicate pair.
    endAddMode();
  } catch (const kv::AutomationError& e) {
    // This number shows the same text 119 as the duplicate pair, in the status panel as well as in
    // a box.
    if (e.number() == -2147467259) {
      panel1_->setText(text(119));
      LastErrorText = text(119);
      services().msgActivate(LastErrorText, 1, 1, 1, this);
    } else {
      reportEditError(e);
    }
    grid_->discardRowChanges();
    grid_->setAllowAddNew(false);
    column(rf::State).setVisible(true);
    column(rf::Ccy).setEditType(etNone);
    column(rf::ValueDate).setEditType(etNone);
    CancelTableEdits();
  }
  // Cleared on both the normal and the error path.
  addBusy_ = false;
}

void frmRate::MainTable_RowInserted() {
  // The value date cell goes back to no editor, and the grid rebinds to show the new record in its
  // sorted place.
  column(rf::ValueDate).setEditType(kv::widgets::etNone);
  RefreshGrid();
}

// Removes the link from the server, deletes the record and drops its bookmark from the pending
// redraws and from stale_. A failure sets cancel, so the grid keeps the row.
void frmRate::MainTable_DeleteRow(int, const kv::Value& bookmark, bool& cancel) {
  if (!book_.ratesOpen()) return;
  const auto rs = book_.rateTable();
  try {
    const Bookmark row = bookmark.toInt32();
    const QString link = rs->valueAt(row, book_.rateField(rf::LinkStr)).toStringOr();
    if (ddeApi_ && !ddeDeaf_ && !link.isEmpty()) callDde(QStringLiteral("Remove"), {kv::Value(link)});
    rs->setBookmark(row);
    rs->deleteCurrent();
    rs->updateBatch();
    // Tells the book that links changed, as writeRow does on every LinkStr write.
    book_.linksChanged();
    redraw_.remove(row);
    stale_.remove(row);
  } catch (const kv::AutomationError& e) {
    cancel = true;
    services().msgActivate(QStringLiteral("Error Delete Rate. ") + errorLine(e), 1, 1, 1, this);
    grid_->discardRowChanges();
    CancelTableEdits();
  }
}

void frmRate::MainTable_Click() {
  const int row = grid_->row();
  // Only a click in the State column of a data row toggles anything.
  if (grid_->itemCount() == 0 || row < 1 || grid_->isGroupItem(row) || grid_->col() != columnIndex(rf::State)) return;
  const auto rs = book_.rateTable();
  if (!rs || rs->state() != kv::ado::adStateOpen) return;
  // Each failing step shows its error and cancels the table's pending edit; step returns false on
  // failure, as used just below.
  kv::Steps step([this](const kv::AutomationError& e) {
    services().msgActivate(QStringLiteral("Error Number %1\r\n%2").arg(e.number()).arg(e.description()), 1, 1, 1, this);
    CancelTableEdits();
  });
  Bookmark b = 0;
  if (!step([&] { b = grid_->rowBookmark(grid_->rowIndex(row)).toInt32(); })) return;
  const int state = rs->valueAt(b, book_.rateField(rf::State)).toInt32Or(0);
  // An automatic row becomes manual: its link is removed from the server and the link and error
  // text are cleared.
  if (state == kStateAuto) {
    const QString link = rs->valueAt(b, book_.rateField(rf::LinkStr)).toStringOr();
    step([&] {
      callDde(QStringLiteral("Remove"), {kv::Value(link)});
    });
    step([&] {
      writeRow(b, {{rf::IsError, kv::Value(std::int32_t(0))},
                   {rf::State, kv::Value(std::int32_t(kStateManual))},
                   {rf::LinkStr, kv::Value(QString())},
                   {rf::ErrorStr, kv::Value(QString())}});
    });
  } else {
    // Turning a row automatic needs a live connection; otherwise the click does nothing.
    if (!DDEConnected) return;
    const QString ccy = rs->valueAt(b, book_.rateField(rf::Ccy)).toStringOr().trimmed();
    const QDate d = WeekendToFriday(rs->valueAt(b, book_.rateField(rf::ValueDate)).toDate().toQDate());
    const QString link = links_.BuildLink(ccy, d, today());
    if (link.isEmpty()) {
      step([&] {
        writeRow(b, {{rf::LinkStr, kv::Value(QString())}, {rf::ErrorStr, kv::Value(QStringLiteral("Invalid Date"))}});
      });
    } else {
      step([&] {
        writeRow(b, {{rf::LinkStr, kv::Value(link)},
                     {rf::IsError, kv::Value(std::int32_t(0))},
                     {rf::State, kv::Value(std::int32_t(kStateAuto))}});
      });
      step([&] { AddLink(link, b); });
    }
  }
  // Only the clicked row is fetched again.
  grid_->refetchRows({kv::Value(static_cast<std::int32_t>(b))});
}

void frmRate::MainTable_HeaderClick(int col) {
  // Only the Ccy header reacts, and only while there is at least one sort key.
  if (col != columnIndex(rf::Ccy) || grid_->sortKeys().count() == 0) return;
  const int order = grid_->sortKeys().item(1).sortOrder;
  grid_->sortKeys().setSortOrder(1, order == kv::widgets::soAscending ? kv::widgets::soDescending : kv::widgets::soAscending);
}

void frmRate::MainTable_RowChanged(int lastRow, int) {
  const int now = grid_->row();
  if (lastRow == now) return;
  // Moving onto row -1 without add-new allowed goes back to the last row.
  if (now == -1 && !grid_->allowAddNew()) grid_->setRow(lastRow);
  // Leaving the add-new line undoes add mode, as endAddMode does, and also sets the value date's
  // editor back to none.
  if (lastRow == -1) {
    using namespace kv::widgets;
    grid_->setAllowAddNew(false);
    column(rf::Ccy).setVisible(!isToolOn("ID_ByCurrency"));
    column(rf::ValueDate).setVisible(!isToolOn("ID_ByDate"));
    column(rf::State).setVisible(true);
    column(rf::Ccy).setEditType(etNone);
    column(rf::ValueDate).setEditType(etNone);
  }
  panel1_->clear();
}

void frmRate::MainTable_EscapeKey(int& keyCode, int) {
  // 27 is Escape; setting the key code to 0 keeps the grid from handling the key as well.
  if (keyCode == 27 && abandonAddLine()) keyCode = 0;
}

bool frmRate::abandonAddLine() {
  // Only while the add-new line is current and add-new is allowed.
  if (grid_->row() != -1 || !grid_->allowAddNew()) return false;
  {
    // Leaving the line ends an open date editor: its date is not handed to the line.
    const QScopedValueRollback<bool> abandoning(abandoningLine_, true);
    // abandoningLine_ is true only inside this block, so MainTable_EndDateEdit drops the editor's
    // date; the rollback restores the earlier value at the closing brace.
    grid_->discardRowChanges();
    grid_->setRow(0);
  }
  grid_->setAllowAddNew(false);
  column(rf::State).setVisible(true);
  column(rf::Ccy).setEditType(kv::widgets::etNone);
  column(rf::ValueDate).setEditType(kv::widgets::etNone);
  dateEd_->hide();
  grid_->viewWidget()->update();
  return true;
}

void frmRate::MainTable_BeginDateEdit(int col) {
  try {
    const kv::Value v = grid_->value(col);
    // An empty cell opens the editor at today's date; a value that cannot be read does the same.
    dateEd_->setValue(v.isEmpty() || v.isNull() ? kv::Value(kv::Date::fromQDate(today())) : v);
  } catch (const kv::AutomationError&) {
    dateEd_->setValue(kv::Value(kv::Date::fromQDate(today())));
  }
}

void frmRate::MainTable_PlaceDateEditor(int, const QRect& cell, bool& visible) {
  // The editor is 3 px larger on each side: a 100 by 20 cell at (50, 40) gives an editor of 106 by
  // 26 at (47, 37).
  const QPoint at = grid_->mapTo(this, cell.topLeft());
  dateEd_->setGeometry(at.x() - 3, at.y() - 3, cell.width() + 6, cell.height() + 6);
  dateEd_->setVisible(visible);
  if (visible) {
    dateEd_->raise();
    // Focus goes to the inner editor so typing goes straight to the date.
    dateEd_->editor()->setFocus();
  }
}

void frmRate::MainTable_EndDateEdit(int col) {
  // The date is written to the cell unless the line is being abandoned.
  if (!abandoningLine_) grid_->setValue(col, dateEd_->value());
  dateEd_->hide();
}

void frmRate::DateEd_EnterKey(int* keyCode, int) {
  if (!keyCode) return;
  // Escape in the date editor abandons the add-new line as Escape in the grid does.
  if (*keyCode == 27) {
    if (!abandonAddLine()) return;
    *keyCode = 0;
    grid_->setFocus();
    return;
  }
  // Only 13, Return and Enter commit; every other key is left to the editor.
  if (*keyCode != 13 && *keyCode != Qt::Key_Return && *keyCode != Qt::Key_Enter) return;
  // Enter commits only on the add-new line.
  if (grid_->row() != -1) return;
  // The line is committed by leaving it; an empty grid has no row to go to.
  if (grid_->rowCount() > 0) grid_->setRow(1);
  // The row is committed when it is still the add-new line or has changed.
  if (grid_->row() == -1 || grid_->rowChanged()) grid_->commitRow();
  grid_->setFocus();
}

// ---------------------------------------------------------------- the rate answer

kv::Value frmRate::GetRate(const QString& AskedCcy, const kv::Value& AskedDate) {
  // The answer is a 0..2 array: state, bid, ask.
  const auto answer = [](const RateAnswer& r) {
    kv::Array a(0, 2);
    for (int i = 0; i < 3; ++i) a.at(i) = kv::Value(r[static_cast<std::size_t>(i)]);
    return kv::Value(std::move(a));
  };
  kv::Date date;
  try {
    date = AskedDate.toDate();
  } catch (const kv::AutomationError&) {
    // A date that cannot be converted answers -1 for all three.
    return answer({-1, -1, -1});
  }
  bool added = false;
  const RateAnswer r = rateOf(AskedCcy, date, added);
  // The grid rebinds only when a row was added, so it shows the new pair.
  if (added) RefreshGrid();
  return answer(r);
}

// The answers keep the order of the pairs, and the grid rebinds once at the end if any pair was
// added.
std::vector<frmRate::RateAnswer> frmRate::GetRates(const std::vector<std::pair<QString, kv::Date>>& pairs) {
  std::vector<RateAnswer> out;
  out.reserve(pairs.size());
  bool anyAdded = false;
  for (const auto& [ccy, date] : pairs) {
    bool added = false;
    out.push_back(rateOf(ccy, date, added));
    anyAdded = anyAdded || added;
  }
  if (anyAdded) RefreshGrid();
  return out;
}

frmRate::RateAnswer frmRate::rateOf(const QString& AskedCcy, const kv::Date& AskedDate, bool& added) {
  added = false;
  // A client's currency and date pass the checks of the grid's add-new line: the empty
  // date (an unset or Empty date, day 0) is a missing date there.
  const std::optional<QString> code = currencyCode(AskedCcy);
  // Serial 0 is the empty date and is rejected, as a missing date is.
  const std::optional<QDate> day = AskedDate.serial == 0 ? std::nullopt : valueDateOf(AskedDate);
  // The answers: bad currency or date gives -1, -1, -1; no open table gives 0, -1, -1; an unknown
  // pair is added and gives 0, -1, -1; a known pair gives its state and rates.
  if (!code || !day) return {-1, -1, -1};
  const QString ccy = *code;
  const QDate vd = WeekendToFriday(*day);
  // Without a rate table nothing is known.
  if (!book_.ratesOpen()) return {0, -1, -1};
  const auto rs = book_.rateTable();
  if (const auto row = book_.findPair(ccy, vd)) {
    // An inverted currency answers reciprocals: a stored 4.0 gives 0.25.
    const bool inverted = !book_.IsNotInverted(ccy, false);
    double state = 0;
    double bid = -1, ask = -1;
    try {
      const kv::Value st = rs->valueAt(*row, book_.rateField(rf::State));
      // State is 1 for an automatic row and 0 for anything else, null included.
      state = (!st.isNull() && st.toInt32Or(0) == kStateAuto) ? 1 : 0;
      // A rate that is missing or cannot be one (zero, negative, beyond the amounts it
      // converts) is unknown: -1, never a rate; so is the last rate of an automatic row
      // that has had no fresh value since its feed went down.
      const bool fresh = state != 1 || !stale_.contains(*row);
      double v = 0;
      if (fresh && storedRate(rs->valueAt(*row, book_.rateField(rf::Bid)), v)) bid = inverted ? 1.0 / v : v;
      if (fresh && storedRate(rs->valueAt(*row, book_.rateField(rf::Ask)), v)) ask = inverted ? 1.0 / v : v;
    } catch (const kv::AutomationError&) {
    }
    return {state, bid, ask};
  }
  // The new row is subscribed when a link can be built. A failure to add it is only logged, and
  // added is still set, so the caller rebinds the grid.
  const QString item = links_.BuildLink(ccy, vd, today());
  try {
    const Bookmark row = addRateRow(ccy, vd, item);
    if (!item.isEmpty()) AddLink(item, row);
  } catch (const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), QStringLiteral("Error add New Rate [%1]. %2").arg(ccy, e.description()));
  }
  added = true;
  return {0, -1, -1};
}

// Adds one record with -1 rates, rang 1 and no error, automatic exactly when a link was built. On
// failure the add is cancelled and the error is thrown again.
kv::ado::Bookmark frmRate::addRateRow(const QString& ccy, const QDate& valueDate, const QString& link) {
  const auto rs = book_.rateTable();
  // Read before the add: the book's pair index is given the new pair only when it was current
  // beforehand.
  const bool indexed = book_.pairIndexCurrent();
  try {
    rs->addNew();
    rs->setValue(QString::fromLatin1(rf::Ccy), kv::Value(ccy));
    rs->setValue(QString::fromLatin1(rf::ValueDate), kv::Value(kv::Date::fromQDate(valueDate)));
    rs->setValue(QString::fromLatin1(rf::Bid), kv::Value(-1.0));
    rs->setValue(QString::fromLatin1(rf::Ask), kv::Value(-1.0));
    rs->setValue(QString::fromLatin1(rf::State), kv::Value(std::int32_t(link.isEmpty() ? kStateManual : kStateAuto)));
    rs->setValue(QString::fromLatin1(rf::Link), kv::Value(std::int32_t(0)));
    rs->setValue(QString::fromLatin1(rf::LinkStr), kv::Value(link));
    rs->setValue(QString::fromLatin1(rf::Rang), kv::Value(std::int32_t(1)));
    rs->setValue(QString::fromLatin1(rf::IsError), kv::Value(std::int32_t(0)));
    rs->updateBatch();
  } catch (const kv::AutomationError&) {
    try {
      rs->cancelUpdate();
    } catch (const kv::AutomationError&) {
    }
    throw;
  }
  book_.linksChanged();
  // After updateBatch the new record is the current one, so its bookmark is taken here.
  const Bookmark row = rs->bookmark();
  if (indexed) book_.pairAdded(ccy, valueDate, row);
  return row;
}

// Objects in the same process are called directly with no timeout. Remote objects fail at once
// while ddeDeaf_ is set, and otherwise are called with a timeout; a timeout (error 462) starts the
// no-answer check before the error is thrown again.
kv::Value frmRate::callDde(const QString& member, std::vector<kv::Value> args) {
  if (!ddeApi_) kv::raise(kv::err::ObjectVariableNotSet);
  auto* remote = qobject_cast<kv::com::RemoteObject*>(ddeApi_.get());
  if (!remote) return kv::com::call(ddeApi_.get(), member, std::move(args));
  if (ddeDeaf_) kv::raise(462, QStringLiteral("The DDE server does not answer."));
  const auto is = [&](const char* name) { return member.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; };
  const bool waits = is("ActivateConversation") || is("DDEPerference") || is("ReinitAllItems");
  // Conversation calls wait kConversationTimeOutMs plus kDdeWaitMs; every other call waits
  // kDdeWaitMs.
  remote->setTimeoutMs(waits ? kConversationTimeOutMs + kDdeWaitMs : kDdeWaitMs);
  try {
    return kv::com::call(remote, member, std::move(args));
  } catch (const kv::AutomationError& e) {
    if (e.number() == 462) ddeNoAnswer(remote);
    throw;
  }
}

// Marks the server as not answering and asks the bus, without waiting, whether its service still
// has an owner: a definite no runs the server-lost path, any other answer runs ddeNotAnswering.
void frmRate::ddeNoAnswer(QObject* asked) {
  auto* remote = qobject_cast<kv::com::RemoteObject*>(asked);
  if (!remote || ddeDeaf_) return;
  // Not called again meanwhile: no client waits for it twice.
  ddeDeaf_ = true;
  const QPointer<QObject> server(asked);
  kv::com::askHasOwner(remote->bus(), remote->service(), kDdeWaitMs, this, [this, server](std::optional<bool> there) {
    // The object went meanwhile (its process ended, it was released), or it answered a
    // check meanwhile: no news.
    if (unloading_ || unloaded_ || !server || server != ddeApi_.get() || !ddeDeaf_) return;
    // No answer from the bus (an empty optional) is handled the same as an owner that is there.
    if (there == false) DDE_Api_ServerLost();
    else ddeNotAnswering();
  });
}

// Shows the red light, logs error 462, marks every automatic row stale through feedDown, and
// starts the answer check unless one is already pending.
void frmRate::ddeNotAnswering() {
  ddeDeaf_ = true;
  // Shown as a conversation that is not active; the conversation itself is the
  // server's, and its events (held back meanwhile) are taken as they come.
  showConnection(2, text(170));
  services().storeErrorToLog(462, QStringLiteral("Error DDE Server does not answer. It is asked again."));
  feedDown();
  if (!ddeAsking_) ddeCheck_->start();
}

// Sends an asynchronous MemberKind query for "Count"; any reply without an error counts as an
// answer.
void frmRate::checkDdeAnswers() {
  auto* remote = qobject_cast<kv::com::RemoteObject*>(ddeApi_.get());
  if (ddeAsking_ || !remote || unloading_ || unloaded_) return;
  QDBusMessage m = QDBusMessage::createMethodCall(remote->service(), remote->path(), kv::com::kAutomationInterface,
                                                  QStringLiteral("MemberKind"));
  m << QStringLiteral("Count");
  auto* watch = new QDBusPendingCallWatcher(remote->bus().asyncCall(m, kDdeWaitMs), this);
  ddeAsking_ = true;
  const QPointer<QObject> asked(remote);
  connect(watch, &QDBusPendingCallWatcher::finished, this, [this, watch, asked] {
    watch->deleteLater();
    ddeAsking_ = false;
    if (unloading_ || unloaded_) return;
    auto* current = qobject_cast<kv::com::RemoteObject*>(ddeApi_.get());
    // The check is started again after every reply as long as a remote object is held, so the
    // server keeps being asked.
    if (current) ddeCheck_->start();
    // The object went meanwhile (its process ended, it was released): its answer is no news.
    if (!asked || asked != current) return;
    if (watch->isError()) {
      ddeNoAnswer(current);
      return;
    }
    // An answer while the server was not marked deaf changes nothing.
    if (!ddeDeaf_) return;
    // It answers again: the links added or removed meanwhile are subscribed as a whole.
    ddeDeaf_ = false;
    if (DDEConnected) showConnection(1, text(169));
    // Every link is subscribed again as a whole and the grid rebinds.
    ReinitLinks();
    RefreshGrid();
  });
}

// Positions the table on the bookmark, sets each field, and commits with updateBatch; a LinkStr
// write also tells the book its links changed. On failure the pending change is cancelled and the
// error is thrown again, so callers wrap this in a step or a catch.
void frmRate::writeRow(Bookmark row, std::initializer_list<std::pair<const char*, kv::Value>> fields) {
  const auto rs = book_.rateTable();
  if (!rs) kv::raise(kv::err::ObjectVariableNotSet);
  try {
    rs->setBookmark(row);
    for (const auto& [name, value] : fields) {
      rs->setValue(book_.rateField(name), value);
      if (std::strcmp(name, rf::LinkStr) == 0) book_.linksChanged();
    }
    rs->updateBatch();
  } catch (const kv::AutomationError&) {
    try {
      rs->cancelUpdate();
    } catch (const kv::AutomationError&) {
    }
    throw;
  }
}

// ---------------------------------------------------------------- the feed

void frmRate::ConnectDDE() {
  const QString main = settingsSection(QStringLiteral("Reuters Rate"));
  // Service and topic are used only when both are set; otherwise the default pair written below is
  // sent.
  const QString service = services().readSetting(main, QStringLiteral("Service"), kv::Value(QString())).toStringOr();
  const QString topic = services().readSetting(main, QStringLiteral("Topic"), kv::Value(QString())).toStringOr();
  const bool client = services().readSetting(main, QStringLiteral("Client"), kv::Value(true)).toBoolOr(true);
  // A setting that switches how links_ builds links; defaults to false.
  links_.setExcelTestMode(services().readSetting(main, QStringLiteral("TestExcel"), kv::Value(false)).toBoolOr(false));
  auto failed = [this] {
    showConnection(2, QString());
    DDEConnected = false;
    conversationUp_ = false;
    if (auto* t = toolbar_->tool(QStringLiteral("ID_DDEConnect"))) t->setEnabled(true);
  };
  // Retries only on errors that are not timeouts, and at most twice, so there are no more than
  // three attempts in all.
  for (int retry = 0;; ++retry) {
    try {
      // The server's answer is awaited as long as any of its calls.
      if (!ddeApi_) takeDdeServer(kv::com::createObject(QStringLiteral("KMDDEAPI.CommonDDE"), kDdeWaitMs));
      // A second reference to the server; ReinitLinks refuses to subscribe without it.
      ddeServerRef_ = ddeApi_;
      const bool both = !service.isEmpty() && !topic.isEmpty();
      // Sent: the client flag, the service, the topic and the conversation timeout.
      const bool active = callDde(QStringLiteral("ActivateDDE"),
                                  {kv::Value(client), kv::Value(both ? service : QStringLiteral("REUTER")),
                                   kv::Value(both ? topic : QStringLiteral("IDN")), kv::Value(std::int32_t(kConversationTimeOutMs))})
                              .toBool();
      // A refusal counts as failed and is not retried.
      if (!active) {
        failed();
        return;
      }
      callDde(QStringLiteral("DDEPerference"), {GetStartUpCommand()});
      // Only conversationUp_ is set here; DDEConnected and the green light wait for the server's
      // Connect event.
      if (callDde(QStringLiteral("ActivateConversation")).toBool()) {
        conversationUp_ = true;
        return;
      }
      failed();
      return;
    } catch (const kv::AutomationError& e) {
      // A server that did not answer in time is not waited for again here: it is asked
      // again later without a wait, as a lost server is started again.
      const bool unanswered = ddeDeaf_ || kv::com::serverDidNotAnswer(e);
      // ReleaseStaleDDEServers always returns true, having dropped the object, so the next attempt
      // starts from a new object.
      if (!unanswered && retry < 2 && ReleaseStaleDDEServers()) {
        services().storeErrorToLog(e.number(), QStringLiteral("Error Activate DDE Modul. ") + e.description());
        continue;
      }
      // An unanswered server is released too; a restart is then scheduled instead of a retry.
      if (unanswered) ReleaseStaleDDEServers();
      failed();
      const QString message = QStringLiteral("Error Activate DDE Chanel. ") + errorLine(e);
      services().storeErrorToLog(e.number(), message);
      if (unanswered) {
        // Not failed for good: the server is asked again without a wait and taken when
        // it answers. Told where the feed's messages go, not in a box that would hold
        // the window meanwhile.
        panel1_->setText(message.simplified() + QStringLiteral(" The DDE server is asked again."));
        scheduleDdeRestart();
        return;
      }
      // Shown once the current call has returned: no client of this program waits for
      // a box that may not be answered for a long time. Without an owner: the window
      // may be shut down by a client while the box is open.
      if (!quietConnect_)
        QTimer::singleShot(0, qApp, [message] { services().msgActivate(message, 1, 1, 1, nullptr); });
      return;
    }
  }
}

// Reads the start-up section as a two-dimensional array and hands over its row 1: a section whose
// entries run 0..2 gives a 0..2 array of those values. No section, or a failure, gives Empty.
kv::Value frmRate::GetStartUpCommand() {
  try {
    const kv::Value section = services().readSection(settingsSection(QStringLiteral("Reuters Rate\\StartUp Command")));
    if (section.isEmpty() || !section.isArray()) return {};
    const kv::Array& a = section.toArray();
    const std::int32_t last = a.ubound(2);
    kv::Array out(0, last);
    // The result always starts at 0, whatever the section's lower bound.
    for (std::int32_t i = a.lbound(2); i <= last; ++i) out.at(i) = a.at(1, i);
    return kv::Value(std::move(out));
  } catch (const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), QStringLiteral("Error Get StartUp Command. ") + e.description());
    return {};
  }
}

void frmRate::DisconnectDDE() {
  // Releasing the object is no loss of its server.
  delete ddeWatch_;
  ddeWatch_ = nullptr;
  // Clear, deactivate and end the server's work in this order; a failure is only logged. While the
  // server is marked deaf the first call fails at once and the others are skipped.
  if (ddeApi_) {
    try {
      callDde(QStringLiteral("Clear"));
      callDde(QStringLiteral("DeActivateDDE"));
      callDde(QStringLiteral("EndWork"));
    } catch (const kv::AutomationError& e) {
      services().storeErrorToLog(e.number(), QStringLiteral("Error Unload DDEApi") + e.description());
    }
  }
  delete ddeEvents_;
  ddeEvents_ = nullptr;
  ddeApi_.reset();
  ddeServerRef_.reset();
  // The next object starts as answering, with no conversation.
  ddeDeaf_ = false;
  conversationUp_ = false;
}

bool frmRate::ReleaseStaleDDEServers() {
  DisconnectDDE();
  // The DDE server registers no running object of its class, so no other server object
  // can be found and shut down here: the sweep ends with the own object released.
  return true;
}

// Subscribes one link with the row's bookmark as its id. A failure, including having no server, is
// only logged, so callers go on.
void frmRate::AddLink(const QString& LinkStr, qint32 LinkID) {
  try {
    if (!ddeApi_) kv::raise(kv::err::ObjectVariableNotSet);
    // A server that does not answer is sent every link once it answers again.
    if (ddeDeaf_) return;
    callDde(QStringLiteral("Add"),
                  {kv::Value(LinkStr), kv::Value(LinkID), kv::Value(std::int16_t(2)), kv::Value(std::int32_t(-1))});
  } catch (const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), QStringLiteral("Error add New Link [") + LinkStr + QStringLiteral("]. ") +
                                               e.description());
  }
}

// Walks all visible rows: a missing state becomes manual, an automatic row gets a link built for
// today or is made manual with "Invalid Data", a manual row loses its link. The server's
// subscription is then replaced by the whole list.
void frmRate::ReinitLinks() {
  if (!book_.ratesOpen() || book_.ratesEmpty()) return;
  try {
    const auto rs = book_.rateTable();
    const int fCcy = book_.rateField(rf::Ccy);
    const int fDate = book_.rateField(rf::ValueDate);
    const int fState = book_.rateField(rf::State);
    std::vector<std::pair<QString, Bookmark>> list;
    const QDate day = today();
    for (Bookmark b : rs->visibleRows()) {
      kv::Value state = rs->valueAt(b, fState);
      if (state.isNull() || state.isEmpty()) {
        writeRow(b, {{rf::State, kv::Value(std::int32_t(kStateManual))}, {rf::LinkStr, kv::Value(QString())}});
        state = kv::Value(std::int32_t(kStateManual));
      }
      if (state.toInt32Or(0) == kStateAuto) {
        // The stored value date is used as it is; weekend dates are not moved to Friday here.
        const QString item = links_.BuildLink(rs->valueAt(b, fCcy).toStringOr().trimmed(),
                                              rs->valueAt(b, fDate).toDate().toQDate(), day);
        if (item.isEmpty()) {
          writeRow(b, {{rf::LinkStr, kv::Value(QString())},
                       {rf::State, kv::Value(std::int32_t(kStateManual))},
                       {rf::ErrorStr, kv::Value(QStringLiteral("Invalid Data"))},
                       {rf::IsError, kv::Value(std::int32_t(0))}});
        } else {
          writeRow(b, {{rf::LinkStr, kv::Value(item)}, {rf::IsError, kv::Value(std::int32_t(0))}});
          list.emplace_back(item, b);
        }
      } else {
        writeRow(b, {{rf::LinkStr, kv::Value(QString())}, {rf::IsError, kv::Value(std::int32_t(0))}});
      }
    }
    // Subscribed while the feed cannot bring values: the rows' last rates (from the
    // file, or from before the loss) wait for fresh ones.
    if (!ddeServerRef_ || !feedUp()) feedDown();
    // Without a server the rows are still updated, and the error goes to the log below.
    if (!ddeServerRef_) kv::raise(kv::err::ObjectVariableNotSet);
    callDde(QStringLiteral("ReinitAllItems"), {linkTable(list)});
  } catch (const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), QStringLiteral("Error activate Link. ") + e.description());
  }
}

void frmRate::takeDdeServer(std::shared_ptr<QObject> server) {
  ddeApi_ = std::move(server);
  // Every server event reaches onDdeEvent, for as long as this link exists; DisconnectDDE and
  // DDE_Api_ServerLost delete it.
  ddeEvents_ = new EventLink(ddeApi_.get(), [this](const QString& name, const std::vector<kv::Value>& args) {
    onDdeEvent(name, args);
  }, this);
  watchDdeServer();
}

void frmRate::watchDdeServer() {
  // A watch on an earlier object is removed first.
  delete ddeWatch_;
  ddeWatch_ = nullptr;
  auto* remote = qobject_cast<kv::com::RemoteObject*>(ddeApi_.get());
  if (!remote) return;
  // The object is addressed by its server's unique name, which goes when the process
  // goes, however it ends.
  auto* watch = new QDBusServiceWatcher(remote->service(), remote->bus(), QDBusServiceWatcher::WatchForUnregistration, this);
  connect(watch, &QDBusServiceWatcher::serviceUnregistered, this,
          [this] { QMetaObject::invokeMethod(this, &frmRate::DDE_Api_ServerLost, Qt::QueuedConnection); });
  ddeWatch_ = watch;
  // A process that ended before the watch began is told by the bus (asked without
  // waiting; no answer leaves it to the checks).
  const QPointer<QObject> server(remote);
  kv::com::askHasOwner(remote->bus(), remote->service(), kDdeWaitMs, this, [this, server](std::optional<bool> there) {
    // Only a definite "no owner" for the object still held counts as lost.
    if (server && server == ddeApi_.get() && there == false) DDE_Api_ServerLost();
  });
  // Its process may stay and stop answering (stopped, hung): it is asked every second.
  if (!ddeAsking_) ddeCheck_->start();
}

// Ignored before Load, during or after unload, and when no object is held. The object is dropped,
// ddeLost_ set, the Disconnect handler run (red light, rows stale), and a restart started at once
// with the back-off reset to its first delay.
void frmRate::DDE_Api_ServerLost() {
  if (!loaded_ || unloading_ || unloaded_ || !ddeApi_) return;
  // The object is dropped without a call: its server is gone.
  delete ddeWatch_;
  ddeWatch_ = nullptr;
  delete ddeEvents_;
  ddeEvents_ = nullptr;
  ddeApi_.reset();
  ddeServerRef_.reset();
  ddeDeaf_ = false;
  ddeLost_ = true;
  services().storeErrorToLog(462, QStringLiteral("Error DDE Server Terminated. The server is started again."));
  DDE_Api_Disconnect();
  ddeRestartMs_ = kRestartFirstMs;
  ddeRestart_->start(0);
}

// No second restart is scheduled while one is pending or a creation is running. Each call doubles
// the next delay up to kRestartLongestMs: kRestartFirstMs, then twice that, four times, and so on.
void frmRate::scheduleDdeRestart() {
  if (unloading_ || unloaded_ || ddeRestart_->isActive() || ddeCreation_) return;
  if (ddeRestartMs_ <= 0) ddeRestartMs_ = kRestartFirstMs;
  ddeRestart_->start(ddeRestartMs_);
  ddeRestartMs_ = std::min(ddeRestartMs_ * 2, kRestartLongestMs);
}

// The object is created asynchronously, so the window is not held up while the server starts;
// ddeServerCreated takes the result.
void frmRate::restartDdeServer() {
  if (unloading_ || unloaded_ || ddeApi_ || ddeCreation_) return;
  ddeCreation_ = kv::com::createLater(QStringLiteral("KMDDEAPI.CommonDDE"), kDdeWaitMs);
  connect(ddeCreation_.get(), &kv::com::ObjectCreation::finished, this, &frmRate::ddeServerCreated);
}

void frmRate::ddeServerCreated() {
  if (!ddeCreation_ || !ddeCreation_->isFinished()) return;
  // Destroyed after this handler: an object not taken goes back to its server.
  kv::com::ObjectCreation* creation = ddeCreation_.release();
  // deleteLater keeps the creation alive until this handler returns.
  creation->deleteLater();
  if (unloading_ || unloaded_ || ddeApi_) return;
  try {
    // A creation that failed throws here; it is logged and a later restart is scheduled.
    takeDdeServer(creation->take());
  } catch (const kv::AutomationError& e) {
    services().storeErrorToLog(e.number(), QStringLiteral("Error Activate DDE Chanel. ") + errorLine(e));
    scheduleDdeRestart();
    return;
  }
  quietConnect_ = true;
  // ConnectDDE uses the object just taken, since ddeApi_ is now set.
  ConnectDDE();
  quietConnect_ = false;
  // ConnectDDE may have released the object; then another restart is scheduled.
  if (!ddeApi_) {
    scheduleDdeRestart();
    return;
  }
  // Success resets the back-off and resubscribes every row.
  ddeRestartMs_ = kRestartFirstMs;
  ddeLost_ = false;
  ReinitLinks();
  RefreshGrid();
}

void frmRate::DayTimer_Timer() {
  // Stopped while the handler runs and restarted at the end, unless the window is unloading.
  dayTimer_->stop();
  // On a new day the server is cleared and reactivated, and links are built again for the new
  // date.
  if (LastDay < today()) {
    kv::Steps step;
    step([&] { callDde(QStringLiteral("Clear")); });
    step([&] { callDde(QStringLiteral("ActivateConversation")); });
    step([&] { ReinitLinks(); });
    step([&] { RefreshGrid(); });
    // LastDay moves on even when some step failed, so the next run does not repeat the
    // resubscription.
    LastDay = today();
  }
  if (!unloaded_ && !unloading_) dayTimer_->start();
}

void frmRate::onDdeEvent(const QString& name, const std::vector<kv::Value>& args) {
  try {
    // A missing argument is an Empty value, so the converters below fall back to 0 or their
    // default text.
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : kv::Value(); };
    // Event names are compared without regard to case; an unknown name is ignored.
    if (name.compare(QLatin1String("SetNewValue"), Qt::CaseInsensitive) == 0)
      DDE_Api_SetNewValue(arg(0).toInt32Or(0), arg(1).toStringOr(), arg(2).toStringOr(), arg(3).toInt32Or(0),
                          arg(4).toStringOr());
    else if (name.compare(QLatin1String("InitItem"), Qt::CaseInsensitive) == 0)
      DDE_Api_InitItem(arg(0).toStringOr());
    else if (name.compare(QLatin1String("Connect"), Qt::CaseInsensitive) == 0)
      DDE_Api_Connect();
    else if (name.compare(QLatin1String("Disconnect"), Qt::CaseInsensitive) == 0)
      DDE_Api_Disconnect();
    else if (name.compare(QLatin1String("SendMessage"), Qt::CaseInsensitive) == 0)
      DDE_Api_SendMessage(arg(0).toStringOr());
  } catch (const std::exception&) {
    // A failing handler step is skipped.
  }
}

// The server reports a live conversation: green light with tip 169.
void frmRate::DDE_Api_Connect() {
  showConnection(1, text(169));
  DDEConnected = true;
  conversationUp_ = true;
}

// The light goes red and every automatic row is marked stale.
void frmRate::DDE_Api_Disconnect() {
  showConnection(2, text(170));
  DDEConnected = false;
  conversationUp_ = false;
  feedDown();
}

// Only automatic rows are touched: each is put in stale_, gets IsError 1 and "Not Connected", and
// is queued for a redraw. A failed write is skipped.
void frmRate::feedDown() {
  // The last values are kept for the grid, marked as awaited, and answered as no
  // rate until a fresh value arrives (ParseNewValue).
  if (!book_.ratesOpen()) return;
  const auto rs = book_.rateTable();
  const int state = book_.rateField(rf::State);
  for (Bookmark b : rs->visibleRows()) {
    if (rs->valueAt(b, state).toInt32Or(0) != kStateAuto) continue;
    stale_.insert(b);
    kv::Steps()([&] {
      writeRow(b, {{rf::IsError, kv::Value(std::int32_t(1))}, {rf::ErrorStr, kv::Value(QStringLiteral("Not Connected"))}});
    });
    redrawRow(b);
  }
}

void frmRate::DDE_Api_SendMessage(const QString& MessageText) { panel1_->setText(MessageText); }

// Only an automatic row found by its link is changed. While connected it gets IsError 1; otherwise
// it becomes manual with "Not Connected" and its link is removed from the server.
void frmRate::DDE_Api_InitItem(const QString& New_Link) {
  if (!book_.ratesOpen() || book_.ratesEmpty()) return;
  const auto row = book_.findByLink(New_Link);
  if (!row) return;
  const auto rs = book_.rateTable();
  kv::Steps step;
  if (rs->valueAt(*row, book_.rateField(rf::State)).toInt32Or(0) != kStateAuto) return;
  if (DDEConnected) {
    step([&] { writeRow(*row, {{rf::IsError, kv::Value(std::int32_t(1))}}); });
  } else {
    QString link;
    step([&] {
      link = rs->valueAt(*row, book_.rateField(rf::LinkStr)).toStringOr();
      writeRow(*row, {{rf::IsError, kv::Value(std::int32_t(0))},
                      {rf::State, kv::Value(std::int32_t(kStateManual))},
                      {rf::ErrorStr, kv::Value(QStringLiteral("Not Connected"))}});
    });
    step([&] {
      callDde(QStringLiteral("Remove"), {kv::Value(link)});
    });
  }
  redrawRow(*row);
}

// Only automatic rows take values. Error kind 2 makes the row manual with IsError 2; kind 3 keeps
// it automatic with IsError 1; any other kind is parsed as a rate.
void frmRate::DDE_Api_SetNewValue(qint32, const QString& Link_Item, const QString& New_Value, int is_Error,
                                  const QString& Error_Descr) {
  if (!book_.ratesOpen()) return;
  const auto row = book_.findByLink(Link_Item);
  if (!row) return;
  const auto rs = book_.rateTable();
  if (rs->valueAt(*row, book_.rateField(rf::State)).toInt32Or(0) != kStateAuto) return;
  kv::Steps step;
  if (is_Error == 2) {
    step([&] {
      writeRow(*row, {{rf::IsError, kv::Value(std::int32_t(2))},
                      {rf::State, kv::Value(std::int32_t(kStateManual))},
                      {rf::ReturnValue, kv::Value(New_Value)},
                      {rf::ErrorStr, kv::Value(Error_Descr)}});
    });
  } else if (is_Error == 3) {
    step([&] {
      writeRow(*row, {{rf::IsError, kv::Value(std::int32_t(1))},
                      {rf::ReturnValue, kv::Value(New_Value)},
                      {rf::ErrorStr, kv::Value(Error_Descr)}});
    });
  } else {
    ParseNewValue(New_Value, *row);
  }
  redrawRow(*row);
}

// Reads the row's rang and the days from the clock's day to its value date (two days ahead gives
// 2), lets parseFeedValue judge the text, and writes either the rates with their time or the error
// flag and text. If that write fails, IsError 2 and the failure's text are written instead.
void frmRate::ParseNewValue(const QString& NewValue, Bookmark row) {
  const auto rs = book_.rateTable();
  if (!rs) return;
  // One clock reading gives both the day used for the day count and the LastTime written, so they
  // agree.
  const LocalClock::Reading now = localClock_.read();
  double rang = 0;
  qint64 days = 0;
  try {
    rang = rs->valueAt(row, book_.rateField(rf::Rang)).toDoubleOr(0);
    days = daysFrom(now.day, rs->valueAt(row, book_.rateField(rf::ValueDate)));
  } catch (const kv::AutomationError&) {
  }
  const FeedValue v = parseFeedValue(NewValue, rang, days);
  try {
    if (v.outcome == FeedValue::Rate) {
      // A value that comes while the feed is down (a server that did not answer giving
      // its backlog) is kept for the grid; the subscription made once the feed is back
      // brings the values that make the row live.
      if (feedUp()) stale_.remove(row);
      writeRow(row, {{rf::Bid, kv::Value(v.bid)},
                     {rf::Ask, kv::Value(v.ask)},
                     {rf::IsError, kv::Value(std::int32_t(0))},
                     {rf::LastTime, kv::Value(now.time)},
                     {rf::ReturnValue, kv::Value(v.returnValue)},
                     {rf::ErrorStr, kv::Value(QString())}});
    } else {
      writeRow(row, {{rf::IsError, kv::Value(std::int32_t(v.isError()))},
                     {rf::ReturnValue, kv::Value(v.returnValue)},
                     {rf::ErrorStr, kv::Value(v.errorText())}});
    }
  } catch (const kv::AutomationError& e) {
    try {
      writeRow(row, {{rf::IsError, kv::Value(std::int32_t(2))},
                     {rf::ReturnValue, kv::Value(v.returnValue)},
                     {rf::ErrorStr, kv::Value(QStringLiteral("Error Parce. ") + e.description())}});
    } catch (const kv::AutomationError&) {
    }
  }
}

// ---------------------------------------------------------------- redrawing rows

void frmRate::redrawRow(Bookmark row) {
  // Queued bookmarks form a set, so a row changed several times is refetched once; only the first
  // request starts the timer.
  redraw_.insert(row);
  if (!redrawTimer_->isActive()) redrawTimer_->start();
}

void frmRate::flushRedraws() {
  if (redraw_.isEmpty()) return;
  std::vector<kv::Value> rows;
  rows.reserve(static_cast<std::size_t>(redraw_.size()));
  // Bookmarks are turned into values and the set is cleared before the grid refetches.
  for (Bookmark b : std::as_const(redraw_)) rows.emplace_back(static_cast<std::int32_t>(b));
  redraw_.clear();
  grid_->refetchRows(rows);
}

}  // namespace kv::ostrel
