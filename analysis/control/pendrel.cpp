/*
 * Implements Pendrel, the control that hosts one analysis view: a top strip with the toolbar and a
 * progress animation, a report grid inside a table panel, and a query panel. setWindowType gets
 * the view from the view factory. It binds the view to the toolbar, the grid, the filter controls
 * and a new EventClass, whose progress events disable the control until the run ends. The grid
 * pulls its cells from the view's MainRecordset through ReadRow and ReadColumn, with field lookups
 * and row order cached between calls. Toolbar clicks go through ExecuteToolCommand one at a time,
 * and PrintReport copies the recordset with the grid's texts into a report engine. The view
 * factory, dialogs, detail windows, error box and engine ProgID are process-wide hooks set by
 * static functions.
 */
#include "analysis/control/pendrel.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFocusEvent>
#include <QHash>
#include <QInputDialog>
#include <QMessageBox>
#include <QScopedValueRollback>
#include <QSet>
#include <QVBoxLayout>

#include "analysis/control/detailwindow.h"
#include "analysis/control/querypanel.h"
#include "analysis/control/utils.h"
#include "analysisservices/gridcopier.h"
#include "automation/error.h"
#include "components/component.h"
#include "components/dispatch.h"
#include "strings/strings.h"
#include "widgets/animation.h"
#include "widgets/panel.h"
#include "widgets/reportgrid.h"
#include "widgets/splitter.h"
#include "widgets/toolbar.h"

namespace kv::analysis {

using kv::widgets::ToolbarTool;

namespace {

// Process-wide hooks held in function-local statics: each is created on first use and shared by
// every control, and the static setters below replace them.
Pendrel::ViewFactory& viewFactory() {
  static Pendrel::ViewFactory f;
  return f;
}
Pendrel::CaptionDialog& captionDialog() {
  static Pendrel::CaptionDialog f;
  return f;
}
Pendrel::StoredFilterDialog& storedFilterDialog() {
  static Pendrel::StoredFilterDialog f;
  return f;
}
// Default ProgID of the report engine. PrintReport creates an engine from it only when the control
// has none yet, so a later change does not reach an engine already made.
QString& reportEngineProgId() {
  static QString progId = QStringLiteral("Plimsor.Dravik");
  return progId;
}
DetailWindowFactory& detailFactory() {
  static DetailWindowFactory f;
  return f;
}

QString text(int id) { return kv::str::text(kv::str::Library::PendrelSQL, id); }

// Tools of the toolbar: key, kind, the string-table number in the description and
// the category: "GridTools" for what works on the grid and its rows (the grid band
// and the grid's context menu), "General" for the filter band, the profit labels and
// the menus.
struct ToolDef {
  // key is the tool's identifier and kind its toolbar kind.
  const char* key;
  int kind;
  int textId;  // 0: design texts
  // When textId is 0, caption serves as all three of the tool's texts.
  const char* caption;
  const char* category = "GridTools";
};

using namespace kv::widgets;

// Tools are added in this order, and the menus and bands in buildToolbar name tools by these keys.
const ToolDef kTools[] = {
    {"ID_collapse", tkButton, 13001, nullptr},
    {"ID_Delete", tkButton, 13004, nullptr, "General"},
    {"ID_expand", tkButton, 13007, nullptr},
    {"ID_Expand_Selection", tkButton, 13010, nullptr},
    {"ID_ExpandAfterRefresh", tkStateButton, 13013, nullptr},
    {"ID_Filter", tkStateButton, 13016, nullptr, "General"},
    {"ID_ListParams", tkCombo, 13019, nullptr, "General"},
    {"ID_PrintAll", tkButton, 13022, nullptr},
    {"ID_PrintSelection", tkButton, 13025, nullptr},
    {"ID_refresh", tkButton, 13028, nullptr},
    {"ID_Save", tkButton, 13031, nullptr, "General"},
    {"ID_ShowDetails", tkStateButton, 13034, nullptr},
    {"ID_ShowSummary", tkStateButton, 13037, nullptr},
    {"ID_undo", tkButton, 13040, nullptr},
    {"ID_Recalculate", tkButton, 13049, nullptr},
    {"ID_WithRecalculate", tkStateButton, 13052, nullptr},
    {"ID_ManageCcy", tkButton, 13055, nullptr, "General"},
    {"ID_AutoRefresh", tkStateButton, 13058, nullptr},
    {"ID_AdminRate", tkButton, 13061, nullptr},
    {"ID_Profit", tkLabel, 13064, nullptr, "General"},
    {"ID_ReutersRate", tkStateButton, 13067, nullptr},
    {"ID_RateSource", tkStateButton, 13070, nullptr},
    {"ID_WithCommission", tkStateButton, 13073, nullptr},
    {"ID_Copy", tkButton, 13076, nullptr},
    {"ID_DetailWIndow", tkStateButton, 13079, nullptr},
    {"ID_Caption", tkButton, 13085, nullptr},
    {"ID_CurrencyPair", tkStateButton, 13088, nullptr},
    {"ID_ShowTicket", tkButton, 13091, nullptr},
    {"ID_WithArchive", tkStateButton, 13094, nullptr},
    {"ID_WithTaxe", tkStateButton, 13097, nullptr},
    {"ID_ProffitWithCommission", tkLabel, 13100, nullptr, "General"},
    {"ID_NotValued", tkLabel, 0, "", "General"},
    {"ID_WithNetting", tkStateButton, 0, "With Netting"},
    {"ID_WithRollower", tkStateButton, 0, "With Rollower"},
    {"ID_TableProperties", tkButton, 0, "TableProperties"},
    {"ID_FilterMenu", tkMenu, 13043, nullptr, "General"},
    {"ID_PopUp", tkMenu, 13045, nullptr},
    {"ID_Print", tkMenu, 13047, nullptr, "General"},
};

// Text of a list member for the report: the items joined; a value that is no list
// cannot be joined (error 13).
QString joined(const kv::Value& list, const QString& separator) {
  // Each item is turned into text with toString: items "A" and "B" joined with ", " give "A, B".
  const kv::Array& a = list.toArray();
  QStringList parts;
  for (const kv::Value& v : a.cells()) parts << v.toString();
  return parts.join(separator);
}

}  // namespace

void setDetailWindowFactory(DetailWindowFactory factory) { detailFactory() = std::move(factory); }
// Without a factory this gives null, which the detail-window command turns into
// CannotCreateObject.
DetailWindow* createDetailWindow() { return detailFactory() ? detailFactory()() : nullptr; }

void Pendrel::setViewFactory(ViewFactory factory) { viewFactory() = std::move(factory); }
void Pendrel::setCaptionDialog(CaptionDialog dialog) { captionDialog() = std::move(dialog); }
void Pendrel::setStoredFilterDialog(StoredFilterDialog dialog) { storedFilterDialog() = std::move(dialog); }
void Pendrel::setReportEngineProgId(const QString& progId) { reportEngineProgId() = progId; }
// The folder of the executable; Progress.pra, Template and Report are looked up beside it.
QString Pendrel::programFolder() { return QCoreApplication::applicationDirPath(); }

// --- creation --------------------------------------------------------------

Pendrel::Pendrel(QWidget* parent) : QWidget(parent) {
  // Strong focus lets the control take focus by click and by Tab.
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(200, 120);

  // The top strip puts the toolbar on the left, where it takes all extra width (stretch 1); the
  // progress animation on the right keeps its own width (stretch 0).
  menuSplitter_ = new kv::widgets::Splitter(Qt::Horizontal, this);
  menuBar_ = new QWidget;
  mainMenu_ = new kv::widgets::Toolbar(menuBar_);
  auto* menuLayout = new QVBoxLayout(menuBar_);
  menuLayout->setContentsMargins(0, 0, 0, 0);
  menuLayout->addWidget(mainMenu_);
  animProgress_ = new kv::widgets::Animation;
  menuSplitter_->addPane(menuBar_);
  menuSplitter_->addPane(animProgress_);
  menuSplitter_->setStretchFactor(0, 1);
  menuSplitter_->setStretchFactor(1, 0);

  // The table panel holds the grid inside a vertical splitter; its position is set by
  // layoutControl or by the query panel.
  tablePanel_ = new kv::widgets::Panel(this);
  auto* tableLayout = new QVBoxLayout(tablePanel_);
  tableLayout->setContentsMargins(0, 0, 0, 0);
  tableSplitter_ = new kv::widgets::Splitter(Qt::Vertical, tablePanel_);
  tableLayout->addWidget(tableSplitter_);
  mainTable_ = new kv::widgets::ReportGrid;
  tableSplitter_->addPane(mainTable_);

  // The query panel stays hidden until the Filter tool shows it.
  queryPanel_ = new QueryPanel(this);
  queryPanel_->hide();

  // With auto refresh on, the timer fires Requery 10 s after it starts. Requery stops the timer
  // and onUnActivProgress starts it again, so each run follows 10 s after the previous one's
  // progress ended.
  timer_.setInterval(10000);
  connect(&timer_, &QTimer::timeout, this, &Pendrel::Requery);

  // Grid events.
  mainTable_->setRowReader([this](int rowIndex, kv::Value& bookmark, kv::widgets::GridRowValues& values) {
    // The grid pulls each row through ReadRow and whole column ranges through ReadColumn.
    ReadRow(rowIndex, bookmark, values);
  });
  mainTable_->setColumnReader([this](int columnIndex, int firstRow, int lastRow, kv::widgets::GridColumnValues& out) {
    return ReadColumn(columnIndex, firstRow, lastRow, out);
  });
  connect(mainTable_, &kv::widgets::ReportGrid::unboundFetchData, this,
          [this](int, int columnIndex, const kv::Value& bookmark, kv::Value& value) {
            // Unbound cells keep their value while no view is bound.
            if (!boundView_) return;
            kv::Steps()([&] { value = boundView_->FitchData(columnIndex, bookmark); });
          });
  connect(mainTable_, &kv::widgets::ReportGrid::rowColChange, this, &Pendrel::onRowColChange);
  connect(mainTable_, &kv::widgets::ReportGrid::dblClick, this, &Pendrel::GridDoubleClick);
  connect(mainTable_, &kv::widgets::ReportGrid::keyPress, this, &Pendrel::onGridKey);
  connect(mainTable_, &kv::widgets::ReportGrid::mouseUp, this, &Pendrel::onGridMouseUp);
  // Moving over the grid puts string 1021 in the status text.
  connect(mainTable_, &kv::widgets::ReportGrid::mouseMove, this,
          [this](int, int, double, double) { ShowStatusText(text(1021)); });

  // Toolbar notifications.
  connect(mainMenu_, &kv::widgets::Toolbar::toolClick, this, &Pendrel::ExecuteToolCommand);
  // Closing the stored-filter combo applies the chosen filter.
  connect(mainMenu_, &kv::widgets::Toolbar::comboCloseUp, this, &Pendrel::ApplyStoredFilterChoice);
  connect(mainMenu_, &kv::widgets::Toolbar::mouseEnter, this, &Pendrel::ShowToolDescription);
  connect(mainMenu_, &kv::widgets::Toolbar::layoutChange, this, &Pendrel::FitToolbarArea);
  // Toolbar customisation is always refused.
  connect(mainMenu_, &kv::widgets::Toolbar::queryCustomize, this,
          [](kv::widgets::ToolbarCancel* cancel) { cancel->setValue(true); });

  // Focus entering the control or any of its children.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
    // focusChanged is application-wide, and only a move from outside into the control or one of
    // its children counts. Focus landing on a child gives Pendrel itself no focusIn, so one is
    // synthesised per entry.
    if (now && (now == this || isAncestorOf(now)) && !(old && (old == this || isAncestorOf(old)))) {
      QFocusEvent e(QEvent::FocusIn);
      focusInEvent(&e);
    }
  });

  // Order matters: the tools exist before their texts are loaded and their states set, and layout
  // comes last, when the strip's contents are known.
  kv::Steps steps;
  steps([&] { animProgress_->Open(QDir(programFolder()).filePath(QStringLiteral("Progress.pra"))); });
  steps([&] { queryPanel_->SetupFilterControls(); });
  steps([&] { buildToolbar(); });
  steps([&] { mainMenu_->loadToolTexts([](int id) { return text(id); }); });
  steps([&] { SetToolStates(); });
  steps([&] { layoutControl(); });
}

