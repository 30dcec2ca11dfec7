#pragma once
// frmTCID: chooses the counterparties of the query panel's counterparty filter in a
// two-level check tree (counterparty types, then their counterparties) built from
// Utils.BankList. OK writes the choice into the view's Bank and raises Quite with a
// caption for the filter box; Cancel and the close box change nothing.

#include <QDialog>
#include <QPointer>
#include <QPushButton>

#include "analysis/control/analysisview.h"
#include "widgets/checktree.h"

#include <QMenu>

#include "kv_analysis_control_export.h"

namespace kv::analysis {

class KV_ANALYSIS_CONTROL_EXPORT frmTCID : public QDialog {
  Q_OBJECT
 public:
  explicit frmTCID(QWidget* parent = nullptr);

  // The bound view; set before the window is shown.
  QPointer<AnalysisView> CurPage;

  kv::widgets::CheckTree* treeCategory() const { return tree_; }
  QPushButton* btnOk() const { return btnOk_; }
  QPushButton* btnCancel() const { return btnCancel_; }

  // Fills the tree and checks the view's choice (done once, when first shown).
  void activate();
  // Runs a command of the tree's popup menu by its id: "ID_ClearAll" unchecks
  // every node, "ID_ClearCategory" checks every node; other ids do nothing.
  void runMenuCommand(const QString& toolId);
  // The popup menu last opened over the tree (tests).
  QMenu* lastPopup() const { return popup_; }

 signals:
  // Raised on OK after Bank was set: "All", "List" or the one chosen identifier.
  void Quite(const QString& Title);

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void FillTree();
  void CheckCurrentChoice();
  void UncheckAll();
  void CheckAll();
  void nodeChecked(const QString& key);
  void treeMouseUp(int button, const QPoint& pos);
  void okClicked();

  kv::widgets::CheckTree* tree_;
  QPushButton* btnOk_;
  QPushButton* btnCancel_;
  QPointer<QMenu> popup_;
  bool activated_ = false;
};

}  // namespace kv::analysis
