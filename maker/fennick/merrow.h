#pragma once
// Fennick.Merrow: the check-list combo box of the query panel.
//
// The box shows the checked items as a line of text ("All" when none is checked)
// and drops down a list of check boxes. Items come from SArrayData, either a list of
// texts (1-D array) or a directory table (2-D array, row 0 the texts, row 1 the ids:
// (0, i) text and (1, i) id of item i). TypeData tells the kind of list; 2 and 3 are
// both accepted and the shape of the array decides.
//
// Checked items read back in list order as 1-D arrays with lower bound 0: texts in
// ArrayChecked, ids in ArrayCheckedID (the texts for a text list); both are Empty
// when nothing is checked, which means "no restriction". Writing ArrayChecked checks
// the items of those texts; Empty, Null or the single text "All" clears the checks.
//
// Events: CheckChange(Mode) reports the user's ticks: Mode 1 for each tick while the
// list is open, Mode 0 once when the list closes with a changed choice. Values set by
// code raise nothing. HintRequest asks the host for the status text (pointer or
// focus on the box).
//
// Design settings: "maxline" is the most item texts the box names before it shows
// "n of m selected" instead (0: no limit); "sorting" shows the list in alphabetical
// order (the read-back order stays the list's own).

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <vector>

#include "automation/value.h"
#include "kv_fennick_export.h"

class QListWidget;

namespace kv::fennick {

class KV_FENNICK_EXPORT Merrow : public QWidget {
  Q_OBJECT
  // Visible and Enabled, as a control placed on a form has them.
  Q_CLASSINFO("KvInheritedMembers", "visible,enabled")
  Q_PROPERTY(int TypeData READ typeData WRITE setTypeData)
  Q_PROPERTY(kv::Value SArrayData READ arrayData WRITE setArrayData)
  Q_PROPERTY(kv::Value ArrayChecked READ arrayChecked WRITE setArrayChecked)
  Q_PROPERTY(kv::Value ArrayCheckedID READ arrayCheckedId)
  Q_PROPERTY(QString Text READ text)
  Q_PROPERTY(int maxline READ maxLine WRITE setMaxLine)
  Q_PROPERTY(bool sorting READ sorting WRITE setSorting)

 public:
  explicit Merrow(QWidget* parent = nullptr);
  ~Merrow() override;

  int typeData() const { return typeData_; }
  void setTypeData(int type) { typeData_ = type; }
  kv::Value arrayData() const { return data_; }
  // Raises 13 for a value that is neither Empty, a text nor a 1-D or 2-D array.
  void setArrayData(const kv::Value& list);
  kv::Value arrayChecked() const;
  void setArrayChecked(const kv::Value& checked);
  kv::Value arrayCheckedId() const;
  // The text the box shows.
  QString text() const;

  int maxLine() const { return maxLine_; }
  void setMaxLine(int n) { maxLine_ = n < 0 ? 0 : n; update(); }
  bool sorting() const { return sorting_; }
  void setSorting(bool on) { sorting_ = on; }
  // Stored design settings by name ("maxline", "sorting"), without regard to case.
  void setDesignSetting(const QString& name, const kv::Value& value);

  int itemCount() const { return static_cast<int>(items_.size()); }
  QString itemText(int i) const { return items_.at(static_cast<std::size_t>(i)).text; }
  bool isItemChecked(int i) const { return items_.at(static_cast<std::size_t>(i)).checked; }

  // The drop-down list.
  void showPopup();
  void hidePopup();
  bool isPopupVisible() const;
  QListWidget* popupList() const { return list_; }
  // A user's tick on the item of a text while the list is open (opens it if needed).
  void userToggle(const QString& itemText);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void CheckChange(qint16 Mode);
  void HintRequest();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  struct Item {
    QString text;
    kv::Value id;
    bool checked = false;
  };
  void fillList();
  void popupClosed();
  std::vector<bool> snapshot() const;

  int typeData_ = 2;
  kv::Value data_;
  std::vector<Item> items_;
  int maxLine_ = 0;
  bool sorting_ = true;
  QFrame* popup_ = nullptr;
  QListWidget* list_ = nullptr;
  std::vector<bool> atOpen_;
  bool filling_ = false;
};

}  // namespace kv::fennick
