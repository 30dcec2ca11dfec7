/*
 * Keeps named values in the order they were added and finds them by name without regard to case.
 * Each item is a child of the collection, so destroying the collection destroys its items. Remove
 * and Clear take the items out and schedule their deletion.
 */
#include "vestrel/properties.h"

#include <algorithm>

namespace kv::vestrel {

KMProperties::~KMProperties() = default;  // the items are children

QObject* KMProperties::Add(const QString& Name, const kv::Value& Value) {
  if (find(Name))
    kv::raise(457, QStringLiteral("This key is already associated with an element of this collection"));
  auto* item = new KMProperty(this);
  item->setName(Name);
  item->setValue(Value);
  items_.push_back(item);
  return item;
}

KMProperty* KMProperties::find(const QString& name) const {
  for (KMProperty* p : items_)
    if (p->name().compare(name, Qt::CaseInsensitive) == 0) return p;
  return nullptr;
}

QObject* KMProperties::Find(const QString& Name) const { return find(Name); }

bool KMProperties::Remove(const QString& Name) {
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](KMProperty* p) { return p->name().compare(Name, Qt::CaseInsensitive) == 0; });
  if (it == items_.end()) return false;
  KMProperty* item = *it;
  items_.erase(it);
  item->deleteLater();  // a caller may still hold the item from Find
  // Detaching means the item's deletion no longer depends on the collection and happens only
  // through the queued deleteLater.
  item->setParent(nullptr);
  return true;
}

void KMProperties::Clear() {
  for (KMProperty* p : items_) {
    p->setParent(nullptr);
    p->deleteLater();
  }
  items_.clear();
}

QObject* KMProperties::Item(const kv::Value& Index) const {
  // A string is always a name, even "2". A number is a 1-based position, so Item(1) is the first
  // item added.
  if (Index.isString()) {
    if (KMProperty* p = find(Index.toString())) return p;
    kv::raise(kv::err::SubscriptOutOfRange);
  }
  const int i = Index.toInt32();
  if (i < 1 || i > count()) kv::raise(kv::err::SubscriptOutOfRange);
  return items_[static_cast<std::size_t>(i - 1)];
}

kv::Value KMProperties::propCollection() const {
  // Bounds 0 to -1 give an array without elements, so a for-each loop runs zero times.
  if (items_.empty()) return kv::Value(kv::Array(0, -1));
  kv::Array a(0, count() - 1);
  for (int i = 0; i < count(); ++i) a.at(i) = kv::Value::object(items_[static_cast<std::size_t>(i)]);
  return kv::Value(std::move(a));
}

}  // namespace kv::vestrel
