#pragma once
// The detail window: a modeless drill-down window over the deals behind the current
// row of a view (the view's DetRecordset). It never queries: its unbound grid holds
// only a row count and reads each row from the view's recordset by bookmark. Four
// column sets by layout (DetailView); position, options, columns and groups are
// kept below the view's key "Details Window".

#include <QPointer>
#include <QString>

#include <vector>

#include "ado/recordset.h"
#include "analysis/control/analysisview.h"
#include "analysis/control/detailwindow.h"
#include "kv_analysis_windows_export.h"

namespace kv::widgets {
class Animation;
class ReportGrid;
class Toolbar;
class ToolbarTool;
class GridRowValues;
}  // namespace kv::widgets

namespace kv::analysis {

class KV_ANALYSIS_WINDOWS_EXPORT frmDetails : public DetailWindow {
  Q_OBJECT

 public:
  explicit frmDetails(QWidget* parent = nullptr);
  ~frmDetails() override;

  void DetailActivate(AnalysisView* appClass, QWidget* parent, int windowType) override;
  void ChangeCaption(const QString& title) override;
  void CloseFromCode() override;

  // Key of a view ("Software\Korvane, Ltd.\" + App_Name) and of a layout's own
  // settings (ending in a backslash).
  static QString viewKey(const QString& appName);
  static QString layoutKey(const QString& appName, int windowType);

  // --- state, for the owner and for tests
  kv::widgets::ReportGrid* MainTable() const { return mainTable_; }
  kv::widgets::Toolbar* MainMenu() const { return mainMenu_; }
  QString SettingsKey() const { return settingsKey_; }
  int WindowType() const { return windowType_; }
  bool ExpandAfterRefresh() const { return expandAfterRefresh_; }
  int ClickedColumn() const { return clickedColumn_; }
  const std::vector<kv::ado::Bookmark>& Bookmarks() const { return bookmarks_; }

  // The grid events, callable as the grid raises them.
  void onGroupsChange(int columnIndex, int changeOperation);
  void onMouseUp(int button, int shift, double x, double y);
  void onGridKey(int& keyCode, int shift);
  void onRowColChange(int lastRow, int lastCol);
  void onDblClick();

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool event(QEvent* e) override;

 private:
  void buildControls();
  void buildToolbar();
  void LoadToolTexts();
  void LoadDetailSettings();
  void SaveDetailSettings();
  void SetupDetailColumns();
  void buildDesignColumns();
  void BuildDealColumns();
  void BuildDepositColumns();
  void applyStoredColumns();
  void sizeColumnsToTexts();
  int widthForColumns() const;
  void LoadGroupSettings();
  void SaveColumnSettings();
  void SaveGroupSettings();
  void FillDetailGrid();
  void BuildBookmarks(const kv::ado::RecordsetPtr& rs);
  void readRow(int rowIndex, kv::Value& bookmark, kv::widgets::GridRowValues& values);
  void onToolClick(kv::widgets::ToolbarTool* tool);
  void RenameColumn();
  void ShowDetails();
  void userClose();
  void unload(bool byUser);
  void layoutWindow();

  QPointer<AnalysisView> appClass_;
  int windowType_ = dvSingleCurrency;
  QString settingsKey_;
  QString positionKey_;
  bool expandAfterRefresh_ = false;
  int clickedColumn_ = 0;
  std::vector<kv::ado::Bookmark> bookmarks_;
  const kv::ado::Recordset* fieldsOf_ = nullptr;
  std::vector<int> fieldOfColumn_;
  bool activated_ = false;
  bool unloaded_ = false;
  bool fromCode_ = false;
  bool escPressed_ = false;

  QWidget* mainSplitter_ = nullptr;
  kv::widgets::Toolbar* mainMenu_ = nullptr;
  kv::widgets::Animation* animProgress_ = nullptr;
  kv::widgets::ReportGrid* mainTable_ = nullptr;
};

}  // namespace kv::analysis
