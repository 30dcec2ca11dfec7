#pragma once
// Property objects and property collections of the common service object: named
// values (a 16-bit integer, a string, an object or null), found by name without
// regard to case, walked in the order they were added.

#include <QObject>
#include <QString>

#include <vector>

#include "automation/value.h"
#include "kv_vestrel_export.h"

namespace kv::vestrel {

class KMProperty : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString Name READ name WRITE setName)
  Q_PROPERTY(kv::Value Value READ value WRITE setValue)

 public:
  explicit KMProperty(QObject* parent = nullptr) : QObject(parent) {}
  QString name() const { return name_; }
  void setName(const QString& name) { name_ = name; }
  // An object held here stays alive while the property refers to it when it came
  // with an owner; a window referred to weakly reads back as Nothing once destroyed.
  kv::Value value() const { return value_; }
  void setValue(const kv::Value& value) { value_ = value; }

 private:
  QString name_;
  kv::Value value_;
};

class KV_VESTREL_EXPORT KMProperties : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Count READ count)
  Q_PROPERTY(kv::Value PropCollection READ propCollection)

 public:
  explicit KMProperties(QObject* parent = nullptr) : QObject(parent) {}
  ~KMProperties() override;

  // Adds an item with a copy of the value; the item is returned. A name already in
  // the collection raises 457.
  Q_INVOKABLE QObject* Add(const QString& Name, const kv::Value& Value);
  // The item of that name, or null.
  Q_INVOKABLE QObject* Find(const QString& Name) const;
  // Removes the item of that name; false when there was none.
  Q_INVOKABLE bool Remove(const QString& Name);
  Q_INVOKABLE void Clear();
  // The item by position (1-based) or by name; 9 when there is none.
  Q_INVOKABLE QObject* Item(const kv::Value& Index) const;

  int count() const { return static_cast<int>(items_.size()); }
  // The items as an array (0-based) of objects, for for-each loops.
  kv::Value propCollection() const;

  KMProperty* find(const QString& name) const;
  const std::vector<KMProperty*>& items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<KMProperty*> items_;  // children of this object
};

}  // namespace kv::vestrel
