#pragma once
// The stored-filter dialogs: the manager ManageStFilters, which saves the bound
// view's filter values under a stored filter's name or deletes a stored filter, and
// NewFilter, in which the manager asks for the name and description of a new one.
// Each window exists once per thread, is created on first use and reused.

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTextEdit>

#include "analysis/control/analysisview.h"
#include "automation/value.h"
#include "kv_analysis_control_export.h"

namespace kv::analysis {

class Pendrel;

class KV_ANALYSIS_CONTROL_EXPORT NewFilter : public QDialog {
  Q_OBJECT
 public:
  static NewFilter& instance();

  // Names a stored filter may not take (string 1025), set on every opening.
  QStringList ReservedNames;
  // Names of the stored filters that exist; taking one asks before overwriting it.
  QStringList ExistingNames;

  // Shows the window modal with empty fields.
  int showNew();

  QLineEdit* txtName() const { return txtName_; }
  QLineEdit* txtDescription() const { return txtDescription_; }
  QPushButton* btnOk() const { return btnOk_; }
  QPushButton* btnCancel() const { return btnCancel_; }

  // Why a name cannot be taken; empty when it can.
  QString refusal(const QString& name) const;

 signals:
  // Raised on OK with a name that may be taken, before the window closes.
  void UnlodNew(const QString& FName, const QString& FDescription);

 private:
  NewFilter();
  void load();
  void okClicked();

  QLabel* lblName_;
  QLabel* lblDescription_;
  QLineEdit* txtName_;
  QLineEdit* txtDescription_;
  QPushButton* btnOk_;
  QPushButton* btnCancel_;
};

class KV_ANALYSIS_CONTROL_EXPORT ManageStFilters : public QDialog {
  Q_OBJECT
 public:
  static ManageStFilters& instance();

  // Save mode (title 3001, "Add New" and "Save") or delete mode (title 3002, "Delete").
  void setMode(bool saveMode);
  bool saveMode() const { return saveMode_; }
  // Prepares the manager for a view: its name and stored filters. A null view
  // leaves the manager with nothing to act on.
  void InitName(AnalysisView* CurPage);

  // The toolbar's commands: mode, the control's view, modal show.
  static void openFor(Pendrel* control, bool saveMode);

  QPointer<AnalysisView> CurPage;
  QString ViewName;
  kv::Value FilterList;  // (0, i) name, (1, i) description; Empty when there are none
  bool Saved = false;

  QListWidget* ListName() const { return list_; }
  QTextEdit* Description() const { return description_; }
  QPushButton* btnAddNew() const { return btnAddNew_; }
  QPushButton* btnSave() const { return btnSave_; }
  QPushButton* btnDelete() const { return btnDelete_; }
  QPushButton* btnCancel() const { return btnCancel_; }

 private:
  ManageStFilters();
  void FillFilterList();
  void selectionChanged();
  void saveClicked();
  void deleteClicked();
  void addNewClicked();
  void FormNew_UnlodNew(const QString& FName, const QString& FDescription);
  QString nameAt(int index) const;
  QString descriptionAt(int index) const;
  QStringList names() const;

  bool saveMode_ = true;
  QListWidget* list_;
  QTextEdit* description_;
  QPushButton* btnAddNew_;
  QPushButton* btnSave_;
  QPushButton* btnDelete_;
  QPushButton* btnCancel_;
};

}  // namespace kv::analysis
