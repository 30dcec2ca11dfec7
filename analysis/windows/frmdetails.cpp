/*
 * Implements a detail window that lists the rows of a view's detail recordset in a report grid,
 * with a toolbar and a progress animation in a strip above it. DetailActivate must run first: it
 * stores the view and window type, loads position, options, columns and groups from the registry
 * under keys built from the view's application name and layout, then fills the grid and shows the
 * window. The grid pulls cells lazily through readRow, which seeks the recordset by bookmarks that
 * FillDetailGrid collects. Every close path ends in unload, which saves settings once and emits
 * OnUnload only for user closes.
 */
#include "analysis/windows/frmdetails.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QStyle>
#include <QTimer>

#include <algorithm>

#include "analysis/control/utils.h"
#include "analysis/windows/captiondialog.h"
#include "analysis/windows/frmticket.h"
#include "analysisservices/gridcopier.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "automation/format.h"
#include "strings/strings.h"
#include "system/system.h"
#include "widgets/animation.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"
#include "automation/text.h"

namespace kv::analysis {

using kv::analysisservices::RegistryStore;
using kv::analysisservices::UserContext;
using kv::widgets::GridColumn;
using kv::widgets::ReportGrid;
using kv::widgets::Toolbar;
using kv::widgets::ToolbarTool;

namespace {

// Design client area and strip parts, in twips.
constexpr int kDesignWidth = 7350;
constexpr int kDesignHeight = 6195;
// Width of the progress animation at the right end of the strip; the toolbar takes the rest of the
// width (see layoutWindow).
constexpr int kAnimationWidth = 480;
// Grid header height, converted to pixels by pxY in buildControls.
constexpr int kHeaderHeight = 285;

// Registry prefix of every setting of this window; viewKey appends the application name.
const QString kRoot = QStringLiteral("Software\\Korvane, Ltd.\\");

// Every statement of the window runs with its errors skipped.
template <class F>
bool step(F&& f) {
  // The returned bool is used as "the statement ran through": applyStoredColumns and ShowDetails
  // skip what depends on a step that returned false.
  return kv::Steps()(std::forward<F>(f));
}

// Twips to pixels, rounded to the nearest pixel; pxX and pxY use the horizontal and vertical
// factors of kv::sys.
int pxX(double twips) { return static_cast<int>(std::lround(kv::sys::twipsToPixelsX(twips))); }
int pxY(double twips) { return static_cast<int>(std::lround(kv::sys::twipsToPixelsY(twips))); }

// One column of a static layout: grid key, header caption, recordset field, and the alignment and
// sort codes to apply.
struct ColumnDesign {
  const char* key;
  const char* caption;
  const char* dataField;
  int textAlignment;  // -1 the grid's default
  int sortType;       // -1 the grid's default
};

// The design columns of the single-currency and currency-pair layouts.
const ColumnDesign kDesignColumns[] = {
    {"TCID", "TCID", "TCID", 1, -1},
    {"TicketNum", "Ticket #", "TicketNum", 2, -1},
    {"Bank1ID", "Counterparty ID", "Bank1ID", -1, -1},
    {"ConfTime", "Confirmed Date", "DealTime", 2, 4},
    {"DealerName", "Dealer Name", "DealerID", -1, -1},
    {"PureDealType", "Deal Type", "PureDealType", -1, 2},
    {"DealType", "Type of Deal", "DealType", -1, 2},
    {"Volum", "Volume", "Volume", 2, 2},
    {"ValueDate", "Value Date", "ValDate", 2, 3},
    {"Rate", "Rate", "Rate", 2, 2},
    {"Volum2", "Volume 2", "Volume2", 2, 2},
    {"ValDate2", "Value Date 2", "ValDate2", 2, 3},
};

// Columns of the dvNewDetail layout, placed by addColumnSet; the sort type is -1 in every entry,
// and addColumnSet does not apply sort types anyway.
const ColumnDesign kDealColumns[] = {
    {"TicketNum", "Ticket Number", "TicketNum", 2, -1},
    {"TCID", "TCID", "TCID", 1, -1},
    {"Bank1ID", "CounterPartyID", "Bank1ID", 0, -1},
    {"PureDealType", "PureDealType", "PureDealType", 0, -1},
    {"DealType", "DealType", "DealType", 0, -1},
    {"Ccy1", "Ccy1", "Ccy1", 0, -1},
    {"Ccy2", "Ccy2", "Ccy2", 0, -1},
    {"Volume1", "Volume Ccy1", "Volume1", 2, -1},
    {"ExchRate1", "Exchange Rate P1", "ExchRate1", 2, -1},
    {"DepoRate", "Deposit Rate", "DepoRate", 2, -1},
    {"ExchRate2", "Exchange Rate P2", "ExchRate2", 2, -1},
    {"ValDateP1C1", "Value Date P1", "ValDateP1C1", 2, -1},
    {"ValDateP2C1", "Value Date P2", "ValDateP2C1", 2, -1},
};

// The deposit column keyed DepoRate shows the field Rate.
const ColumnDesign kDepositColumns[] = {
    {"TicketNum", "Ticket Number", "TicketNum", 2, -1},
    {"TCID", "TCID", "TCID", 1, -1},
    {"Bank1ID", "CounterPartyID", "Bank1ID", 0, -1},
    {"DealType", "DealType", "DealType", 0, -1},
    {"DealTime", "Deal Date", "DealTime", 1, -1},
    {"DealerID", "DealerID", "DealerID", 0, -1},
    {"Ccy", "Ccy", "Ccy", 0, -1},
    {"Volume1", "Volume", "Volume1", 2, -1},
    {"DepoRate", "Deposit Rate", "Rate", 2, -1},
    {"ValDateP1C1", "Value Date P1", "ValDateP1C1", 1, -1},
    {"ValDateP2C1", "Value Date P2", "ValDateP2C1", 1, -1},
    {"Interest", "Interest", "Interest", 2, -1},
    {"Tax", "Tax", "Tax", 2, -1},
    {"RateTax", "Rate Tax", "RateTax", 2, -1},
    {"DepoType", "Depo Type", "DepoType", 0, -1},
};

// A deal or deposit column set: every column shown, headers centred; a column
// that refuses a setting keeps the others.
template <std::size_t N>
void addColumnSet(kv::widgets::GridColumns& cols, const ColumnDesign (&table)[N]) {
  cols.clear();
  // All columns are added before any is configured, so a failing setting cannot leave later
  // columns missing.
  for (const ColumnDesign& d : table) cols.add(QLatin1String(d.caption), QLatin1String(d.key));
  // A raise inside one column's step ends only that column's settings; the next column still gets
  // its own.
  for (const ColumnDesign& d : table) {
    step([&] {
      GridColumn& c = cols.item(QLatin1String(d.key));
      c.setDataField(QLatin1String(d.dataField));
      c.setVisible(true);
      c.setHeaderAlignment(1);
      c.setTextAlignment(d.textAlignment);
    });
  }
}

// The user's value and rate formats (empty where unreadable).
struct NumberFormats {
  QString value, rate;
};
// The two formats are read in separate steps, so an unreadable value format still lets the rate
// format load; a failed read leaves its string empty.
NumberFormats userFormats() {
  NumberFormats f;
  step([&] { f.value = UserContext::instance().ValueFormat(); });
  step([&] { f.rate = UserContext::instance().RateFormat(); });
  return f;
}

// The Format of the named columns, each on its own; a missing column is skipped.
void setFormats(kv::widgets::GridColumns& cols, std::initializer_list<const char*> keys, const QString& format) {
  for (const char* key : keys) {
    // find instead of item, so a layout lacking a key is skipped quietly: FillDetailGrid asks for
    // Volum, Volum2 and Rate even in the deal and deposit layouts.
    if (GridColumn* c = cols.find(QLatin1String(key))) step([&] { c->setFormat(format); });
  }
}

// Uses item, so a missing key fails only its own step and the remaining keys still get value
// lists.
void setValueLists(kv::widgets::GridColumns& cols, std::initializer_list<const char*> keys) {
  for (const char* key : keys) step([&] { cols.item(QLatin1String(key)).setHasValueList(true); });
}

// Replaces the column's value list with the given code/text pairs, codes stored as 16-bit values,
// and switches the list on; a null column from find is ignored.
void fillList(GridColumn* column, std::initializer_list<std::pair<int, const char*>> items) {
  if (!column) return;
  column->valueList().clear();
  for (const auto& [value, text] : items) column->valueList().add(kv::Value(std::int16_t(value)), QLatin1String(text));
  column->setHasValueList(true);
}

void fillPureDealTypeList(GridColumn* c) {
  fillList(c, {{2, "Spot"}, {4, "Outright"}, {8, "Swap"}, {16, "Deposit"}, {32, "FRA"}});
}
void fillDealTypeList(GridColumn* c) {
  fillList(c, {{1, "Buy"}, {2, "Sell"}, {3, "Buy&Sell"}, {4, "Sell&Buy"}, {5, "Lend"}, {6, "Borrow"}, {7, "FRA Lend"},
               {8, "FRA Borrow"}});
}
// Codes 0 and 1 both display as Deposit.
void fillDepoTypeList(GridColumn* c) {
  fillList(c, {{0, "Deposit"}, {1, "Deposit"}, {4, "Long Deposit"}, {2, "Rollower"}});
}

// Splits a stored column layout "position|caption|width". The caption is what lies
// between the first and the last "|", so a caption holding "|" reads back whole.
struct StoredColumn {
  QString position, caption, width;
  int parts = 0;
};
// Example: "3|Deal|Type|120" gives position "3", caption "Deal|Type", width "120" and parts 3;
// "3|Deal" gives parts 2 with no width; "3" alone gives parts 1.
StoredColumn splitStoredColumn(const QString& text) {
  StoredColumn s;
  const qsizetype first = text.indexOf(QLatin1Char('|'));
  if (first < 0) {
    s.position = text;
    s.parts = 1;
    return s;
  }
  s.position = text.left(first);
  const qsizetype last = text.lastIndexOf(QLatin1Char('|'));
  // A single bar: everything after it is the caption and no width was stored.
  if (last == first) {
    s.caption = text.mid(first + 1);
    s.parts = 2;
    return s;
  }
  s.caption = text.mid(first + 1, last - first - 1);
  s.width = text.mid(last + 1);
  s.parts = 3;
  return s;
}

}  // namespace

// --- construction ----------------------------------------------------------------

frmDetails::frmDetails(QWidget* parent) : DetailWindow(parent) {
  // Created as a top-level window; DetailActivate later reparents it while keeping the Qt::Window
  // flag.
  setWindowFlag(Qt::Window, true);
  setWindowTitle(QStringLiteral("Ccy"));
  // Design size only; LoadDetailSettings replaces it with the stored size or the width the columns
  // need.
  resize(pxX(kDesignWidth), pxY(kDesignHeight));
  // The controls must exist before the steps below, which use mainTable_, mainMenu_ and
  // animProgress_.
  buildControls();
  // Load: group-by box prompt, tool texts, the progress clip.
  step([&] { mainTable_->setGroupByBoxInfoText(kv::str::text(kv::str::Library::PendrelSQL, 11002)); });
  LoadToolTexts();
  // The progress clip is looked up in the application's directory.
  step([&] { animProgress_->OpenOrHide(QCoreApplication::applicationDirPath() + QStringLiteral("/Progress.pra")); });
}

// Destruction counts as a non-user close: settings are saved only when the window was activated,
// and OnUnload is not emitted.
frmDetails::~frmDetails() {
  // A window destroyed without a close still keeps its settings.
  if (activated_ && !unloaded_) unload(false);
}

// Returns a new frmDetails behind the DetailWindow interface.
DetailWindow* CreateFrmDetails() { return new frmDetails(); }

QString frmDetails::viewKey(const QString& appName) { return kRoot + appName; }

// Each layout gets its own settings subkey ending in a backslash, so callers append "Options" or
// "Columns" directly; an unlisted type 7 gives the subkey "Layout 7".
QString frmDetails::layoutKey(const QString& appName, int windowType) {
  QString sub;
  switch (windowType) {
    case dvSingleCurrency: sub = QStringLiteral("Single"); break;
    case dvCurrencyPair: sub = QStringLiteral("Pair"); break;
    case dvNewDetail: sub = QStringLiteral("New"); break;
    case dvDepoOnly: sub = QStringLiteral("Depo"); break;
    default: sub = QStringLiteral("Layout ") + QString::number(windowType); break;
  }
  return viewKey(appName) + QStringLiteral("\\Details Window\\") + sub + QLatin1Char('\\');
}

void frmDetails::buildControls() {
  // mainSplitter_ is a plain strip widget holding the toolbar and the animation; layoutWindow
  // places it and the grid by hand.
  mainSplitter_ = new QWidget(this);
  mainSplitter_->setObjectName(QStringLiteral("MainSplitter"));
  mainMenu_ = new Toolbar(mainSplitter_);
  mainMenu_->setObjectName(QStringLiteral("MainMenu"));
  animProgress_ = new kv::widgets::Animation(mainSplitter_);
  animProgress_->setObjectName(QStringLiteral("animProgress"));
  buildToolbar();

  mainTable_ = new ReportGrid(this);
  mainTable_->setObjectName(QStringLiteral("MainTable"));
  mainTable_->setMultiSelect(true);
  mainTable_->setAllowEdit(false);
  mainTable_->setGroupByBoxVisible(false);
  mainTable_->setRowHeaders(true);
  mainTable_->setHeaderHeight(pxY(kHeaderHeight));
  auto& styles = mainTable_->formatStyles();
  styles.item(QStringLiteral("OddRow")).setBackColor(0xBFFFFF);
  styles.item(QStringLiteral("EvenRow")).setBackColor(0xC1D7B0);
  styles.item(QStringLiteral("RowGroup")).setForeColor(0x80000012);
  styles.item(QStringLiteral("RowGroup")).setBackColor(0x8000000F);
  styles.item(QStringLiteral("PreviewRow")).setForeColor(0xFF0000);
  styles.item(QStringLiteral("SelectedRow")).setForeColor(0x8000000E);
  styles.item(QStringLiteral("SelectedRow")).setBackColor(0x8000000D);
  // The grid holds no data of its own: it asks readRow for each row's values on demand.
  mainTable_->setRowReader(
      [this](int rowIndex, kv::Value& bookmark, kv::widgets::GridRowValues& values) { readRow(rowIndex, bookmark, values); });

  connect(mainMenu_, &Toolbar::toolClick, this, &frmDetails::onToolClick);
  // Only a change of the toolbar's docked height moves the grid, which starts just below the
  // toolbar.
  connect(mainMenu_, &Toolbar::layoutChange, this, [this](int code, QObject*, QObject*) {
    if (code == kv::widgets::lcDockedHeight) layoutWindow();
  });
  connect(mainTable_, &ReportGrid::groupsChange, this, &frmDetails::onGroupsChange);
  connect(mainTable_, &ReportGrid::mouseUp, this, &frmDetails::onMouseUp);
  connect(mainTable_, &ReportGrid::keyPress, this, &frmDetails::onGridKey);
  connect(mainTable_, &ReportGrid::rowColChange, this, &frmDetails::onRowColChange);
  connect(mainTable_, &ReportGrid::dblClick, this, &frmDetails::onDblClick);
}

// Each tool's tag is its first string id; LoadToolTexts reads that id and the next two.
// ID_ShowDetails is placed in neither the popup menu nor the band, yet its enabled state gates
// onDblClick and onGridKey.
void frmDetails::buildToolbar() {
  struct ToolDesign {
    const char* key;
    int kind;
    int tag;  // first string id, 0 none
    const char* caption;
  };
  const ToolDesign tools[] = {
      {"ID_Copy", kv::widgets::tkButton, 13076, "Copy"},
      {"ID_GroupBox", kv::widgets::tkStateButton, 13082, "GroupBox"},
      {"ID_ExpandAll", kv::widgets::tkButton, 13007, "Expand All"},
      {"ID_CollapseAll", kv::widgets::tkButton, 13001, "Collapse All"},
      {"ID_ExpandAfterRefresh", kv::widgets::tkStateButton, 13013, "Expand After Refresh"},
      {"ID_PopUpGrid", kv::widgets::tkMenu, 0, "PopUpGrid"},
      {"ID_ExpandSelection", kv::widgets::tkButton, 13010, "Expand Selection"},
      {"ID_ChangeCaption", kv::widgets::tkButton, 13085, "Change Caption"},
      {"ID_ShowDetails", kv::widgets::tkButton, 13091, "Show Details"},
  };
  for (const ToolDesign& d : tools) {
    ToolbarTool* t = mainMenu_->addTool(QLatin1String(d.key), d.kind, QLatin1String(d.caption));
    t->setCategory(QStringLiteral("General"));
    if (d.tag) t->setTag(QString::number(d.tag));
  }
  mainMenu_->tool(QStringLiteral("ID_PopUpGrid"))
      ->setMenuTools({QStringLiteral("ID_CollapseAll"), QStringLiteral("ID_ExpandAll"), QStringLiteral("ID_ExpandSelection"),
                      QStringLiteral("ID_ExpandAfterRefresh"), QString(), QStringLiteral("ID_GroupBox"),
                      QStringLiteral("ID_Copy"), QString(), QStringLiteral("ID_ChangeCaption")});
  mainMenu_->addBand(QStringLiteral("MainBar"),
                     {QStringLiteral("ID_CollapseAll"), QStringLiteral("ID_ExpandAll"), QStringLiteral("ID_ExpandSelection"),
                      QStringLiteral("ID_ExpandAfterRefresh"), QString(), QStringLiteral("ID_GroupBox"),
                      QStringLiteral("ID_Copy"), QString(), QStringLiteral("ID_PopUpGrid")});
}

// For tag 13076 the three texts are string ids 13076, 13077 and 13078 of the PendrelSQL library;
// menu tools and tools whose tag is not a number (unset tags) are skipped.
void frmDetails::LoadToolTexts() {
  for (ToolbarTool* t : mainMenu_->tools()) {
    if (t->kind() == kv::widgets::tkMenu) continue;
    bool numeric = false;
    const int id = t->tag().toInt(&numeric);
    if (!numeric) continue;
    const auto text = [](int n) { return kv::str::text(kv::str::Library::PendrelSQL, n); };
    t->setTexts(text(id), text(id + 1), text(id + 2));
  }
}

// --- activation and settings ---------------------------------------------------------

void frmDetails::DetailActivate(AnalysisView* appClass, QWidget* parent, int windowType) {
  appClass_ = appClass;
  windowType_ = windowType;
  activated_ = true;
  LoadDetailSettings();
  FillDetailGrid();
  step([&] {
    // setParent hides the widget, so the position loaded from settings is captured, restored after
    // the reparent, and the window shown again.
    const QPoint at = pos();
    setParent(parent, windowFlags() | Qt::Window);
    move(at);
    show();
  });
}

// Fixes settingsKey_ and positionKey_ for the rest of the window's life: one Position key is
// shared by every layout of an application, while options, columns and groups are kept per layout.
void frmDetails::LoadDetailSettings() {
  QString appName;
  // A null or failing view gives an empty app name, so the keys fall back to kRoot alone.
  step([&] { appName = appClass_ ? appClass_->App_Name() : QString(); });
  settingsKey_ = layoutKey(appName, windowType_);
  positionKey_ = viewKey(appName) + QStringLiteral("\\Details Window\\Position");
  const QString& positionKey = positionKey_;
  auto& store = RegistryStore::instance();
  const auto read = [&](const QString& key, const char* name, const kv::Value& fallback) {
    return store.ReadValue(key, QLatin1String(name), fallback);
  };
  // Left, Top, Height, Width in twips, in this order.
  step([&] { move(pxX(read(positionKey, "Left", kv::Value(0.0f)).toSingle()), y()); });
  step([&] { move(x(), pxY(read(positionKey, "Top", kv::Value(0.0f)).toSingle())); });
  step([&] {
    // A missing Height keeps the current height, converted to twips and back.
    const float h = read(positionKey, "Height", kv::Value(static_cast<float>(kv::sys::pixelsToTwipsY(height())))).toSingle();
    resize(width(), pxY(h));
  });
  // Without a stored width the window takes the width its columns need (below).
  kv::Value storedWidth;
  step([&] { storedWidth = read(positionKey, "Width", kv::Value()); });
  step([&] {
    if (!storedWidth.isEmpty() && !storedWidth.isNull()) resize(pxX(storedWidth.toSingle()), height());
  });
  const QString optionsKey = settingsKey_ + QStringLiteral("Options");
  step([&] { expandAfterRefresh_ = read(optionsKey, "Expand After Refresh", kv::Value(false)).toBool(); });
  step([&] { mainMenu_->item(QStringLiteral("ID_ExpandAfterRefresh")).setState(expandAfterRefresh_ ? 1 : 0); });
  step([&] { mainTable_->setGroupByBoxVisible(read(optionsKey, "Group by Box Visible", kv::Value(false)).toBool()); });
  step([&] { mainMenu_->item(QStringLiteral("ID_GroupBox")).setState(mainTable_->groupByBoxVisible() ? 1 : 0); });
  // Columns are built before the width fallback below, so widthForColumns measures the final
  // visible set.
  SetupDetailColumns();
  if (storedWidth.isEmpty() || storedWidth.isNull()) step([&] { resize(widthForColumns(), height()); });
}

void frmDetails::SaveDetailSettings() {
  // The keys were fixed at activation: a view released meanwhile changes nothing.
  auto& store = RegistryStore::instance();
  const QString& positionKey = positionKey_;
  // Position and size are stored in twips as floats, the unit LoadDetailSettings converts back.
  step([&] { store.WriteValue(positionKey, QStringLiteral("Left"), kv::Value(static_cast<float>(kv::sys::pixelsToTwipsX(x())))); });
  step([&] { store.WriteValue(positionKey, QStringLiteral("Top"), kv::Value(static_cast<float>(kv::sys::pixelsToTwipsY(y())))); });
  step([&] { store.WriteValue(positionKey, QStringLiteral("Height"), kv::Value(static_cast<float>(kv::sys::pixelsToTwipsY(height())))); });
  step([&] { store.WriteValue(positionKey, QStringLiteral("Width"), kv::Value(static_cast<float>(kv::sys::pixelsToTwipsX(width())))); });
  const QString optionsKey = settingsKey_ + QStringLiteral("Options");
  step([&] { store.WriteValue(optionsKey, QStringLiteral("Expand After Refresh"), kv::Value(expandAfterRefresh_)); });
  step([&] { store.WriteValue(optionsKey, QStringLiteral("Group by Box Visible"), kv::Value(mainTable_->groupByBoxVisible())); });
  SaveColumnSettings();
}

// --- column sets ------------------------------------------------------------------------

void frmDetails::buildDesignColumns() {
  auto& cols = mainTable_->columns();
  cols.clear();
  for (const ColumnDesign& d : kDesignColumns) {
    GridColumn& c = cols.add(QLatin1String(d.caption), QLatin1String(d.key));
    c.setDataField(QLatin1String(d.dataField));
    c.setWidth(100);
    c.setHeaderAlignment(1);
    if (d.textAlignment >= 0) c.setTextAlignment(d.textAlignment);
    if (d.sortType >= 0) c.setSortType(d.sortType);
  }
  // ConfTime groups under a long-date format, while SetupDetailColumns makes its cells sort by
  // date and time.
  cols.item(QStringLiteral("ConfTime")).setGroupFormat(QStringLiteral("Long Date"));
}

// Order of steps: layout column set, widths fitted to texts, the user's stored columns, the
// negative-volume style, value lists, then stored groups, which hide their columns and change
// ConfTime's sort type last.
void frmDetails::SetupDetailColumns() {
  auto& cols = mainTable_->columns();
  // 1: the column set of the layout
  switch (windowType_) {
    case dvSingleCurrency:
    case dvCurrencyPair: {
      buildDesignColumns();
      const bool pair = windowType_ == dvCurrencyPair;
      // Volum2, ValDate2 and Rate are shown only in the currency-pair layout.
      for (const char* key : {"Volum2", "ValDate2", "Rate"}) step([&] { cols.item(QLatin1String(key)).setVisible(pair); });
      // 2: the first eight columns shown, ConfTime by date and time
      for (int i = 1; i <= 8; ++i) step([&] { cols.item(i).setVisible(true); });
      step([&] { cols.item(QStringLiteral("ConfTime")).setSortType(kv::widgets::stDateTime); });
      break;
    }
    case dvNewDetail: BuildDealColumns(); break;
    case dvDepoOnly: BuildDepositColumns(); break;
    // An unlisted type keeps whatever columns the grid already has.
    default: break;
  }
  // Room for each column's texts, then the user's stored columns.
  sizeColumnsToTexts();
  // Stored columns come after the fitting, so a width the user saved wins over the computed
  // minimum.
  applyStoredColumns();
  // 4: negative volumes in red
  step([&] {
    GridColumn* volum = cols.find(QStringLiteral("Volum"));
    if (!volum) return;
    mainTable_->fmtConditions()
        .add(volum->index(), kv::widgets::coLessThan, kv::Value(std::int32_t(0)), {}, QStringLiteral("NegValue"))
        .formatStyle()
        .setForeColor(255);
  });
  // 5, 6: value lists
  step([&] { fillPureDealTypeList(cols.find(QStringLiteral("PureDealType"))); });
  step([&] { fillDealTypeList(cols.find(QStringLiteral("DealType"))); });
  // 7
  LoadGroupSettings();
}

// Ccy1 and Ccy2 get value lists filled by Utils, DealType the fixed code table; PureDealType's
// list is filled later in SetupDetailColumns.
void frmDetails::BuildDealColumns() {
  auto& cols = mainTable_->columns();
  addColumnSet(cols, kDealColumns);
  const NumberFormats formats = userFormats();
  setFormats(cols, {"Volume1"}, formats.value);
  setFormats(cols, {"ExchRate1", "ExchRate2", "DepoRate"}, formats.rate);
  setValueLists(cols, {"PureDealType", "DealType", "Ccy1", "Ccy2"});
  step([&] { Utils::FillCurrencyValueList(&cols.item(QStringLiteral("Ccy1"))); });
  step([&] { Utils::FillCurrencyValueList(&cols.item(QStringLiteral("Ccy2"))); });
  step([&] { fillDealTypeList(cols.find(QStringLiteral("DealType"))); });
}

// The deposit layout formats both Volume1 and Interest as amounts and DepoRate (field Rate) as a
// rate.
void frmDetails::BuildDepositColumns() {
  auto& cols = mainTable_->columns();
  addColumnSet(cols, kDepositColumns);
  const NumberFormats formats = userFormats();
  setFormats(cols, {"Volume1", "Interest"}, formats.value);
  setFormats(cols, {"DepoRate"}, formats.rate);
  setValueLists(cols, {"DepoType", "DealType", "Ccy"});
  step([&] { Utils::FillCurrencyValueList(&cols.item(QStringLiteral("Ccy"))); });
  step([&] { fillDealTypeList(cols.find(QStringLiteral("DealType"))); });
  step([&] { fillDepoTypeList(cols.find(QStringLiteral("DepoType"))); });
}

// Each column gets at least the room its caption and the widest text of its kind need
// in the grid's font: dates, dates with times, amounts and rates; other columns keep
// their width.
void frmDetails::sizeColumnsToTexts() {
  auto& cols = mainTable_->columns();
  const QFontMetrics body(mainTable_->font());
  QFont boldFont = mainTable_->font();
  boldFont.setBold(true);
  const QFontMetrics header(boldFont);
  const NumberFormats formats = userFormats();
  // Two-digit parts in every field make these samples as wide as any real date.
  const kv::Value dateTime(kv::Date::fromQDateTime(QDateTime(QDate(2026, 11, 30), QTime(23, 58, 58))));
  const kv::Value date(kv::Date::fromQDate(QDate(2026, 11, 30)));
  const auto sample = [&](const GridColumn& c) -> QString {
    // Key and field are searched together: ConfTime ("ConfTime DealTime") gets the date-time
    // sample, ValDateP1C1 the date sample, DepoType no sample, and DepoRate the rate sample.
    const QString key = c.key() + QLatin1Char(' ') + c.dataField();
    if (c.sortType() == kv::widgets::stDateTime || key.contains(QLatin1String("Time"))) return dateTime.toString();
    if (c.sortType() == kv::widgets::stDate || key.contains(QLatin1String("Date"))) return date.toString();
    if (key.contains(QLatin1String("Type"))) return {};  // codes shown as words
    // Numbers: rates by their format or name, amounts otherwise (the formats may come
    // after the widths).
    const bool rate = (!c.format().isEmpty() && c.format() == formats.rate) || key.contains(QLatin1String("Rate"));
    const bool amount = (!c.format().isEmpty() && c.format() == formats.value) || c.sortType() == kv::widgets::stNumeric;
    // Large negative samples leave room for the sign and the digits of real values.
    if (rate) return kv::formatValue(kv::Value(-150.98765), formats.rate);
    if (amount) return kv::formatValue(kv::Value(-9876543210.99), formats.value);
    return {};
  };
  constexpr int kPadding = 16;  // the cell's margins and a little air
  for (int i = 1; i <= cols.count(); ++i) {
    step([&] {
      GridColumn& c = cols.item(i);
      // Example: caption 120 px in bold, sample 95 px: need is 136, so a 100-wide column grows to
      // 136 while a 150-wide one keeps 150.
      const int need = std::max(header.horizontalAdvance(c.caption()), body.horizontalAdvance(sample(c))) + kPadding;
      if (c.width() < need) c.setWidth(need);
    });
  }
}

// The width the window needs to show every visible column beside the grid's row
// headers and vertical scroll bar, and a little air (within the screen).
int frmDetails::widthForColumns() const {
  // 8 px of air; the cap is nine tenths of the screen's available width. Example with a 490 px
  // design width: the grid needs 1500, the screen offers 1280, so the width is 1152.
  const int total = mainTable_->widthForColumns() + 8;
  int most = total;
  // Before the window is placed on a screen the primary screen is used; with no screen at all the
  // cap is the needed width itself.
  if (const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen())
    most = screen->availableGeometry().width() * 9 / 10;
  // The lower bound also wins when the cap is smaller, so the window never starts narrower than
  // the design width.
  return std::clamp(total, pxX(kDesignWidth), std::max(pxX(kDesignWidth), most));
}

void frmDetails::applyStoredColumns() {
  auto& cols = mainTable_->columns();
  auto& store = RegistryStore::instance();
  const QString key = settingsKey_ + QStringLiteral("Columns");
  // Stored entries are matched by column key, so entries for keys the current layout lacks are
  // ignored.
  for (int i = 1; i <= cols.count(); ++i) {
    GridColumn& c = cols.item(i);
    QString text;
    // Nothing stored: the column keeps its place, caption and width.
    kv::Value stored;
    // A failed read or conversion, or a position that cannot be applied, leaves the column
    // unchanged.
    if (!step([&] { stored = store.ReadValue(key, c.key(), kv::Value()); })) continue;
    if (stored.isEmpty() || stored.isNull()) continue;
    if (!step([&] { text = stored.toString(); })) continue;
    const StoredColumn s = splitStoredColumn(text);
    // Each part applies only when the parts before it did.
    if (!step([&] { c.setColPosition(kv::Value(s.position).toInt16()); })) continue;
    if (s.parts < 2) continue;
    c.setCaption(s.caption);
    if (s.parts < 3) continue;
    step([&] { c.setWidth(kv::Value(s.width).toInt32()); });
  }
}

// The Group subkey reads as a table: row 0 holds value names, row 1 "column|order" texts. Example:
// name "2", text "4|1" groups column 4 with order 1; the name, written by SaveGroupSettings as the
// group's number, is passed as the third argument.
void frmDetails::LoadGroupSettings() {
  auto& groups = mainTable_->groups();
  auto& cols = mainTable_->columns();
  groups.clear();
  kv::Value list;
  step([&] { list = RegistryStore::instance().ListValues(settingsKey_ + QStringLiteral("Columns\\Group")); });
  // No key or a failed read leaves the grid without groups.
  if (!list.isArray()) return;
  const kv::Array& table = list.toArray();
  for (std::int32_t j = table.lbound(2); j <= table.ubound(2); ++j) {
    step([&] {
      const QString name = table.at(0, j).toString();
      const QStringList parts = table.at(1, j).toString().split(QLatin1Char('|'));
      const int column = kv::Value(parts.value(0)).toInt16();
      // A group on a column the layout lacks is left out.
      GridColumn* c = cols.at(column);
      if (!c) return;
      c->setVisible(false);
      // A grouped ConfTime sorts by date only, as onGroupsChange also does.
      if (c->key().compare(QStringLiteral("ConfTime"), Qt::CaseInsensitive) == 0) c->setSortType(kv::widgets::stDate);
      // Without an order part the group is ascending.
      const int order = parts.size() > 1 ? kv::Value(parts.at(1)).toInt16() : int(kv::widgets::soAscending);
      groups.add(column, order, kv::Value(name).toInt16());
    });
  }
}

// Writes "position|caption|width" under each column key, the form splitStoredColumn reads;
// position 3, caption "Ticket #", width 120 gives "3|Ticket #|120".
void frmDetails::SaveColumnSettings() {
  auto& store = RegistryStore::instance();
  const QString key = settingsKey_ + QStringLiteral("Columns");
  const auto& cols = mainTable_->columns();
  for (int i = 1; i <= cols.count(); ++i) {
    step([&] {
      const GridColumn& c = cols.item(i);
      store.WriteValue(key, c.key(), kv::Value(kv::fillIn(QStringLiteral("%1|%2|%3"), c.colPosition(), c.caption(), c.width())));
    });
  }
  // Groups are saved with the columns so a layout's grouping and column order stay together.
  SaveGroupSettings();
}

// The key is deleted first so groups removed since the last save do not come back; the groups are
// renumbered from 1.
void frmDetails::SaveGroupSettings() {
  auto& store = RegistryStore::instance();
  const QString key = settingsKey_ + QStringLiteral("Columns\\Group");
  step([&] { store.DeleteKey(key); });
  const auto& groups = mainTable_->groups();
  for (int i = 1; i <= groups.count(); ++i) {
    step([&] {
      const auto& g = groups.item(i);
      store.WriteValue(key, QString::number(i), kv::Value(QStringLiteral("%1|%2").arg(g.columnIndex).arg(g.sortOrder)));
    });
  }
}

// --- filling and reading ---------------------------------------------------------------

void frmDetails::ChangeCaption(const QString& title) {
  step([&] {
    if (!appClass_) kv::raise(kv::err::ObjectVariableNotSet);
    setWindowTitle(appClass_->App_Name() + QStringLiteral(" - ") + title);
  });
  FillDetailGrid();
}

// No view: toolbar off and grid empty. No recordset: bookmarks and title also cleared. A recordset
// that is not open clears the same but leaves the toolbar's enabled state as it was.
void frmDetails::FillDetailGrid() {
  if (!appClass_) {
    mainMenu_->setEnabled(false);
    mainTable_->setItemCount(0);
    return;
  }
  kv::ado::RecordsetPtr rs;
  step([&] { rs = appClass_->DetRecordset(); });
  if (!rs) {
    bookmarks_.clear();
    mainTable_->setItemCount(0);
    setWindowTitle(QString());
    mainMenu_->setEnabled(false);
    return;
  }
  if (rs->state() != kv::ado::adStateOpen) {
    bookmarks_.clear();
    mainTable_->setItemCount(0);
    setWindowTitle(QString());
    return;
  }
  // Clearing fieldsOf_ makes readRow look up field ordinals again for the refreshed recordset.
  fieldsOf_ = nullptr;
  step([&] { BuildBookmarks(rs); });
  int count = 0;
  step([&] { count = rs->recordCount(); });
  mainTable_->setItemCount(count);
  // The toolbar is enabled only when the recordset has rows.
  mainMenu_->setEnabled(count > 0);
  step([&] { mainTable_->rebind(!expandAfterRefresh_); });
  const NumberFormats formats = userFormats();
  auto& cols = mainTable_->columns();
  setFormats(cols, {"Volum", "Volum2"}, formats.value);
  setFormats(cols, {"Rate"}, formats.rate);
}

// Records one bookmark per record in order, so the grid's 1-based row index n reads bookmarks_[n -
// 1]; an empty recordset (BOF and EOF both true) leaves the list empty. The cursor is left at EOF.
void frmDetails::BuildBookmarks(const kv::ado::RecordsetPtr& rs) {
  bookmarks_.clear();
  if (rs->bof() && rs->eof()) return;
  rs->moveFirst();
  while (!rs->eof()) {
    bookmarks_.push_back(rs->bookmark());
    rs->moveNext();
  }
}

void frmDetails::readRow(int rowIndex, kv::Value& bookmark, kv::widgets::GridRowValues& values) {
  kv::ado::RecordsetPtr rs;
  step([&] { rs = appClass_ ? appClass_->DetRecordset() : nullptr; });
  if (!rs || rs->state() != kv::ado::adStateOpen || (rs->bof() && rs->eof())) {
    // The grid is inside its read: the count drops once the read is over.
    QTimer::singleShot(0, mainTable_, [grid = QPointer<ReportGrid>(mainTable_)] {
      if (grid) grid->setItemCount(0);
    });
    return;
  }
  // Row indices are 1-based; a row outside the bookmark list leaves its values untouched.
  if (rowIndex < 1 || rowIndex > static_cast<int>(bookmarks_.size())) return;
  const kv::ado::Bookmark bm = bookmarks_[static_cast<std::size_t>(rowIndex - 1)];
  if (!step([&] { rs->setBookmark(bm); })) return;
  // The grid keeps the recordset bookmark as a 32-bit value.
  bookmark = kv::Value(static_cast<std::int32_t>(bm));
  const auto& cols = mainTable_->columns();
  // Field ordinals by column, looked up once per recordset and column set.
  if (fieldsOf_ != rs.get() || static_cast<int>(fieldOfColumn_.size()) != cols.count()) {
    fieldOfColumn_.assign(static_cast<std::size_t>(cols.count()), -1);
    for (int i = 1; i <= cols.count(); ++i)
      step([&] { fieldOfColumn_[static_cast<std::size_t>(i - 1)] = rs->fieldIndex(cols.item(i).dataField()); });
    fieldsOf_ = rs.get();
  }
  auto& raw = values.raw();
  // Only as many cells as both the row and the ordinal cache hold are filled.
  const std::size_t n = std::min(raw.size(), fieldOfColumn_.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A field the recordset lacks leaves its cell empty.
    const int field = fieldOfColumn_[i];
    if (field >= 0) step([&] { raw[i] = rs->value(field); });
  }
}

// --- toolbar and grid events ---------------------------------------------------------------

void frmDetails::onToolClick(ToolbarTool* tool) {
  const QString key = tool->key();
  // Tool keys are compared without regard to case.
  const auto is = [&](const char* k) { return key.compare(QLatin1String(k), Qt::CaseInsensitive) == 0; };
  if (is("ID_Copy")) {
    step([&] { kv::analysisservices::GridCopier().CopyRows(mainTable_, true); });
  } else if (is("ID_GroupBox")) {
    // State 1 is the on state, as LoadDetailSettings sets it.
    mainTable_->setGroupByBoxVisible(tool->state() == 1);
    mainTable_->update();
  } else if (is("ID_ExpandAll")) {
    step([&] { mainTable_->expandAll(); });
  } else if (is("ID_CollapseAll")) {
    step([&] { mainTable_->collapseAll(); });
  } else if (is("ID_ExpandSelection")) {
    step([&] { mainTable_->expandSelection(); });
  } else if (is("ID_ExpandAfterRefresh")) {
    // Takes effect at the next FillDetailGrid and is saved at unload.
    expandAfterRefresh_ = tool->state() == 1;
  } else if (is("ID_ChangeCaption")) {
    RenameColumn();
  } else if (is("ID_ShowDetails")) {
    ShowDetails();
  }
}

// clickedColumn_ comes from the last onMouseUp; 0 or less means no column was under the pointer. A
// prompt returning false leaves the caption.
void frmDetails::RenameColumn() {
  if (clickedColumn_ <= 0) return;
  step([&] {
    GridColumn& c = mainTable_->columns().item(clickedColumn_);
    QString caption;
    if (windows::ChangeColumn(c.caption(), caption)) c.setCaption(caption);
  });
}

// The deal of the current row as its ticket, looked up by the deal's keys (its
// confirmation time, else its deal time, gives the day). A group row, or a row
// whose deal lacks a key, shows nothing.
void frmDetails::ShowDetails() {
  kv::ado::RecordsetPtr rs;
  step([&] { rs = appClass_ ? appClass_->DetRecordset() : nullptr; });
  if (!rs) return;
  const int row = mainTable_->row();
  // Group rows carry no deal.
  if (row <= 0 || mainTable_->isGroupItem(row)) return;
  // The grid row is mapped to the record's 1-based index before the bookmark list is used.
  const int rowIndex = mainTable_->rowIndex(row);
  if (rowIndex < 1 || rowIndex > static_cast<int>(bookmarks_.size())) return;
  const kv::ado::Bookmark bm = bookmarks_[static_cast<std::size_t>(rowIndex - 1)];
  QString tcid, appName;
  kv::Value confTime;
  std::int16_t status = 0;
  std::int32_t ticketNum = 0;
  // All fields are read in one step: a missing field raises, ending the step, and no ticket is
  // opened.
  const bool keys = step([&] {
    const auto field = [&](const char* name) {
      const int i = rs->fieldIndex(QLatin1String(name));
      if (i < 0) kv::raise(kv::err::SubscriptOutOfRange);
      return rs->valueAt(bm, i);
    };
    tcid = field("TCID").toString();
    confTime = rs->fieldIndex(QStringLiteral("ConfTime")) >= 0 ? field("ConfTime") : field("DealTime");
    status = field("Status").toInt16();
    ticketNum = field("TicketNum").toInt32();
    appName = appClass_->App_Name();
  });
  if (!keys) return;
  // The ticket object is destroyed when ShowDetails returns.
  frmTicket ticket;
  ticket.Activate(tcid, confTime, status, ticketNum, this, appName);
}

// Any operation other than gcAdded counts as a removal. A grouped column is hidden and shown again
// when ungrouped; ConfTime sorts by date while grouped and by date and time otherwise.
void frmDetails::onGroupsChange(int columnIndex, int changeOperation) {
  step([&] {
    GridColumn& c = mainTable_->columns().item(columnIndex);
    const bool confTime = c.key().compare(QStringLiteral("ConfTime"), Qt::CaseInsensitive) == 0;
    if (changeOperation == kv::widgets::gcAdded) {
      c.setVisible(false);
      if (confTime) c.setSortType(kv::widgets::stDate);
    } else {
      c.setVisible(true);
      if (confTime) c.setSortType(kv::widgets::stDateTime);
    }
  });
}

// Follows ID_ShowDetails' enabled state, which onRowColChange clears on group rows.
void frmDetails::onDblClick() {
  ToolbarTool* t = mainMenu_->tool(QStringLiteral("ID_ShowDetails"));
  if (t && t->enabled()) ShowDetails();
}

void frmDetails::onGridKey(int& keyCode, int shift) {
  Q_UNUSED(shift)
  if (keyCode == 27) {
    keyCode = 0;
    userClose();
  } else if (keyCode == 32) {
    ToolbarTool* t = mainMenu_->tool(QStringLiteral("ID_ShowDetails"));
    if (t && t->enabled()) ShowDetails();
  }
}

void frmDetails::onMouseUp(int button, int shift, double x, double y) {
  Q_UNUSED(shift)
  if (button != 2) return;
  // The pointer position is rounded to whole pixels before the column is looked up.
  const int column = mainTable_->columnFromPoint(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  clickedColumn_ = column;
  // Change Caption is enabled only when a column lies under the pointer.
  mainMenu_->item(QStringLiteral("ID_ChangeCaption")).setEnabled(column > 0);
  mainMenu_->showPopupMenu(QStringLiteral("ID_PopUpGrid"));
}

void frmDetails::onRowColChange(int lastRow, int lastCol) {
  Q_UNUSED(lastRow) Q_UNUSED(lastCol)
  step([&] {
    // Details are offered only for deal rows, never for group rows.
    const bool group = mainTable_->isGroupItem(mainTable_->row());
    mainMenu_->item(QStringLiteral("ID_ShowDetails")).setEnabled(!group);
  });
}

// --- layout and closing ------------------------------------------------------------------------

void frmDetails::layoutWindow() {
  const int w = width();
  const int animWidth = pxX(kAnimationWidth);
  const int barWidth = std::max(0, w - animWidth);
  // The height the toolbar takes docked at the top, with one pixel to spare.
  const int docked = mainMenu_->heightForWidth(barWidth);
  mainSplitter_->setGeometry(0, 0, w, docked + 1);
  mainMenu_->setGeometry(0, 0, barWidth, docked);
  animProgress_->setGeometry(barWidth, 0, animWidth, docked);
  const int top = docked + 1;
  const int gridHeight = height() - top;
  // A window shrunk below its toolbar keeps the grid's last size.
  if (gridHeight < 0) return;
  mainTable_->setGeometry(0, top, w, gridHeight);
}

void frmDetails::resizeEvent(QResizeEvent* e) {
  DetailWindow::resizeEvent(e);
  layoutWindow();
}

bool frmDetails::event(QEvent* e) {
  // Raising the grid keeps it above its sibling strip widget when the window is activated.
  if (e->type() == QEvent::WindowActivate) mainTable_->raise();
  return DetailWindow::event(e);
}

void frmDetails::keyPressEvent(QKeyEvent* e) {
  // Escape reaching the window closes it as a user close, the same path as the grid's key handler.
  if (e->key() == Qt::Key_Escape) {
    userClose();
    return;
  }
  DetailWindow::keyPressEvent(e);
}

void frmDetails::userClose() {
  if (unloaded_) return;
  // close() called from code is not spontaneous, so escPressed_ tells closeEvent this close came
  // from the user; it is cleared once close returns.
  escPressed_ = true;
  close();
  escPressed_ = false;
}

void frmDetails::CloseFromCode() {
  if (unloaded_) return;
  // fromCode_ makes closeEvent unload without OnUnload; a hidden window is unloaded directly
  // instead of through close().
  fromCode_ = true;
  if (isVisible()) close();
  else unload(false);
}

void frmDetails::closeEvent(QCloseEvent* e) {
  // A close is the user's when spontaneous or started by userClose, and never once CloseFromCode
  // has run.
  if (!unloaded_) unload(!fromCode_ && (e->spontaneous() || escPressed_));
  e->accept();
}

void frmDetails::unload(bool byUser) {
  if (unloaded_) return;
  // Set before saving, so a second call or the destructor does nothing; settings are saved only
  // after DetailActivate.
  unloaded_ = true;
  if (activated_) SaveDetailSettings();
  if (byUser) emit OnUnload();
}

}  // namespace kv::analysis
