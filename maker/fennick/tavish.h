#pragma once
// Fennick.Tavish: the date box of the query panel, working in absolute dates or in
// days relative to today, with an optional choice "All" (an open end).
//
// RetDate reads the date shown (a Date) or the text "All". Written, it takes "All",
// a Date, or a number: in relative mode a number up to 36500 either way is a day
// offset from today (-3 is three days ago), any other number a day serial; a text is
// read as a number or a date. RetLong reads the date shown as a day offset from today (0 while "All" is
// shown). Switching Relative keeps the date shown. AllowAll offers the choice "All".
//
// The wheel steps the date only while the box has the focus, which a click into it or
// the keyboard gives it and the wheel never does; otherwise the wheel passes on to
// what lies beneath.
//
// DateChange reports the user's changes only (a date picked, a step, a typed date
// once it is complete, "All" switched); values set by code raise nothing.
// HintRequest asks the host for the status text (pointer or focus on the box).
//
// Design settings: "globalsynchro" 1 links the box with its range partner, named by
// "topcontrol" (on the start box: the box ending the range) or "bootcontrol" (on the
// end box: the box starting it), both object names of sibling boxes; with
// "synchvalue" on, each box's calendar marks the days of the range up to the
// partner's date. "allowall" is the design value of AllowAll.

#include <QDate>
#include <QString>
#include <QWidget>

#include "automation/value.h"
#include "kv_fennick_export.h"

class QDateEdit;
class QSpinBox;
class QStackedWidget;
class QToolButton;
class QLineEdit;

namespace kv::fennick {

class KV_FENNICK_EXPORT Tavish : public QWidget {
  Q_OBJECT
  // Visible and Enabled, as a control placed on a form has them.
  Q_CLASSINFO("KvInheritedMembers", "visible,enabled")
  Q_PROPERTY(bool Relative READ relative WRITE setRelative)
  Q_PROPERTY(kv::Value RetDate READ retDate WRITE setRetDate)
  Q_PROPERTY(kv::Value RetLong READ retLong)
  Q_PROPERTY(bool AllowAll READ allowAll WRITE setAllowAll)
  Q_PROPERTY(int globalsynchro READ globalSynchro WRITE setGlobalSynchro)
  Q_PROPERTY(QString topcontrol READ topControl WRITE setTopControl)
  Q_PROPERTY(QString bootcontrol READ bootControl WRITE setBootControl)
  Q_PROPERTY(bool synchvalue READ synchValue WRITE setSynchValue)

 public:
  explicit Tavish(QWidget* parent = nullptr);

  bool relative() const { return relative_; }
  void setRelative(bool on);
  kv::Value retDate() const;
  // Raises 380 (invalid property value) for Empty or a text that is neither "All",
  // a number nor a date.
  void setRetDate(const kv::Value& v);
  kv::Value retLong() const;
  bool allowAll() const { return allowAll_; }
  void setAllowAll(bool on);
  bool isAll() const { return all_; }
  QDate date() const;  // the date shown (invalid while "All" is shown)

  int globalSynchro() const { return synchro_; }
  void setGlobalSynchro(int v) { synchro_ = v; }
  QString topControl() const { return top_; }
  void setTopControl(const QString& name) { top_ = name; }
  QString bootControl() const { return boot_; }
  void setBootControl(const QString& name) { boot_ = name; }
  bool synchValue() const { return synchValue_; }
  void setSynchValue(bool on) { synchValue_ = on; }
  // Stored design settings by name, without regard to case.
  void setDesignSetting(const QString& name, const kv::Value& value);
  // The range partner named by topcontrol/bootcontrol among the siblings, if linked.
  Tavish* partner() const;

  // What a user does (tests and keyboard): pick a date, set an offset, switch "All".
  void userPickDate(const QDate& d);
  void userSetOffset(int days);
  void userSetAll(bool on);

  QDateEdit* dateEditor() const { return dateEdit_; }
  QSpinBox* offsetEditor() const { return offsetEdit_; }

 signals:
  void DateChange();
  void HintRequest();

 protected:
  void enterEvent(QEnterEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void refresh();
  void commit();
  void markRange();
  struct Shown {
    bool all;
    QDate date;
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  Shown current() const;

  bool relative_ = false;
  bool all_ = false;
  bool allowAll_ = false;
  QDate date_;      // absolute mode
  int offset_ = 0;  // relative mode
  int synchro_ = 0;
  QString top_, boot_;
  bool synchValue_ = false;
  bool byCode_ = false;
  bool typing_ = false;
  Shown committed_{};

  QStackedWidget* stack_ = nullptr;
  QDateEdit* dateEdit_ = nullptr;
  QSpinBox* offsetEdit_ = nullptr;
  QLineEdit* allField_ = nullptr;
  QToolButton* allButton_ = nullptr;
};

}  // namespace kv::fennick
