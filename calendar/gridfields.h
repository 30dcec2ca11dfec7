#pragma once
// Column sets: GridFields holds GridField objects, one per grid column, by which a
// host renames captions, hides columns, binds columns to other fields and adds
// columns of its own before the calendar window opens. The windows find every column
// by its local name.
//
// A set keeps its columns in two keyed lists, by local name and by field name, each
// in the order of Add; keys compare without regard to case and stay as they were
// added (changing a column's LocalName or FieldName later does not re-key it). A
// removal takes the column out of both lists, so that the two always hold the same
// columns in the same order (the grid binding counts one list and reads the other).
//
// Default columns are constant: they cannot be removed and their local names cannot
// change. Errors raised to the host carry the number 80040258h.

#include <QObject>
#include <QString>

#include <vector>

#include "automation/value.h"
#include "kv_tamrio_export.h"

namespace kv::tamrio {

// 80040258h: the base of interface-defined errors (80040000h) plus 600.
inline constexpr int kCalendarError = -2147220904;

class KV_TAMRIO_EXPORT GridField : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString FieldName READ fieldName WRITE setFieldName)
  Q_PROPERTY(bool Visible READ visible WRITE setVisible)
  Q_PROPERTY(QString Caption READ caption WRITE setCaption)
  Q_PROPERTY(QString LocalName READ localName WRITE setLocalName)
  Q_PROPERTY(int Index READ index)
  Q_PROPERTY(bool IsConst READ isConst)

 public:
  explicit GridField(QObject* parent = nullptr);

  QString fieldName() const { return fieldName_; }
  void setFieldName(const QString& name) { fieldName_ = name; }
  bool visible() const { return visible_; }
  void setVisible(bool on) { visible_ = on; }
  QString caption() const { return caption_; }
  void setCaption(const QString& caption) { caption_ = caption; }
  QString localName() const { return localName_; }
  // Raises "It's constant field" on a constant column.
  void setLocalName(const QString& name);
  // The 1-based position in the set that holds the column (asked through GetIndex).
  int index();
  bool isConst() const { return const_; }
  // Library-internal: marks a default column.
  void SetConst(bool value) { const_ = value; }

 signals:
  void GetIndex(const QString& TmpLocalName, int& TmpIndex);

 private:
  QString fieldName_, caption_, localName_;
  bool visible_ = true;
  bool const_ = false;
};

class KV_TAMRIO_EXPORT GridFields : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Count READ count)

 public:
  explicit GridFields(QObject* parent = nullptr);
  ~GridFields() override;

  // Adds a column; a local name or field name already in its list raises 457.
  Q_INVOKABLE void Add(const QString& LocalName, const QString& FieldName, const QString& Caption = QStringLiteral("None name"),
                       bool Visible = true);
  // By name (without regard to case) or by 1-based position: 5 for an unknown name,
  // 9 for a position outside the list.
  Q_INVOKABLE QObject* LocalNames(const kv::Value& LocalIndex) const { return localName(LocalIndex); }
  Q_INVOKABLE QObject* Fields(const kv::Value& FieldIndex) const { return field(FieldIndex); }
  // Constant columns raise "It's constant header" and stay.
  Q_INVOKABLE void RemoveByLocalIndex(const kv::Value& LocalIndex);
  Q_INVOKABLE void RemoveByFieldIndex(const kv::Value& FieldIndex);
  // Removes every column that is not constant.
  Q_INVOKABLE void Clear();
  int count() const { return static_cast<int>(byLocal_.size()); }

  GridField* localName(const kv::Value& index) const;
  GridField* field(const kv::Value& index) const;

 private:
  struct Entry {
    QString key;
    GridField* field;
  };
  static int find(const std::vector<Entry>& list, const kv::Value& index);
  void remove(GridField* f);
  void answerIndex(const QString& localName, int& index) const;

  std::vector<Entry> byLocal_;
  std::vector<Entry> byField_;
};

}  // namespace kv::tamrio