// Disconnecting the view, the EventClass and the detail window means their later signals no longer
// reach the control being destroyed.
Pendrel::~Pendrel() {
  // A run still pending must not complete into a destroyed control.
  if (boundView_) {
    kv::Steps()([&] { boundView_->CancelRun(); });
    boundView_->disconnect(this);
  }
  if (currentActiv_) currentActiv_->disconnect(this);
  if (formDetails_) formDetails_->disconnect(this);
}

void Pendrel::buildToolbar() {
  for (const ToolDef& d : kTools) {
    ToolbarTool* t = mainMenu_->addTool(QString::fromLatin1(d.key), d.kind,
                                        d.caption ? QString::fromLatin1(d.caption) : QString());
    // A numbered tool keeps the number as text in its description, which loadToolTexts later turns
    // into strings; a design tool gets its caption as every text.
    if (d.textId) t->setDescription(QString::number(d.textId));
    else t->setTexts(QString::fromLatin1(d.caption), QString::fromLatin1(d.caption), QString::fromLatin1(d.caption));
    t->setCategory(QString::fromLatin1(d.category));
  }
  // The stored-filter combo gets a fixed width of 140.
  mainMenu_->tool(QStringLiteral("ID_ListParams"))->setWidth(140);
  // ID_PopUp is the grid's context menu that onGridMouseUp shows; ID_FilterMenu and ID_Print are
  // submenus within it.
  mainMenu_->tool(QStringLiteral("ID_PopUp"))
      ->setMenuTools({QStringLiteral("ID_collapse"), QStringLiteral("ID_expand"), QStringLiteral("ID_Expand_Selection"),
                      QStringLiteral("ID_TableProperties"), QString(), QStringLiteral("ID_FilterMenu"), QString(),
                      QStringLiteral("ID_Caption"), QStringLiteral("ID_Print"), QStringLiteral("ID_refresh")});
  mainMenu_->tool(QStringLiteral("ID_FilterMenu"))
      ->setMenuTools({QStringLiteral("ID_Filter"), QStringLiteral("ID_Save"), QStringLiteral("ID_Delete")});
  mainMenu_->tool(QStringLiteral("ID_Print"))
      ->setMenuTools({QStringLiteral("ID_PrintSelection"), QStringLiteral("ID_PrintAll")});
  mainMenu_->addBand(QStringLiteral("GridBand"),
                     {QStringLiteral("ID_expand"), QStringLiteral("ID_collapse"), QStringLiteral("ID_Expand_Selection"),
                      QStringLiteral("ID_ExpandAfterRefresh"), QString(), QStringLiteral("ID_PrintAll"),
                      QStringLiteral("ID_Copy"), QStringLiteral("ID_PrintSelection"), QString(),
                      QStringLiteral("ID_refresh"), QStringLiteral("ID_AutoRefresh"), QStringLiteral("ID_undo"),
                      QStringLiteral("ID_DetailWIndow"), QStringLiteral("ID_ShowDetails"),
                      QStringLiteral("ID_ShowSummary"), QStringLiteral("ID_WithRollower"),
                      QStringLiteral("ID_WithNetting"), QStringLiteral("ID_WithTaxe"), QStringLiteral("ID_WithArchive"),
                      QStringLiteral("ID_ShowTicket"), QStringLiteral("ID_CurrencyPair"), QString(),
                      QStringLiteral("ID_Recalculate"), QStringLiteral("ID_ReutersRate"),
                      QStringLiteral("ID_RateSource"), QStringLiteral("ID_AdminRate"), QString(),
                      QStringLiteral("ID_WithCommission"), QStringLiteral("ID_WithRecalculate")});
  // The filter band holds the query panel switch, the stored-filter combo, and the save and delete
  // tools.
  mainMenu_->addBand(QStringLiteral("FilterBand"), {QStringLiteral("ID_Filter"), QStringLiteral("ID_ListParams"),
                                                    QStringLiteral("ID_Save"), QStringLiteral("ID_Delete")});
  mainMenu_->addBand(QStringLiteral("Profit_Loss"),
                     {QStringLiteral("ID_Profit"), QStringLiteral("ID_ProffitWithCommission")})
      ->setVisible(false);
  // Beside the totals, on a band of its own that wraps to the next row in a narrow
  // window: how many positions the totals leave out, shown by the views that value at
  // live rates while there are any.
  mainMenu_->addBand(QStringLiteral("NotValued"), {QStringLiteral("ID_NotValued")})->setVisible(false);
  // Option tools of particular reports, and the deals window of the reports that
  // list deals, are hidden until a view that has them shows them; the profit band
  // likewise belongs to the profit-and-loss views, and its second total to the views
  // that fill it.
  for (const char* key : {"ID_DetailWIndow", "ID_WithRollower", "ID_WithNetting", "ID_WithTaxe", "ID_CurrencyPair",
                          "ID_ReutersRate", "ID_RateSource", "ID_AdminRate", "ID_WithCommission",
                          "ID_WithRecalculate", "ID_ProffitWithCommission", "ID_NotValued"})
    mainMenu_->tool(QString::fromLatin1(key))->setVisible(false);
}

