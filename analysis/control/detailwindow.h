#pragma once
// What the analysis control needs of the deal detail window: the control creates a
// new window each time the deals tool is checked, activates it with the bound view,
// renames it when the view reports a new title and closes it from code. The window
// class itself comes with the detail windows and is handed to the control through
// setDetailWindowFactory.

#include <QWidget>

#include <functional>

#include "kv_analysis_control_export.h"
#include "kv_analysis_windows_export.h"

namespace kv::analysis {

class AnalysisView;

class KV_ANALYSIS_CONTROL_EXPORT DetailWindow : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  // Keeps the view and the layout (a DetailView), loads its settings below the view's
  // key, fills its grid from the view's DetRecordset and shows itself owned by parent.
  virtual void DetailActivate(AnalysisView* appClass, QWidget* parent, int windowType) = 0;
  // Caption "<App_Name> - <title>"; the grid is filled again.
  virtual void ChangeCaption(const QString& title) = 0;
  // Closes the window from code: its settings are saved, OnUnload is not raised.
  virtual void CloseFromCode() = 0;

 signals:
  // The user closed the window (or pressed Esc in its grid).
  void OnUnload();
};

using DetailWindowFactory = std::function<DetailWindow*()>;
// Registers how detail windows are made; without one the deals tool opens nothing.
KV_ANALYSIS_CONTROL_EXPORT void setDetailWindowFactory(DetailWindowFactory factory);
DetailWindow* createDetailWindow();

// The detail window class of the detail windows library (analysis/windows); the
// plugin registers it as the factory when that library is built.
KV_ANALYSIS_WINDOWS_EXPORT DetailWindow* CreateFrmDetails();

}  // namespace kv::analysis
