/*
 * Builds a two-level check tree from Utils::state().BankList: one type node per record name, with
 * that record's counterparty identifiers beneath it. On first show it checks the identifiers
 * already held in the bound view's Bank filter. Checking a type node passes its state to its
 * children, and checking a child recomputes the parent's check and bold from all its siblings. OK
 * turns the checked identifiers into a new Bank array and raises Quite with the caption for the
 * filter box.
 */
#include "analysis/control/dialogs/frmtcid.h"

#include <QMenu>

#include "analysis/control/utils.h"
#include "automation/error.h"
#include "system/system.h"

namespace kv::analysis {

namespace {
// The suffixes keep the two kinds of key apart, so a type and a counterparty both spelled "X"
// become "X|#" and "X|$".
const QString kTypeSuffix = QStringLiteral("|#");
const QString kCptySuffix = QStringLiteral("|$");
// Node images mark the kind of node; nodeChecked and okClicked branch on them rather than on the
// key text.
constexpr int kTypeImage = 1;
constexpr int kCptyImage = 2;

// Sizes are given in twips and rounded to whole pixels per axis, so the layout follows the
// screen's resolution.
int px(double twips) { return qRound(kv::sys::twipsToPixelsX(twips)); }
int py(double twips) { return qRound(kv::sys::twipsToPixelsY(twips)); }
}  // namespace

frmTCID::frmTCID(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Select TCID"));
  setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setModal(true);
  setFixedSize(px(6480), py(3360));
  tree_ = new kv::widgets::CheckTree(this);
  tree_->setGeometry(px(120), py(120), px(4815), py(3135));
  btnOk_ = new QPushButton(QStringLiteral("Ok"), this);
  btnOk_->setGeometry(px(5160), py(120), px(1215), py(375));
  btnCancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel_->setGeometry(px(5160), py(600), px(1215), py(375));
  // Keyboard order runs tree, Cancel, OK.
  setTabOrder(tree_, btnCancel_);
  setTabOrder(btnCancel_, btnOk_);

  connect(tree_, &kv::widgets::CheckTree::nodeCheck, this, &frmTCID::nodeChecked);
  connect(tree_, &kv::widgets::CheckTree::mouseUp, this, &frmTCID::treeMouseUp);
  connect(btnOk_, &QPushButton::clicked, this, &frmTCID::okClicked);
  // Cancel and the close box leave Bank as it was and raise nothing.
  connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void frmTCID::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  activate();
}

void frmTCID::activate() {
  // Runs once per window: later shows keep the tree and the checks as the user left them.
  if (activated_) return;
  activated_ = true;
  kv::Steps steps;
  // The tree is filled first because CheckCurrentChoice only marks keys that already exist in it.
  steps([&] { FillTree(); });
  steps([&] { CheckCurrentChoice(); });
}

// Types in alphabetical order, their counterparties in list order. A key that is
// already in the tree (a counterparty listed under two types) is skipped.
void frmTCID::FillTree() {
  const kv::Value& banks = Utils::state().BankList;
  // A bank list that is not an array leaves the tree empty.
  if (!banks.isArray()) return;
  const kv::Array& records = banks.toArray();
  kv::Steps steps;
  for (std::int32_t i = records.lbound(); i <= records.ubound() && i <= 32767; ++i) {
    QString typeKey;
    steps([&] {
      // Each record is an array: element 1 holds the type name and element 2 the list of
      // counterparty identifiers.
      const kv::Array& rec = records.at(i).toArray();
      const QString name = rec.at(1).toString();
      typeKey = name + kTypeSuffix;
      // Two records with the same name share one type node, and the second record's counterparties
      // go under it.
      if (!tree_->contains(typeKey)) tree_->addNode(QString(), typeKey, name, kTypeImage);
    });
    // An empty key means the step above did not get as far as naming the type, so that record's
    // counterparties are skipped.
    if (typeKey.isEmpty()) continue;
    steps([&] {
      const kv::Value& list = records.at(i).toArray().at(2);
      // A type with an Empty list stays as a node without children.
      if (list.isEmpty()) return;
      const kv::Array& ids = list.toArray();
      for (std::int32_t j = ids.lbound(); j <= ids.ubound() && j <= 32767; ++j)
        steps([&] {
          const QString id = ids.at(j).toString();
          tree_->addNode(typeKey, id + kCptySuffix, id, kCptyImage);
        });
    });
  }
  tree_->setSorted(true);
}

void frmTCID::CheckCurrentChoice() {
  // Without a bound view nothing is checked.
  if (!CurPage) return;
  const kv::Value bank = CurPage->Filters().Bank;
  if (bank.isEmpty()) return;
  const kv::Array& a = bank.toArray();
  // An empty array, or "All" as its first element, means no particular choice, so the tree stays
  // unchecked.
  if (a.isEmpty() || a.at(a.lbound()).toStringOr() == QLatin1String("All")) return;
  kv::Steps steps;
  for (std::int32_t i = a.lbound(); i <= a.ubound(); ++i) {
    steps([&] {
      const QString key = a.at(i).toString() + kCptySuffix;
      // Identifiers that are not in the tree are ignored.
      if (!tree_->contains(key)) return;
      tree_->setChecked(key, true);
      const QString parent = tree_->parentKey(key);
      // The parent is made bold and checked so the type shows it holds a chosen counterparty;
      // ensureVisible opens the branch.
      tree_->setBold(parent, true);
      tree_->setChecked(parent, true);
      tree_->ensureVisible(key);
    });
  }
}

void frmTCID::nodeChecked(const QString& key) {
  kv::Steps steps;
  // A type node pushes its own state onto every child; it ends bold when checked and plain when
  // unchecked.
  if (tree_->image(key) == kTypeImage) {
    const bool on = tree_->checked(key);
    tree_->setBold(key, true);
    for (const QString& child : tree_->childKeys(key)) steps([&] { tree_->setChecked(child, on); });
    tree_->setBold(key, on);
    return;
  }
  // A counterparty's parent is checked and bold exactly while any sibling is checked: unchecking
  // the last checked one of three children clears the parent.
  const QString parent = tree_->parentKey(key);
  if (parent.isEmpty()) return;
  bool any = false;
  for (const QString& child : tree_->childKeys(parent)) any = any || tree_->checked(child);
  tree_->setBold(parent, any);
  tree_->setChecked(parent, any);
}

void frmTCID::UncheckAll() {
  kv::Steps steps;
  // Every node is unchecked, and every node that is some node's parent loses its bold.
  for (const QString& key : tree_->keys()) {
    tree_->setChecked(key, false);
    const QString parent = tree_->parentKey(key);
    if (!parent.isEmpty()) steps([&] { tree_->setBold(parent, false); });
  }
}

void frmTCID::CheckAll() {
  kv::Steps steps;
  for (const QString& key : tree_->keys()) {
    tree_->setChecked(key, true);
    const QString parent = tree_->parentKey(key);
    if (!parent.isEmpty()) steps([&] { tree_->setBold(parent, true); });
  }
}

void frmTCID::runMenuCommand(const QString& toolId) {
  if (toolId == QLatin1String("ID_ClearAll")) UncheckAll();
  else if (toolId == QLatin1String("ID_ClearCategory")) CheckAll();
}

void frmTCID::treeMouseUp(int button, const QPoint& pos) {
  // Only the right button (2) opens the menu, and only while a node is selected.
  if (button != 2 || tree_->selectedKey().isEmpty()) return;
  // The previous menu is disposed of later, so popup_ refers to the newest one.
  if (popup_) popup_->deleteLater();
  popup_ = new QMenu(this);
  popup_->setObjectName(QStringLiteral("ID_PopUpCategory"));
  QAction* clear = popup_->addAction(QStringLiteral("Clear All"));
  clear->setObjectName(QStringLiteral("ID_ClearAll"));
  QAction* all = popup_->addAction(QStringLiteral("Select All"));
  all->setObjectName(QStringLiteral("ID_ClearCategory"));
  // The action's object name is the command id that runMenuCommand dispatches on.
  connect(popup_, &QMenu::triggered, this, [this](QAction* a) { runMenuCommand(a->objectName()); });
  // The click position is relative to the tree's viewport, so it is mapped to screen coordinates
  // from there.
  popup_->popup(tree_->viewport()->mapToGlobal(pos));
}

// One counterparty gives that identifier; none, or every node of the tree, gives
// "All"; anything else the checked identifiers in the order they were added.
void frmTCID::okClicked() {
  QStringList chosen;
  QString caption = QStringLiteral("All");
  const QStringList keys = tree_->keys();
  if (!keys.isEmpty()) {
    // Example with types A (a1, a2) and B (b1), five keys in all: only a1 checked gives ["a1"] and
    // the caption "a1". A, a1 and a2 checked give 2 + 1 of 5, so "List". All five checked give 3 +
    // 2 = 5, so the list is cleared and the caption stays "All".
    int typesChecked = 0;
    for (const QString& key : keys) {
      if (!tree_->checked(key)) continue;
      if (tree_->image(key) == kCptyImage) chosen << tree_->text(key);
      else ++typesChecked;
    }
    const int n = static_cast<int>(keys.size());
    if (chosen.size() == 1) {
      caption = chosen.first();
    } else if (chosen.isEmpty() || chosen.size() + typesChecked == n) {
      chosen.clear();
    } else {
      caption = QStringLiteral("List");
    }
  }
  // An empty choice is stored as the one-element array ["All"], the same form that
  // CheckCurrentChoice treats as no choice.
  if (chosen.isEmpty()) chosen << QStringLiteral("All");
  // The stored array runs from index 0.
  kv::Array value(0, static_cast<std::int32_t>(chosen.size()) - 1);
  for (int i = 0; i < chosen.size(); ++i) value.at(i) = chosen[i];
  // Without a view Bank is left alone, but Quite is still raised and the window still closes.
  if (CurPage) CurPage->Filters().Bank = kv::Value(std::move(value));
  emit Quite(caption);
  accept();
}

}  // namespace kv::analysis