// --- properties ------------------------------------------------------------

QString Pendrel::StatBarText() const { return Utils::state().StatusText; }
// These properties live in Utils::state(), not in the control, so anything else reading that state
// sees the same values.
QString Pendrel::TableName() const { return Utils::state().DealTableName; }

void Pendrel::setTableName(const QString& name) {
  Utils::state().DealTableName = name;
  kv::Steps steps;
  // On the archive table itself the option is disabled and marked unavailable, without probing.
  if (name == QLatin1String("Archive")) {
    steps([&] { mainMenu_->item(QStringLiteral("ID_WithArchive")).setEnabled(false); });
    Utils::state().ArchiveAvailable = false;
    return;
  }
  // For any other table the archive is probed first, and the option's enabled state follows the
  // result.
  steps([&] { Utils::ProbeArchive(); });
  steps([&] { mainMenu_->item(QStringLiteral("ID_WithArchive")).setEnabled(Utils::state().ArchiveAvailable); });
}

QString Pendrel::FormatRate() const { return Utils::state().GridRateFormat; }
void Pendrel::setFormatRate(const QString& format) {
  Utils::state().GridRateFormat = format;
  // The bound view reapplies the format at once.
  if (boundView_) boundView_->FormatRate();
}
QString Pendrel::FormatValue() const { return Utils::state().GridValueFormat; }
void Pendrel::setFormatValue(const QString& format) {
  Utils::state().GridValueFormat = format;
  if (boundView_) boundView_->FormatValue();
}

QString Pendrel::UserName() const { return Utils::state().HostUserName; }
void Pendrel::setUserName(const QString& name) { Utils::state().HostUserName = name; }
QString Pendrel::ReutersID() const { return Utils::state().HostReutersID; }
void Pendrel::setReutersID(const QString& id) { Utils::state().HostReutersID = id; }
bool Pendrel::ManageOP() const { return Utils::state().HostManageOP; }
void Pendrel::setManageOP(bool on) { Utils::state().HostManageOP = on; }
int Pendrel::GMTCorrection() const { return Utils::state().HostGMTCorrection; }
void Pendrel::setGMTCorrection(int minutes) {
  // The minutes are narrowed to a 16-bit integer through kv::Value.
  Utils::state().HostGMTCorrection = kv::Value(static_cast<std::int32_t>(minutes)).toInt16();
}
kv::Value Pendrel::BankArray() const { return Utils::state().BankList; }
void Pendrel::setBankArray(const kv::Value& banks) {
  // Anything but an array raises TypeMismatch and keeps the old list.
  if (!banks.isArray()) kv::raise(kv::err::TypeMismatch);
  Utils::state().BankList = banks;
}

void Pendrel::StopProgress() {
  kv::Steps()([&] { animProgress_->Stop(); });
}

void Pendrel::RefreshData() { Requery(); }

void Pendrel::RefreshDirectory() {
  if (!boundView_) return;
  kv::Steps()([&] { boundView_->RefreshDirectory(); });
}

void Pendrel::ShowStatusText(const QString& statusText) {
  Utils::state().StatusText = statusText;
  // MouseMove tells the host that the status text changed; the host reads it through StatBarText.
  emit MouseMove();
}

QWidget* Pendrel::tablePanel() const { return tablePanel_; }

QSize Pendrel::sizeHint() const {
  // The width fits the toolbar, the animation (only while open) and the splitter handle, plus 8
  // pixels; the height is fixed at 560.
  const int anim = animProgress_->isOpen() ? animProgress_->sizeHint().width() : 0;
  return QSize(mainMenu_->sizeHint().width() + anim + menuSplitter_->handleWidth() + 8, 560);
}

QRect Pendrel::clientArea() const {
  QRect r = rect();
  // Everything below the top strip belongs to the query and table panels.
  r.setTop(menuSplitter_->geometry().bottom() + 1);
  return r;
}

// --- binding ---------------------------------------------------------------

void Pendrel::releaseView() {
  // The steps run in order: cancel the run, cut the signals, unbind, end the progress, delete.
  // Ending the progress after the disconnect re-enables the control even though the old view's end
  // event can no longer arrive. deleteLater defers the deletion to the event loop, so code still
  // on the stack can finish with the view.
  if (!boundView_) return;
  AnalysisView* old = boundView_;
  // A run of the old view is cancelled and its completion dropped; the progress it
  // started ends here, so the control never stays disabled.
  kv::Steps steps;
  steps([&] {
    if (old->IsRunning()) old->CancelRun();
  });
  old->disconnect(this);
  boundView_ = nullptr;
  endProgress();
  old->deleteLater();
}

void Pendrel::setWindowType(int type) {
  kv::Steps steps;
  AnalysisView* view = nullptr;
  // The new view is made before the old one is released. With no factory or no view, the old one
  // is still released and the control stays unbound under the new type.
  steps([&] {
    if (viewFactory()) view = viewFactory()(type, this);
  });
  releaseView();
  windowType_ = type;
  if (!view) return;
  boundView_ = view;
  steps([&] { appName_ = view->App_Name(); });
  // The default form and template folder for this view's name, which PrintReport uses.
  steps([&] { defaultForm_ = Utils::ReadDefaultForm(appName_, defaultDir_); });
  steps([&] {
    // Each binding gets a fresh EventClass; the old one is disconnected first, so none of its
    // progress events reach the control afterwards.
    if (currentActiv_) {
      currentActiv_->disconnect(this);
      currentActiv_->deleteLater();
    }
    currentActiv_ = new EventClass(this);
    connect(currentActiv_, &EventClass::InitProgress, this, &Pendrel::onInitProgress);
    connect(currentActiv_, &EventClass::StepProgress, this, &Pendrel::onStepProgress);
    connect(currentActiv_, &EventClass::UnActivProgress, this, &Pendrel::onUnActivProgress);
    connect(currentActiv_, &EventClass::ReSelectTabl, this, &Pendrel::onReselect);
    connect(currentActiv_, &EventClass::SetDetCaption, this, &Pendrel::onSetDetCaption);
  });
  steps([&] { view->setMain_Menu(mainMenu_); });
  steps([&] { view->setMain_Table(mainTable_); });
  for (int i = 0; i < kFilterSlots; ++i)
    steps([&] { view->setQPControl(i, filterControls_.at(static_cast<std::size_t>(i))); });
  // Settings are read under the app name into currentSettings_, which the tool commands later
  // change and hand back to the view.
  steps([&] { Utils::ReadViewSettings(appName_, currentSettings_); });
  steps([&] { view->setViewSetting(currentSettings_); });
  // SetToolStates reads the settings back from the view to set the tools.
  steps([&] { SetToolStates(); });
  // The EventClass is connected above before the view receives it, so its first progress event
  // already reaches the control.
  steps([&] { view->SetUtil(currentActiv_); });
  steps([&] { layoutControl(); });
}

// Teardown runs in order: stop auto refresh, drop the filter controls and close the detail window.
// Then, for a bound view, it saves the template choice, cancels the run, clears the view's
// EventClass link and releases the view.
void Pendrel::Control_Unload() {
  kv::Steps steps;
  steps([&] { StopAutoRefresh(); });
  filterControls_ = {};
  steps([&] { closeDetailWindow(); });
  if (boundView_) {
    // Writes back the template name and folder, which the last print may have changed.
    steps([&] { Utils::WriteDefaultForm(appName_, defaultForm_, defaultDir_); });
    steps([&] {
      if (boundView_->IsRunning()) boundView_->CancelRun();
    });
    steps([&] { boundView_->ClearUtil(); });
    AnalysisView* old = boundView_;
    old->disconnect(this);
    boundView_ = nullptr;
    old->deleteLater();
    // Ending the progress re-enables the control if a run was still showing its progress.
    endProgress();
    if (currentActiv_) {
      currentActiv_->disconnect(this);
      currentActiv_->deleteLater();
      currentActiv_ = nullptr;
    }
  }
}

// --- tool texts and states -------------------------------------------------

bool Pendrel::toolChecked(const QString& key) const {
  // A key with no tool reads as unchecked.
  ToolbarTool* t = mainMenu_->tool(key);
  return t && t->checked();
}

