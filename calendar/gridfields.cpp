/*
 * Implements the column set: Add creates a GridField owned by the set and records it under its
 * local name and under its field name, in two lists kept in step. Lookups by name ignore case, and
 * lookups by number are 1-based. A column learns its own position by emitting GetIndex, which Add
 * connects to the set's answerIndex. Removal takes the column out of both lists before deleting
 * it.
 */
#include "calendar/gridfields.h"

#include <algorithm>

#include "automation/error.h"

namespace kv::tamrio {

namespace {

// Raised by Add when either key is already taken.
constexpr int kDuplicateKey = 457;

}  // namespace

GridField::GridField(QObject* parent) : QObject(parent) {}

void GridField::setLocalName(const QString& name) {
  if (const_) throw kv::AutomationError(kCalendarError, QStringLiteral("It's constant field"));
  localName_ = name;
}

// tmp stays 0 when no set is connected to answer, as for a column not created through Add.
int GridField::index() {
  int tmp = 0;
  emit GetIndex(localName_, tmp);
  return tmp;
}

GridFields::GridFields(QObject* parent) : QObject(parent) {}

GridFields::~GridFields() = default;  // the columns are children

// For example, position 1 gives 0, position 3 in a two-entry list raises SubscriptOutOfRange, and
// an unknown name raises InvalidProcedureCall.
int GridFields::find(const std::vector<Entry>& list, const kv::Value& index) {
  if (index.isString()) {
    const QString key = index.toString();
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].key.compare(key, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
    kv::raise(kv::err::InvalidProcedureCall);
  }
  const int pos = index.toInt32();
  if (pos < 1 || pos > static_cast<int>(list.size())) kv::raise(kv::err::SubscriptOutOfRange);
  return pos - 1;
}

void GridFields::Add(const QString& LocalName, const QString& FieldName, const QString& Caption, bool Visible) {
  auto taken = [](const std::vector<Entry>& list, const QString& key) {
    return std::any_of(list.begin(), list.end(),
                       [&](const Entry& e) { return e.key.compare(key, Qt::CaseInsensitive) == 0; });
  };
  // Both keys are checked before the column is created, so a duplicate leaves the set unchanged.
  if (taken(byLocal_, LocalName) || taken(byField_, FieldName)) kv::raise(kDuplicateKey);
  auto* f = new GridField(this);
  f->setLocalName(LocalName);
  f->setFieldName(FieldName);
  f->setCaption(Caption);
  f->setVisible(Visible);
  connect(f, &GridField::GetIndex, this, &GridFields::answerIndex);
  byLocal_.push_back({LocalName, f});
  byField_.push_back({FieldName, f});
}

GridField* GridFields::localName(const kv::Value& index) const {
  return byLocal_[static_cast<std::size_t>(find(byLocal_, index))].field;
}

GridField* GridFields::field(const kv::Value& index) const {
  return byField_[static_cast<std::size_t>(find(byField_, index))].field;
}

void GridFields::remove(GridField* f) {
  // Raised before either list changes, so a constant column stays in both.
  if (f->isConst()) throw kv::AutomationError(kCalendarError, QStringLiteral("It's constant header"));
  auto drop = [f](std::vector<Entry>& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [f](const Entry& e) { return e.field == f; }), list.end());
  };
  drop(byLocal_);
  drop(byField_);
  delete f;
}

void GridFields::RemoveByLocalIndex(const kv::Value& LocalIndex) { remove(localName(LocalIndex)); }

void GridFields::RemoveByFieldIndex(const kv::Value& FieldIndex) { remove(field(FieldIndex)); }

void GridFields::Clear() {
  // Columns are gathered first because remove erases from byLocal_, which would break a loop
  // running over it.
  std::vector<GridField*> gone;
  for (const Entry& e : byLocal_)
    if (!e.field->isConst()) gone.push_back(e.field);
  for (GridField* f : gone) remove(f);
}

void GridFields::answerIndex(const QString& localName, int& index) const {
  for (std::size_t i = 0; i < byLocal_.size(); ++i) {
    if (byLocal_[i].field->localName() == localName) {
      // Positions are 1-based, matching find.
      index = static_cast<int>(i) + 1;
      return;
    }
  }
}

}  // namespace kv::tamrio
