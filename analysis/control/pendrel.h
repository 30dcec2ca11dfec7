#pragma once
// Pendrel: the analysis control a host window places once per analysis window. It
// owns the toolbar, the unbound report grid, the query panel with its 18 filter
// slots, the progress animation and the auto-refresh timer, and drives one report
// view (AnalysisView) chosen by WindowType. Public members are reachable by name
// (Q_PROPERTY / Q_INVOKABLE); the events are signals.
//
// Every procedure ignores errors step by step (kv::Steps): a failing statement, a
// missing member of the view or a missing tool only skips that step. FormatRate,
// FormatValue and BankArray pass their errors to the caller; the report output
// shows a message box.

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "analysis/control/analysisview.h"
#include "analysis/control/detailwindow.h"
#include "automation/value.h"
#include "kv_analysis_control_export.h"

namespace kv::widgets {
class Animation;
class Panel;
class ReportGrid;
class Splitter;
class Toolbar;
class ToolbarTool;
class GridRowValues;
struct GridColumnValues;
}  // namespace kv::widgets

namespace kv::analysis {

class QueryPanel;

class KV_ANALYSIS_CONTROL_EXPORT Pendrel : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString App_Name READ App_Name WRITE setApp_Name)
  Q_PROPERTY(QString StatBarText READ StatBarText)
  Q_PROPERTY(QString TableName READ TableName WRITE setTableName)
  Q_PROPERTY(QString FormatRate READ FormatRate WRITE setFormatRate)
  Q_PROPERTY(QString FormatValue READ FormatValue WRITE setFormatValue)
  Q_PROPERTY(int WindowType READ WindowType WRITE setWindowType)
  Q_PROPERTY(QString UserName READ UserName WRITE setUserName)
  Q_PROPERTY(QString ReutersID READ ReutersID WRITE setReutersID)
  Q_PROPERTY(bool ManageOP READ ManageOP WRITE setManageOP)
  Q_PROPERTY(kv::Value BankArray READ BankArray WRITE setBankArray)
  Q_PROPERTY(int DelayTime READ DelayTime WRITE setDelayTime)
  Q_PROPERTY(int GMTCorrection READ GMTCorrection WRITE setGMTCorrection)

 public:
  explicit Pendrel(QWidget* parent = nullptr);
  ~Pendrel() override;

  // --- public interface
  QString App_Name() const { return appName_; }
  void setApp_Name(const QString& name) { appName_ = name; }
  Q_INVOKABLE void StopProgress();
  Q_INVOKABLE void RefreshData();
  QString StatBarText() const;
  QString TableName() const;
  void setTableName(const QString& name);
  Q_INVOKABLE void RefreshDirectory();
  QString FormatRate() const;
  void setFormatRate(const QString& format);
  QString FormatValue() const;
  void setFormatValue(const QString& format);
  int WindowType() const { return windowType_; }
  void setWindowType(int type);
  Q_INVOKABLE void Control_Unload();
  QString UserName() const;
  void setUserName(const QString& name);
  QString ReutersID() const;
  void setReutersID(const QString& id);
  bool ManageOP() const;
  void setManageOP(bool on);
  kv::Value BankArray() const;
  void setBankArray(const kv::Value& banks);
  int DelayTime() const { return 0; }
  void setDelayTime(int) {}
  Q_INVOKABLE void UnloadRecalc() {}
  int GMTCorrection() const;
  void setGMTCorrection(int minutes);

  // --- state the query panel, the dialogs and tests read
  AnalysisView* BoundView() const { return boundView_; }
  EventClass* CurrentActiv() const { return currentActiv_; }
  AllSettings& CurrentSettings() { return currentSettings_; }
  kv::analysis::FilterControls& FilterControls() { return filterControls_; }
  kv::widgets::Toolbar* mainMenu() const { return mainMenu_; }
  kv::widgets::ReportGrid* mainTable() const { return mainTable_; }
  kv::widgets::Animation* animProgress() const { return animProgress_; }
  QueryPanel* queryPanel() const { return queryPanel_; }
  QWidget* tablePanel() const;
  QTimer& timer() { return timer_; }
  DetailWindow* formDetails() const { return formDetails_; }
  bool AutoRefreshOn() const { return autoRefreshOn_; }
  bool CommandBusy() const { return commandBusy_; }
  int PopupColumn() const { return popupColumn_; }
  QString DefaultForm() const { return defaultForm_; }
  QString DefaultDir() const { return defaultDir_; }
  kv::Value StoredFilterList() const { return storedFilterList_; }
  // The client area below the toolbar strip, in pixels.
  QRect clientArea() const;
  // Room for every band of the toolbar on one row, and a few rows of the grid.
  QSize sizeHint() const override;
  // Sets Utils.StatusText and raises MouseMove (status hints of the panel and tools).
  void ShowStatusText(const QString& text);

  // --- procedures of the control (called by the toolbar, the grid and the panel)
  void ExecuteToolCommand(kv::widgets::ToolbarTool* tool);
  void ApplyStoredFilterChoice(kv::widgets::ToolbarTool* tool);
  void ShowToolDescription(kv::widgets::ToolbarTool* tool);
  void FitToolbarArea(int changeCode, QObject* toolbar, QObject* other);
  void GridDoubleClick();
  void SwitchDisplay();
  void Requery();
  void StartAutoRefresh();
  void StopAutoRefresh();
  void FillStoredFilterList();
  void SetToolStates();
  void PlaceQueryPanel();
  void FitTablePanel();
  void PrintReport();
  // The report's data table: the rows of MainRecordset under the display filter, the
  // fields the grid shows holding the texts it shows.
  kv::ado::RecordsetPtr BuildReportTable();
  // The grid's columns as the report prints them (data table 1 of the generator): one
  // row per column, the grouping columns first, then the visible ones in screen
  // order; fields Field, Caption, Align (0 left, 1 centre, 2 right), Group.
  kv::ado::RecordsetPtr BuildReportLayout();
  // The grid's row read: values of row `rowIndex` from the view's MainRecordset.
  void ReadRow(int rowIndex, kv::Value& bookmark, kv::widgets::GridRowValues& values);
  // The grid's column read for its keys: the column of rows firstRow .. lastRow from
  // MainRecordset's field (as codes into its values, each text once), the rows the
  // view's rewrite may change (its rewrittenRowsField) through ReadRow. False, for the
  // grid to read whole rows, when the view names no such field.
  bool ReadColumn(int columnIndex, int firstRow, int lastRow, kv::widgets::GridColumnValues& out);

  // --- how the control makes what lives outside it (tests and the plugin set these)
  using ViewFactory = std::function<AnalysisView*(int windowType, QObject* parent)>;
  static void setViewFactory(ViewFactory factory);
  // The caption dialog: old caption in, true and the new caption when accepted.
  using CaptionDialog = std::function<bool(const QString& oldCaption, QString& newCaption)>;
  static void setCaptionDialog(CaptionDialog dialog);
  // The stored-filter manager in save (true) or delete mode, shown modal.
  using StoredFilterDialog = std::function<void(Pendrel* control, bool saveMode)>;
  static void setStoredFilterDialog(StoredFilterDialog dialog);
  // The report generator's ProgID (tests may use a stand-in class).
  static void setReportEngineProgId(const QString& progId);
  // Replaces the report error message box (text, title) in tests.
  static void setReportErrorBox(std::function<void(const QString& text, const QString& title)> box);
  // The folder the control takes as the program folder (Template, Report, clip).
  static QString programFolder();

 signals:
  void ClickDate();
  void ReSelectTabl(QString& CurPair, int ColDeals, int ColPair);
  void MouseMove();
  void InitProgress(short Max);
  void StepProgress(short Step);
  void UnActivProgress();
  void Quite();
  void ShowTableProperties(QObject* TabObject);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;

 private:
  void buildToolbar();
  void layoutControl();
  void releaseView();
  void endProgress();
  void onInitProgress(int counter);
  void onStepProgress(int counter);
  void onUnActivProgress();
  void onReselect(QString& curPair, int colDeals, int colPair);
  void onSetDetCaption(const QString& title);
  void onDetailUnload();
  void onRowColChange(int lastRow, int lastCol);
  void onGridMouseUp(int button, int shift, double x, double y);
  void onGridKey(int& keyCode, int shift);
  void RenameColumn();
  void OpenSaveFilterDialog();
  void OpenDeleteFilterDialog();
  void closeDetailWindow();
  bool toolChecked(const QString& key) const;
  struct ShownColumn {
    QString field;
    int index;
    QString caption;
    int align;
    bool group;
  };
  std::vector<ShownColumn> shownColumns() const;
  const std::vector<int>& fieldsOfColumns(const kv::ado::RecordsetPtr& rs, const std::vector<int>* only = nullptr);

  // The recordset field of each grid column as ReadRow last found it (-1: none), kept
  // while the recordset, its fields and the columns' data fields stay the same.
  struct ColumnFields {
    std::weak_ptr<kv::ado::Recordset> recordset;
    int fieldCount = -1;
    QStringList dataFields;
    std::vector<int> index;
  };
  ColumnFields columnFields_;
  // MainRecordset's rows in the grid's order (its bookmarks under the filter and
  // sort), as ReadColumn last took them, kept while the recordset's rows stay.
  struct RowOrder {
    std::weak_ptr<kv::ado::Recordset> recordset;
    std::uint64_t stamp = 0;
    std::vector<kv::ado::Bookmark> rows;
    bool valid = false;
  };
  RowOrder rowOrder_;
  std::vector<kv::Value> markChunk_;  // ReadColumn's buffer of the marking field

  QString appName_;
  int windowType_ = -1;
  kv::widgets::Splitter* menuSplitter_ = nullptr;
  QWidget* menuBar_ = nullptr;
  kv::widgets::Toolbar* mainMenu_ = nullptr;
  kv::widgets::Animation* animProgress_ = nullptr;
  QueryPanel* queryPanel_ = nullptr;
  kv::widgets::Panel* tablePanel_ = nullptr;
  kv::widgets::Splitter* tableSplitter_ = nullptr;
  kv::widgets::ReportGrid* mainTable_ = nullptr;
  QTimer timer_;

  QPointer<AnalysisView> boundView_;
  QPointer<EventClass> currentActiv_;
  QPointer<DetailWindow> formDetails_;
  kv::analysis::FilterControls filterControls_{};
  AllSettings currentSettings_{};
  bool autoRefreshOn_ = false;
  bool commandBusy_ = false;
  bool progressActive_ = false;
  int popupColumn_ = 0;
  std::shared_ptr<QObject> reportEngine_;
  QString defaultForm_, defaultDir_;
  kv::Value storedFilterList_;
};

}  // namespace kv::analysis