// Sets the tools from the view's settings. Filter and ExpandAfterRefresh are only switched on
// here, not off.
void Pendrel::SetToolStates() {
  if (!boundView_) return;
  kv::Steps steps;
  AllSettings s;
  steps([&] { s = boundView_->ViewSetting(); });
  const auto setState = [&](const char* key, int state) {
    steps([&] { mainMenu_->item(QString::fromLatin1(key)).setState(state); });
  };
  // vwAll checks both display tools; vwSummary and vwDetail each check one and clear the other;
  // any other value leaves both as they are.
  switch (s.DisplaySetting) {
    case vwAll:
      setState("ID_ShowDetails", 1);
      setState("ID_ShowSummary", 1);
      break;
    case vwSummary:
      setState("ID_ShowSummary", 1);
      setState("ID_ShowDetails", 0);
      break;
    case vwDetail:
      setState("ID_ShowDetails", 1);
      setState("ID_ShowSummary", 0);
      break;
    default: break;
  }
  // Print and expand tools are disabled each time the states are set.
  for (const char* key : {"ID_PrintSelection", "ID_PrintAll", "ID_expand", "ID_collapse", "ID_Expand_Selection"})
    steps([&] { mainMenu_->item(QString::fromLatin1(key)).setEnabled(false); });
  if (s.QPVisible) setState("ID_Filter", 1);
  if (s.AutoExpand) setState("ID_ExpandAfterRefresh", 1);
  // The stored-filter list needs the app name, so it is filled only once a view has given one.
  if (!appName_.isEmpty()) steps([&] { FillStoredFilterList(); });
}

void Pendrel::FillStoredFilterList() {
  // The list is an array with names in row 0 of the first dimension and one column per stored
  // filter.
  storedFilterList_ = Utils::GetStoredFilterList(appName_);
  kv::Steps steps;
  ToolbarTool* combo = mainMenu_->tool(QStringLiteral("ID_ListParams"));
  if (!combo) return;
  // The shown name is kept so it can be put back after the combo is refilled.
  const QString shown = combo->text();
  combo->clearItems();
  QStringList names;
  if (!storedFilterList_.isEmpty()) {
    steps([&] {
      const kv::Array& a = storedFilterList_.toArray();
      // An empty array leaves the combo empty and disables Delete.
      if (a.isEmpty()) {
        mainMenu_->item(QStringLiteral("ID_Delete")).setEnabled(false);
        return;
      }
      for (std::int32_t i = a.lbound(2); i <= a.ubound(2); ++i) names << a.at(0, i).toString();
      for (const QString& name : names) combo->addItem(name);
      mainMenu_->item(QStringLiteral("ID_Delete")).setEnabled(true);
    });
  }
  // The shown name stays while it names a stored filter; a deleted one goes.
  steps([&] { combo->setText(names.contains(shown) ? shown : QString()); });
}

// --- auto refresh and runs -------------------------------------------------

void Pendrel::StartAutoRefresh() {
  // The interval is reset to 10 s before each start.
  timer_.setInterval(10000);
  timer_.start();
}

void Pendrel::StopAutoRefresh() { timer_.stop(); }

// Order: stop the timer, cancel a pending run, start the new run; the timer starts again only when
// the new run's progress ends.
void Pendrel::Requery() {
  if (!boundView_) return;
  AnalysisView* view = boundView_;
  kv::Steps steps;
  steps([&] { StopAutoRefresh(); });
  // A pending run is replaced: cancelled, its completion dropped, its progress ended.
  steps([&] {
    if (view->IsRunning()) {
      view->CancelRun();
      endProgress();
    }
  });
  try {
    // A std::exception from the start is caught here, and a pending run is cancelled only while
    // the view is still the bound one.
    view->StartAnalyser();
  } catch (const std::exception&) {
    // A run that fails before it could report its end still ends the progress.
    if (boundView_ == view) {
      kv::Steps()([&] {
        if (view->IsRunning()) view->CancelRun();
      });
    }
    endProgress();
  }
}

void Pendrel::endProgress() {
  // Does nothing while no progress is showing, so it can be called more than once.
  if (progressActive_) onUnActivProgress();
}

void Pendrel::onInitProgress(int counter) {
  // The flag is set first, so endProgress and Busy know that a run's progress is on.
  progressActive_ = true;
  kv::Steps steps;
  // The counter is passed on narrowed to 16 bits.
  steps([&] { emit InitProgress(kv::Value(static_cast<std::int32_t>(counter)).toInt16()); });
  // The control is disabled for the run, and ExecuteToolCommand also refuses commands while it is
  // disabled.
  setEnabled(false);
  steps([&] { animProgress_->Play(-1); });
}

void Pendrel::onStepProgress(int counter) {
  kv::Steps()([&] { emit StepProgress(kv::Value(static_cast<std::int32_t>(counter)).toInt16()); });
}

void Pendrel::onUnActivProgress() {
  progressActive_ = false;
  emit UnActivProgress();
  setEnabled(true);
  kv::Steps steps;
  steps([&] { animProgress_->Stop(); });
  // Auto refresh restarts only while its tool is on, putting the next run 10 s after this one.
  if (autoRefreshOn_) steps([&] { StartAutoRefresh(); });
}

void Pendrel::onReselect(QString& curPair, int colDeals, int colPair) { emit ReSelectTabl(curPair, colDeals, colPair); }

void Pendrel::onSetDetCaption(const QString& title) {
  // The caption goes to the detail window only while the detail tool is checked and a window is
  // open.
  if (!toolChecked(QStringLiteral("ID_DetailWindow")) || !formDetails_) return;
  kv::Steps()([&] { formDetails_->ChangeCaption(title); });
}

void Pendrel::onDetailUnload() {
  kv::Steps steps;
  // When the detail window unloads itself, its tool is unchecked and focus returns to the
  // top-level window.
  steps([&] { mainMenu_->item(QStringLiteral("ID_DetailWindow")).setState(0); });
  steps([&] {
    if (window()) window()->setFocus();
  });
}

void Pendrel::closeDetailWindow() {
  if (!formDetails_) return;
  DetailWindow* w = formDetails_;
  // The member is cleared and the signals cut before closing, so an OnUnload raised by
  // CloseFromCode no longer reaches onDetailUnload.
  formDetails_ = nullptr;
  w->disconnect(this);
  kv::Steps()([&] { w->CloseFromCode(); });
  w->deleteLater();
}

// --- grid --------------------------------------------------------------------

void Pendrel::ReadRow(int rowIndex, kv::Value& bookmark, kv::widgets::GridRowValues& values) {
  kv::ado::RecordsetPtr rs;
  if (boundView_) kv::Steps()([&] { rs = boundView_->MainRecordset(); });
  // No recordset, or a closed one (state 0), empties the grid. The count is set through the event
  // loop, not inside the grid's own read.
  if (!rs || rs->state() == 0) {
    QMetaObject::invokeMethod(this, [this] { mainTable_->setItemCount(0); }, Qt::QueuedConnection);
    return;
  }
  kv::Steps steps;
  // A row the recordset cannot move to is left as it is.
  if (!steps([&] { rs->setAbsolutePosition(rowIndex); })) return;
  steps([&] { bookmark = kv::Value(static_cast<std::int32_t>(rs->bookmark())); });
  const auto& columns = mainTable_->columns();
  // The buffer is grown to the column count here, never shrunk.
  if (values.count() < columns.count()) values = kv::widgets::GridRowValues(columns.count());
  // A row the grid reads only for its group and sort keys needs only those cells,
  // unless the view's rewrite reads the row's other cells.
  const std::vector<int>* only = &mainTable_->keyColumnsRead();
  // No key columns means a full read, and so does a view whose rewrite reads other cells.
  if (only->empty() || boundView_->rewriteReadsCells()) only = nullptr;
  const std::vector<int>* fields = nullptr;
  steps([&] { fields = &fieldsOfColumns(rs, only); });
  auto read = [&](int i) {
    // fields is indexed from 0 and columns from 1, so column 3 reads the field index at fields[2].
    const int index = (*fields)[static_cast<std::size_t>(i - 1)];
    if (index < 0) return;  // no such field: the cell stays empty
    steps([&] { values.raw()[static_cast<std::size_t>(i - 1)] = rs->value(index); });
  };
  // If the lookup step did not complete, fields stays null and no cell is read, but the view still
  // rewrites the row.
  if (fields && only) {
    for (int i : *only)
      if (i >= 1 && i <= columns.count()) read(i);
  } else {
    for (int i = 1; fields && i <= columns.count(); ++i) read(i);
  }
  // The view rewrites the row in place: its cells move to it and back, uncopied.
  RowValues rowValues;
  // values holds nothing during the view's call; its cells come back with the second swap.
  rowValues.all().swap(values.raw());
  steps([&] { boundView_->UnboundChangeData(rowValues); });
  values.raw().swap(rowValues.all());
}

bool Pendrel::ReadColumn(int columnIndex, int firstRow, int lastRow, kv::widgets::GridColumnValues& out) {
  // false means nothing was filled for the range.
  if (!boundView_) return false;
  kv::ado::RecordsetPtr rs;
  QString marked;
  kv::Steps steps;
  if (!steps([&] {
        rs = boundView_->MainRecordset();
        marked = boundView_->rewrittenRowsField();
      }))
    return false;
  // Column reads need an open recordset, a field that marks rewritten rows, and a column in range.
  if (!rs || rs->state() == 0 || marked.isEmpty() || columnIndex < 1 || columnIndex > mainTable_->columns().count())
    return false;
  RowOrder& order = rowOrder_;
  // The cached row order is reused while the recordset is the same object and its rows stamp is
  // unchanged.
  const bool sameRows = order.valid && !order.recordset.expired() && !order.recordset.owner_before(rs) &&
                        !rs.owner_before(order.recordset) && order.stamp == rs->rowsStamp();
  if (!sameRows) {
    order.recordset = rs;
    order.stamp = rs->rowsStamp();
    order.rows = rs->visibleRows();
    // The grid's rows are the positions ReadRow moves to; rows deleted meanwhile would
    // shift them.
    order.valid = static_cast<long>(order.rows.size()) == rs->recordCount();
  }
  // Rows are 1-based: firstRow 11 to lastRow 20 reads the bookmarks at order.rows[10] through
  // [19], 10 rows.
  if (!order.valid || firstRow < 1 || lastRow > static_cast<int>(order.rows.size())) return false;
  const std::vector<int> only{columnIndex};
  const std::vector<int>* fields = nullptr;
  if (!steps([&] { fields = &fieldsOfColumns(rs, &only); })) return false;
  const int field = (*fields)[static_cast<std::size_t>(columnIndex - 1)];
  const int mark = rs->fieldIndex(marked);  // none: no row is rewritten
  const auto count = static_cast<std::size_t>(lastRow - firstRow + 1);
  const kv::ado::Bookmark* rows = order.rows.data() + (firstRow - 1);
  // No such field: the cells stay empty, as in a row read. Otherwise codes into the
  // field's values, each text once.
  if (field >= 0) {
    // Each row gets a code indexing out.values, where each distinct text is stored once.
    out.values.clear();
    out.codes.resize(count);
    rs->codesAt(rows, count, field, out.codes.data(), out.values);
  }
  if (mark < 0) return true;
  // markChunk_ is a buffer, kept between calls, for the marks of the range.
  markChunk_.resize(count);
  rs->valuesAt(rows, count, mark, markChunk_.data());
  kv::Value bookmark;
  for (std::size_t i = 0; i < count; ++i) {
    // Only rows whose mark reads true are read again; a mark that cannot be read as a boolean
    // counts as false.
    if (!markChunk_[i].toBoolOr(false)) continue;
    // A row the view rewrites is read whole, as the grid shows it.
    kv::widgets::GridRowValues row;
    // The bookmark that ReadRow gives back is not needed here.
    ReadRow(firstRow + static_cast<int>(i), bookmark, row);
    // A row with fewer cells than the column number gives an empty value.
    kv::Value cell = columnIndex <= row.count() ? row.raw()[static_cast<std::size_t>(columnIndex - 1)] : kv::Value();
    // Without codes the cell goes straight into the row's own place. Otherwise it is appended and
    // the row's code points at it: with 5 values so far, rewritten row 3 gets codes[2] = 5.
    if (out.codes.empty()) {
      out.values[i] = std::move(cell);
    } else {
      out.values.push_back(std::move(cell));
      out.codes[i] = static_cast<std::uint32_t>(out.values.size() - 1);
    }
  }
  return true;
}

// The grid reads every row once per rebind for its keys: the fields are looked up by
// name only when the recordset or the columns changed. With `only`, just those
// columns are checked (the others are not read now).
const std::vector<int>& Pendrel::fieldsOfColumns(const kv::ado::RecordsetPtr& rs, const std::vector<int>* only) {
  const auto& columns = mainTable_->columns();
  ColumnFields& c = columnFields_;
  // The same recordset by its owner, without taking a reference on every row (the
  // weak pointer keeps the owner block, so a new recordset cannot look the same).
  const bool sameRecordset = !c.recordset.expired() && !c.recordset.owner_before(rs) && !rs.owner_before(c.recordset);
  // The cache also needs the same field count and the same number of columns.
  bool same = sameRecordset && c.fieldCount == rs->fieldCount() && c.dataFields.size() == columns.count();
  // Column numbers outside the grid count as unchanged.
  auto sameField = [&](int i) { return i < 1 || i > columns.count() || columns.item(i).dataField() == c.dataFields[i - 1]; };
  if (only) {
    for (std::size_t k = 0; same && k < only->size(); ++k) same = sameField((*only)[k]);
  } else {
    for (int i = 1; same && i <= columns.count(); ++i) same = sameField(i);
  }
  // When nothing changed, the indexes of the last lookup are returned without looking up any name.
  if (same) return c.index;
  c.recordset = rs;
  c.fieldCount = rs->fieldCount();
  c.dataFields.clear();
  c.index.clear();
  // A rebuild looks up every column's data field. A name the recordset lacks gives a negative
  // index, which both readers treat as an empty cell.
  for (int i = 1; i <= columns.count(); ++i) {
    c.dataFields << columns.item(i).dataField();
    c.index.push_back(rs->fieldIndex(c.dataFields.back()));
  }
  return c.index;
}

void Pendrel::onRowColChange(int lastRow, int lastCol) {
  Q_UNUSED(lastCol)
  if (!boundView_) return;
  // Only a move to another row counts.
  if (lastRow == mainTable_->row()) return;
  kv::Steps steps;
  QString curPair;
  steps([&] {
    kv::widgets::GridColumn& c = mainTable_->columns().item(QStringLiteral("Caption"));
    // The pair is the shown text of the "Caption" column in the current row.
    curPair = mainTable_->valueListText(c.index(), mainTable_->value(c.index()));
  });
  int colDeals = 0, colPair = 0;
  steps([&] { colDeals = boundView_->NumDeal(); });
  steps([&] { colPair = boundView_->NumTable(); });
  steps([&] { emit ReSelectTabl(curPair, colDeals, colPair); });
  // The view is checked again because the handlers of ReSelectTabl have run in the meantime.
  if (boundView_) steps([&] { boundView_->RowChange(); });
}

void Pendrel::GridDoubleClick() {
  if (!boundView_) return;
  kv::Steps steps;
  bool group = false;
  // Double clicks on group rows are ignored.
  steps([&] { group = mainTable_->isGroupItem(mainTable_->row()); });
  if (!group) steps([&] { boundView_->Table_DblClick(); });
}

void Pendrel::onGridKey(int& keyCode, int) {
  // Space (32) does what a double click does, but without the group-row check.
  if (keyCode != 32 || !boundView_) return;
  kv::Steps()([&] { boundView_->Table_DblClick(); });
}

void Pendrel::onGridMouseUp(int button, int, double x, double y) {
  if (button != 2 || !boundView_) return;
  kv::Steps steps;
  popupColumn_ = 0;
  // The column under the pointer is kept for RenameColumn.
  steps([&] { popupColumn_ = mainTable_->columnFromPoint(qRound(x), qRound(y)); });
  // Rename is offered only over a column.
  steps([&] { mainMenu_->item(QStringLiteral("ID_Caption")).setEnabled(popupColumn_ != 0); });
  steps([&] { mainMenu_->showPopupMenu(QStringLiteral("ID_PopUp")); });
}

void Pendrel::SwitchDisplay() {
  if (!boundView_) return;
  kv::Steps steps;
  const bool summary = toolChecked(QStringLiteral("ID_ShowSummary"));
  const bool details = toolChecked(QStringLiteral("ID_ShowDetails"));
  View v = vwAll;
  // Both tools or neither give vwAll; summary on with details off gives vwSummary, and the reverse
  // gives vwDetail.
  if (summary != details) v = summary ? vwSummary : vwDetail;
  currentSettings_.DisplaySetting = v;
  steps([&] { boundView_->setViewSetting(currentSettings_); });
  // The grid is rebound so it shows the new display.
  steps([&] { boundView_->RebindTable(); });
}

// --- toolbar commands --------------------------------------------------------

void Pendrel::ExecuteToolCommand(ToolbarTool* tool) {
  // While the control is disabled or already inside a command, clicks are dropped; the Guard
  // clears the flag on every return.
  if (!isEnabled() || !tool) return;
  if (commandBusy_) return;
  commandBusy_ = true;
  struct Guard {
    bool& flag;
    ~Guard() { flag = false; }
  } guard{commandBusy_};

  kv::Steps steps;
  const QString key = tool->key();
  // The tool's state after the click decides what the option becomes.
  const bool checked = tool->checked();
  AnalysisView* view = boundView_;
  const auto toolSet = [&](const char* k, auto&& f) {
    steps([&] { f(mainMenu_->item(QString::fromLatin1(k))); });
  };

  if (key == QLatin1String("ID_undo")) {
    if (!view) return;
    steps([&] {
      // Undo restores the filter through the view's controls, and the undo tool is then disabled.
      kv::analysis::FilterControls slotList = view->AllControls();
      Utils::UndoFilter(view, slotList);
    });
    toolSet("ID_undo", [](ToolbarTool& t) { t.setEnabled(false); });
  } else if (key == QLatin1String("ID_refresh")) {
    Requery();
  } else if (key == QLatin1String("ID_expand")) {
    steps([&] { mainTable_->expandAll(); });
  } else if (key == QLatin1String("ID_collapse")) {
    steps([&] { mainTable_->collapseAll(); });
  } else if (key == QLatin1String("ID_Expand_Selection")) {
    steps([&] { mainTable_->expandSelection(); });
  } else if (key == QLatin1String("ID_ExpandAfterRefresh")) {
    if (!view) return;
    // currentSettings_ is the copy the view receives; changing it alone would not reach the view.
    currentSettings_.AutoExpand = checked;
    steps([&] { view->setViewSetting(currentSettings_); });
  } else if (key == QLatin1String("ID_Filter")) {
    if (!view) return;
    currentSettings_.QPVisible = checked;
    // Showing or hiding the query panel changes the room left for the table, so the panels are
    // placed and fitted again.
    steps([&] { queryPanel_->setVisible(checked); });
    steps([&] { view->setViewSetting(currentSettings_); });
    steps([&] { PlaceQueryPanel(); });
    steps([&] { FitTablePanel(); });
  } else if (key == QLatin1String("ID_ShowSummary") || key == QLatin1String("ID_ShowDetails")) {
    SwitchDisplay();
  } else if (key == QLatin1String("ID_Save")) {
    steps([&] { OpenSaveFilterDialog(); });
  } else if (key == QLatin1String("ID_Delete")) {
    steps([&] { OpenDeleteFilterDialog(); });
  } else if (key == QLatin1String("ID_PrintAll") || key == QLatin1String("ID_PrintSelection")) {
    steps([&] { PrintReport(); });
  } else if (key == QLatin1String("ID_ReutersRate")) {
    if (!view) return;
    steps([&] {
      if (checked) view->ShowReutersRate();
      else view->HideReutersRate();
    });
  } else if (key == QLatin1String("ID_AutoRefresh")) {
    if (!view) return;
    // Remembered for onUnActivProgress, which restarts the timer after each run only while this is
    // on.
    autoRefreshOn_ = checked;
    if (checked) StartAutoRefresh();
    else StopAutoRefresh();
  } else if (key == QLatin1String("ID_RateSource")) {
    if (!view) return;
    // The meaning is inverted: a checked rate-source tool means without the admin rate.
    steps([&] { view->setWithAdminRate(!checked); });
  } else if (key == QLatin1String("ID_WithRecalculate")) {
    if (!view) return;
    // Recalculation disables these filter slots, and unchecking it enables them again; a slot
    // without a control raises ObjectVariableNotSet inside its own step.
    for (int slot : {slotDealType, slotCounterparty, slotCategory, slotNetting, slotPair, slotCurrency, slotDesk})
      steps([&] {
        QWidget* c = filterControls_.at(static_cast<std::size_t>(slot)).Common;
        if (!c) kv::raise(kv::err::ObjectVariableNotSet);
        kv::com::setProperty(c, QStringLiteral("Enabled"), kv::Value(!checked));
      });
    steps([&] { view->setWithRecalc(checked); });
    // Options that change the data requery at once.
    Requery();
  } else if (key == QLatin1String("ID_WithCommission")) {
    if (!view) return;
    steps([&] { view->setWithCommission(checked); });
    Requery();
  } else if (key == QLatin1String("ID_Copy")) {
    steps([&] { kv::analysisservices::GridCopier().CopyRows(mainTable_, true); });
  } else if (key == QLatin1String("ID_DetailWIndow")) {
    if (checked) {
      // A view without a deal list has no layout to open a detail window with.
      if (!view || !view->has(Family::CurrentDet)) return;
      steps([&] {
        // Any open window is closed first, so at most one exists.
        closeDetailWindow();
        DetailWindow* w = createDetailWindow();
        if (!w) kv::raise(kv::err::CannotCreateObject);
        formDetails_ = w;
        connect(w, &DetailWindow::OnUnload, this, &Pendrel::onDetailUnload);
      });
      steps([&] {
        // The window is given the view, the top-level window and the view's current deal.
        if (formDetails_) formDetails_->DetailActivate(view, window(), view->CurrentDet());
      });
      // RowChange is called just as on a move to another row.
      steps([&] { view->RowChange(); });
    } else {
      steps([&] { closeDetailWindow(); });
    }
  } else if (key == QLatin1String("ID_CurrencyPair")) {
    if (!view) return;
    // Switching between pair and single currency closes the detail window and unchecks its tool
    // before requerying.
    steps([&] { view->SetNewPair(checked ? dvCurrencyPair : dvSingleCurrency); });
    steps([&] { closeDetailWindow(); });
    toolSet("ID_DetailWIndow", [](ToolbarTool& t) { t.setState(0); });
    Requery();
  } else if (key == QLatin1String("ID_Caption")) {
    steps([&] { RenameColumn(); });
  } else if (key == QLatin1String("ID_ShowTicket")) {
    // Exactly as a double click on the grid: the deals tool that the view checks
    // runs its own command from inside this one.
    QScopedValueRollback open(commandBusy_, false);
    GridDoubleClick();
  } else if (key == QLatin1String("ID_WithArchive")) {
    // The option is only stored in the filters, so it takes effect with the next query.
    if (view) view->Filters().WithArchive = checked;
  } else if (key == QLatin1String("ID_WithTaxe")) {
    if (view) steps([&] { view->setWithTaxe(checked); });
  } else if (key == QLatin1String("ID_WithNetting")) {
    if (view) steps([&] { view->setWithNetting(checked); });
  } else if (key == QLatin1String("ID_WithRollower")) {
    if (view) steps([&] { view->setWithRollower(checked); });
  }
  // ID_Recalculate, ID_AdminRate, ID_ManageCcy, ID_TableProperties, labels and
  // menus: no command.
}

void Pendrel::ApplyStoredFilterChoice(ToolbarTool* tool) {
  if (!tool || tool->key() != QLatin1String("ID_ListParams") || !boundView_) return;
  kv::Steps()([&] {
    // listIndex is negative when no entry is chosen, and then nothing is applied.
    if (tool->listIndex() >= 0) boundView_->InitQuPar(tool->itemText(tool->listIndex()));
  });
}

void Pendrel::ShowToolDescription(ToolbarTool* tool) {
  if (!tool) return;
  ShowStatusText(tool->description());
}

void Pendrel::FitToolbarArea(int changeCode, QObject*, QObject*) {
  // Only a change of the docked height matters.
  if (changeCode != kv::widgets::lcDockedHeight) return;
  kv::Steps steps;
  for (kv::widgets::ToolbarBand* band : mainMenu_->bands()) {
    steps([&] {
      ToolbarTool* t = band->toolAt(2);
      if (!t) return;
      // The bottom of the band's tool at index 2 decides whether the strip must grow, with 6
      // pixels added below it.
      const int lower = t->top() + t->height();
      if (menuSplitter_->height() < lower)
        menuSplitter_->setGeometry(0, 0, width(), lower + 6);
    });
  }
  steps([&] { layoutControl(); });
}

// --- layout --------------------------------------------------------------------

void Pendrel::layoutControl() {
  // Nothing is laid out while the top-level window is minimized.
  if (window() && window() != this && window()->isMinimized()) return;
  const int animWidth = animProgress_->isOpen() ? animProgress_->sizeHint().width() : 0;
  // The toolbar gets the width that the animation and the handle leave, at least 1.
  const int barWidth = qMax(1, width() - animWidth - menuSplitter_->handleWidth());
  // The strip is as high as the wrapped toolbar needs, at least its docked height, plus 2.
  const int height = qMax(mainMenu_->heightForWidth(barWidth), mainMenu_->dockedHeight()) + 2;
  menuSplitter_->setGeometry(0, 0, width(), height);
  menuSplitter_->setSizes({barWidth, animWidth});
  // Once a view has given a name, the query panel places itself and fits the table panel; without
  // one, the table fills the area below the strip.
  if (!appName_.isEmpty()) {
    PlaceQueryPanel();
    FitTablePanel();
  } else {
    queryPanel_->hide();
    tablePanel_->setGeometry(clientArea());
  }
}

void Pendrel::PlaceQueryPanel() {
  kv::Steps()([&] { queryPanel_->PlaceQueryPanel(); });
}

void Pendrel::FitTablePanel() {
  kv::Steps()([&] { queryPanel_->FitTablePanel(); });
}

void Pendrel::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  kv::Steps()([&] { layoutControl(); });
}

void Pendrel::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Showing the control stops the animation.
  kv::Steps()([&] { animProgress_->Stop(); });
}

void Pendrel::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  if (!boundView_) return;
  QString empty;
  // Entering the control raises ReSelectTabl with an empty pair and zeros, then lays the control
  // out again.
  emit ReSelectTabl(empty, 0, 0);
  kv::Steps()([&] { layoutControl(); });
}

// --- dialogs -------------------------------------------------------------------

void Pendrel::RenameColumn() {
  kv::widgets::GridColumn* c = mainTable_->columns().at(popupColumn_);
  // If there is no column at popupColumn_, nothing happens.
  if (!c) return;
  const QString caption = c->caption();
  QString newCaption;
  bool ok = false;
  if (captionDialog()) {
    ok = captionDialog()(caption, newCaption);
  } else {
    // The fallback shows the old caption as prompt and as initial text; OK gives ok true for
    // whatever text is entered.
    newCaption = QInputDialog::getText(nullptr, text(13085), caption, QLineEdit::Normal, caption, &ok);
  }
  // Cancel leaves the caption as it was.
  if (ok) c->setCaption(newCaption);
}

void Pendrel::OpenSaveFilterDialog() {
  if (storedFilterDialog()) {
    storedFilterDialog()(this, true);
  } else if (boundView_) {
    bool ok = false;
    // Without a hook, a bound view gets a plain name prompt, and the name also serves as the
    // description.
    const QString name = QInputDialog::getText(nullptr, text(3001), QStringLiteral("Name"), QLineEdit::Normal, {}, &ok);
    if (ok) {
      try {
        Utils::SaveStoredFilter(name, name, appName_, boundView_);
      } catch (const kv::AutomationError& e) {
        QMessageBox::warning(nullptr, text(3001), e.description());
      }
    }
  }
  // The combo is refilled whatever happened, so it matches the stored filters.
  FillStoredFilterList();
}

void Pendrel::OpenDeleteFilterDialog() {
  if (storedFilterDialog()) {
    storedFilterDialog()(this, false);
  } else {
    QStringList names;
    const kv::Value list = Utils::GetStoredFilterList(appName_);
    if (list.isArray())
      for (std::int32_t i = list.toArray().lbound(2); i <= list.toArray().ubound(2); ++i)
        names << list.toArray().at(0, i).toString();
    bool ok = false;
    // A fixed list with the first name preselected; an empty choice deletes nothing.
    const QString name = QInputDialog::getItem(nullptr, text(3002), QStringLiteral("Name"), names, 0, false, &ok);
    if (ok && !name.isEmpty()) Utils::DeleteStoredFilter(name, appName_);
  }
  FillStoredFilterList();
}

// --- report output ---------------------------------------------------------------

std::vector<Pendrel::ShownColumn> Pendrel::shownColumns() const {
  std::vector<ShownColumn> shown;
  // Without a view or a recordset no column is shown.
  kv::ado::RecordsetPtr src = boundView_ ? boundView_->MainRecordset() : nullptr;
  if (!src) return shown;
  kv::Steps steps;
  QSet<int> fields;
  const auto add = [&](const kv::widgets::GridColumn& c, bool group) {
    const int field = src->fieldIndex(c.dataField());
    if (field < 0 || fields.contains(field)) return;  // one column per field of the table
    fields.insert(field);
    shown.push_back({c.dataField(), c.index(), c.caption(), c.textAlignment(), group});
  };
  steps([&] {
    auto& cols = mainTable_->columns();
    // Group columns come first, in group order, marked as groups.
    for (int g = 1; g <= mainTable_->groups().count(); ++g) add(cols.item(mainTable_->groups().item(g).columnIndex), true);
    std::vector<std::pair<int, int>> ordered;  // screen position, column index
    for (int i = 1; i <= cols.count(); ++i)
      if (cols.item(i).visible()) ordered.push_back({cols.item(i).colPosition(), i});
    // Visible columns follow by screen position, and stable_sort keeps column order for equal
    // positions. Example: Amount at position 1 and Pair at 2, with Pair grouped, give Pair (group)
    // then Amount; the second Pair is skipped because its field is already taken.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& o : ordered) add(cols.item(o.second), false);
  });
  return shown;
}

namespace {

// The cells a view prints without a value although the grid shows their fields (its
// member "ReportCellsWithoutValue", when it has one: (0, i) a bookmark of
// MainRecordset, (1, i) the field), by bookmark.
QHash<kv::ado::Bookmark, QStringList> cellsWithoutValue(AnalysisView* view) {
  QHash<kv::ado::Bookmark, QStringList> cells;
  const QString member = QStringLiteral("ReportCellsWithoutValue");
  // A view without this method prints every cell.
  if (kv::com::memberKind(view, member) != kv::com::MemberKind::Method) return cells;
  const kv::Value v = kv::com::call(view, member);
  if (!v.isArray() || v.toArray().dims() != 2) return cells;
  const kv::Array& a = v.toArray();
  // The first row of the first dimension holds the bookmark and the next row the field name; one
  // bookmark can collect several fields.
  for (std::int32_t i = a.lbound(2); i <= a.ubound(2); ++i)
    cells[a.at(a.lbound(1), i).toInt32()] << a.at(a.lbound(1) + 1, i).toString();
  return cells;
}

}  // namespace

kv::ado::RecordsetPtr Pendrel::BuildReportTable() {
  // No view or no recordset raises ObjectVariableNotSet.
  if (!boundView_) kv::raise(kv::err::ObjectVariableNotSet);
  kv::ado::RecordsetPtr src = boundView_->MainRecordset();
  if (!src) kv::raise(kv::err::ObjectVariableNotSet);
  // The fields the grid shows carry its texts, so they are text fields; the others keep
  // their types.
  const std::vector<ShownColumn> shown = shownColumns();
  QSet<int> textFields;
  // The indexes of the fields that the shown columns read.
  for (const ShownColumn& s : shown) textFields.insert(src->fieldIndex(s.field));
  auto copy = kv::ado::Recordset::create();
  // The copy has every field of the source, all of them nullable.
  for (int i = 0; i < src->fieldCount(); ++i)
    copy->appendField(src->fieldName(i), textFields.contains(i) ? kv::ado::adVarWChar : src->fieldType(i), 0,
                      kv::ado::adFldIsNullable);
  copy->open();

  kv::Steps steps;
  std::vector<kv::ado::Bookmark> marks;  // the bookmark in MainRecordset of each row of the copy
  steps([&] {
    // The source is walked from its first row. Each row and its bookmark are appended in one step,
    // so marks stays aligned with the copy's rows.
    for (src->moveFirst(); !src->eof(); src->moveNext()) {
      std::vector<kv::Value> row;
      row.reserve(static_cast<std::size_t>(src->fieldCount()));
      for (int i = 0; i < src->fieldCount(); ++i) row.push_back(src->value(i));
      steps([&] {
        copy->appendRow(row);
        marks.push_back(src->bookmark());
      });
    }
  });
  // With nothing shown or no rows, the plain copy is returned.
  if (shown.empty() || copy->recordCount() == 0) return copy;
  // Each shown cell gets the text the grid shows for it: its number format, its value
  // list, the texts the view composes (summary rows), or none where the view prints no
  // value. Rows the grid does not hold get the value list's text; a cell whose text
  // cannot be had keeps its value.
  QHash<kv::ado::Bookmark, QStringList> withoutValue;
  steps([&] { withoutValue = cellsWithoutValue(boundView_); });
  // When the grid holds as many rows as the copy, copy row n is taken as grid row n.
  const bool gridHoldsRows = mainTable_->itemCount() == copy->recordCount();
  int rowIndex = 0;
  for (copy->moveFirst(); !copy->eof(); copy->moveNext()) {
    ++rowIndex;
    QStringList blank;
    // A row's blank fields are found through the source bookmark of the same row.
    if (!withoutValue.isEmpty() && std::size_t(rowIndex) <= marks.size()) blank = withoutValue.value(marks[std::size_t(rowIndex) - 1]);
    for (const ShownColumn& s : shown) {
      steps([&] {
        const int field = copy->fieldIndex(s.field);
        // Field names match without regard to case.
        if (blank.contains(s.field, Qt::CaseInsensitive)) copy->setValue(field, kv::Value(QString()));
        else copy->setValue(field, gridHoldsRows ? mainTable_->cellText(rowIndex, s.index)
                                                 : mainTable_->valueListText(s.index, copy->value(field)));
      });
    }
    // Each row is written back before moving on.
    steps([&] { copy->update(); });
  }
  // The copy is returned positioned at its first row.
  copy->moveFirst();
  return copy;
}

kv::ado::RecordsetPtr Pendrel::BuildReportLayout() {
  auto layout = kv::ado::Recordset::create();
  // The layout has one row per shown column: field, caption, alignment and group flag.
  layout->appendField(QStringLiteral("Field"), kv::ado::adVarWChar);
  layout->appendField(QStringLiteral("Caption"), kv::ado::adVarWChar);
  layout->appendField(QStringLiteral("Align"), kv::ado::adInteger);
  layout->appendField(QStringLiteral("Group"), kv::ado::adBoolean);
  layout->open();
  for (const ShownColumn& s : shownColumns())
    layout->appendRow({kv::Value(s.field), kv::Value(s.caption), kv::Value(static_cast<std::int32_t>(s.align)), kv::Value(s.group)});
  return layout;
}

namespace {
std::function<void(const QString&, const QString&)>& reportErrorBox() {
  static std::function<void(const QString&, const QString&)> f;
  return f;
}
}  // namespace

// Replaces the error box; the hook gets the description first and the title second.
void Pendrel::setReportErrorBox(std::function<void(const QString&, const QString&)> box) {
  reportErrorBox() = std::move(box);
}

void Pendrel::PrintReport() {
  const auto showError = [&](const kv::AutomationError& e) {
    if (reportErrorBox()) {
      reportErrorBox()(e.description(), text(1028));
      return;
    }
    QMessageBox box(QMessageBox::Critical, text(1028), e.description(), QMessageBox::Ok | QMessageBox::Help);
    box.exec();
  };
  try {
    // The engine is created on the first print and reused afterwards.
    if (!reportEngine_) reportEngine_ = kv::com::createObject(reportEngineProgId());
    QObject* engine = reportEngine_.get();
    // Margins and orientation are set on every print, the template name only when one is known.
    kv::com::setProperty(engine, QStringLiteral("MarginBottom"), kv::Value(15.0));
    kv::com::setProperty(engine, QStringLiteral("MarginTop"), kv::Value(25.0));
    kv::com::setProperty(engine, QStringLiteral("MarginRight"), kv::Value(15.0));
    kv::com::setProperty(engine, QStringLiteral("MarginLeft"), kv::Value(15.0));
    if (!defaultForm_.isEmpty()) kv::com::setProperty(engine, QStringLiteral("TemplateName"), defaultForm_);
    const QDir program(programFolder());
    // With no stored folder, the template folder is Template beside the program; reports go to
    // Report there.
    kv::com::setProperty(engine, QStringLiteral("TemplateFolder"),
                         defaultDir_.isEmpty() ? program.filePath(QStringLiteral("Template")) : defaultDir_);
    kv::com::setProperty(engine, QStringLiteral("ReportFolder"), program.filePath(QStringLiteral("Report")));
    kv::com::setProperty(engine, QStringLiteral("Landscape"), kv::Value(false));
  } catch (const kv::AutomationError& e) {
    showError(e);
    return;
  }
  // Reached only when the engine was set up.
  QObject* engine = reportEngine_.get();
  // The progress animation plays while the report is made; no auto refresh starts
  // meanwhile (the generator's progress dialog lets timers run).
  struct Busy {
    Pendrel& c;
    // Busy stops auto refresh and starts the animation. Its destructor undoes both on every return
    // below, unless a run's progress is active.
    explicit Busy(Pendrel& control) : c(control) {
      kv::Steps steps;
      steps([&] { c.StopAutoRefresh(); });
      steps([&] { c.animProgress_->Play(-1); });
    }
    ~Busy() {
      if (c.progressActive_) return;  // a run's progress goes on
      kv::Steps steps;
      steps([&] { c.animProgress_->Stop(); });
      if (c.autoRefreshOn_) steps([&] { c.StartAutoRefresh(); });
    }
  } busy(*this);
  kv::ado::RecordsetPtr table;
  try {
    // A table that cannot be built ends the print with its message, and Busy still cleans up.
    table = BuildReportTable();
  } catch (const kv::AutomationError& e) {
    showError(e);
    return;
  }
  // Filter texts of the view the rows were queried with.
  if (boundView_) {
    const FilterValues& f = boundView_->Filters();
    kv::Steps steps;
    // Each filter text is sent by index, each in a step of its own.
    const auto give = [&](int index, const std::function<QString()>& make) {
      steps([&] { kv::com::call(engine, QStringLiteral("setFilterText"), {kv::Value(std::int32_t(index)), make()}); });
    };
    const QString comma = QStringLiteral(", ");
    give(0, [&] { return joined(f.StBank, comma); });
    give(1, [&] { return joined(f.StCategory, comma); });
    give(2, [&] { return joined(f.StDeal, comma); });
    give(3, [&] { return joined(f.StDealer, comma); });
    give(4, [&] { return joined(f.StPair, comma); });
    give(5, [&] { return joined(f.StStatus, comma); });
    give(6, [&] { return f.StNetting; });
    give(7, [&] { return f.StValDate.toString(); });
    give(8, [&] { return f.StEndDate.toString(); });
    // Indexes 9 and 10 are sent only by views that have these settings.
    if (boundView_->has(Family::WithAdminRate))
      give(9, [&] { return boundView_->WithAdminRate() ? QStringLiteral("True") : QStringLiteral("False"); });
    if (boundView_->has(Family::WithRecalc))
      give(10, [&] { return boundView_->WithRecalc() ? QStringLiteral("True") : QStringLiteral("False"); });
    // Loro/nostro items are joined with a space, not a comma.
    give(11, [&] { return joined(f.stLoroNostro, QStringLiteral(" ")); });
  }
  // The words the window shows beside its totals of the rows they leave out.
  kv::Steps()([&] {
    ToolbarTool* note = mainMenu_->tool(QStringLiteral("ID_NotValued"));
    kv::widgets::ToolbarBand* band = mainMenu_->band(QStringLiteral("NotValued"));
    // Index 12 gets the not-valued note only while both the tool and its band are visible and the
    // text is not empty.
    if (note && band && note->visible() && band->visible() && !note->text().isEmpty())
      kv::com::call(engine, QStringLiteral("setFilterText"), {kv::Value(std::int32_t(12)), kv::Value(note->text())});
  });
  try {
    // Data table 0 is required, and an engine without setDataTable raises MemberNotFound; table 1,
    // the layout, is sent in a step of its own.
    if (!QMetaObject::invokeMethod(engine, "setDataTable", Q_ARG(int, 0), Q_ARG(QVariant, QVariant::fromValue(table))))
      kv::raise(kv::err::MemberNotFound);
    // The grid's columns as the user sees them, for templates that print those.
    kv::Steps()([&] {
      QMetaObject::invokeMethod(engine, "setDataTable", Q_ARG(int, 1), Q_ARG(QVariant, QVariant::fromValue(BuildReportLayout())));
    });
    // After Run the engine's template name and folder are read back, so the next print and
    // Control_Unload keep the user's choice.
    kv::com::call(engine, QStringLiteral("Run"));
    defaultForm_ = kv::com::getProperty(engine, QStringLiteral("TemplateName")).toString();
    defaultDir_ = kv::com::getProperty(engine, QStringLiteral("TemplateFolder")).toString();
  } catch (const kv::AutomationError& e) {
    showError(e);
  }
}

}  // namespace kv::analysis
