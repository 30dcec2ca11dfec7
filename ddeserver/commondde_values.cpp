// The Variant-taking members of CommonDDE: conversions from automation values.
#include "automation/error.h"
#include "commondde.h"
#include "noneconnection.h"
#include "singlerate.h"

namespace kv::kmdde {

// Empty or null gives no list; a single string becomes a one-element list; a one-dimensional array
// gives its elements as text, from lower to upper bound.
std::optional<QStringList> CommonDDE::commandsFrom(const kv::Value& value) {
  if (value.isEmpty() || value.isNull()) return std::nullopt;
  if (value.isString()) return QStringList{value.toString()};
  const kv::Array& a = value.toArray();  // 13 when not an array
  if (a.dims() != 1) kv::raise(kv::err::TypeMismatch);
  QStringList out;
  for (std::int32_t i = a.lbound(1); i <= a.ubound(1); ++i) out.append(a.at(i).toString());
  return out;
}

// Needs a two-dimensional array whose first dimension runs 0..1; each column j gives (row 0 as
// item text, row 1 as id). For example, bounds (0..1, 1..3) give three links.
std::optional<QList<CommonDDE::Link>> CommonDDE::linksFrom(const kv::Value& value) {
  if (value.isEmpty() || value.isNull()) return std::nullopt;
  const kv::Array& a = value.toArray();
  if (a.dims() != 2 || a.lbound(1) != 0 || a.ubound(1) != 1) kv::raise(kv::err::SubscriptOutOfRange);
  QList<Link> out;
  for (std::int32_t j = a.lbound(2); j <= a.ubound(2); ++j) out.append({a.at(0, j).toString(), a.at(1, j).toInt32()});
  return out;
}

// A string looks the item up by key without regard to case; a number counts from 1, so 0 or one
// past Count gives nullptr.
SingleRate* CommonDDE::at(const kv::Value& indexOrKey) const {
  if (indexOrKey.isString()) return find(indexOrKey.toString());
  if (!indexOrKey.isNumeric()) return nullptr;
  const std::int32_t i = indexOrKey.toInt32();  // collections count from 1
  return i >= 1 && i <= items_.size() ? items_.at(i - 1) : nullptr;
}

bool CommonDDE::DDEPerference(const kv::Value& ArrayOfCommand) {
  std::optional<QStringList> commands;
  try {
    commands = commandsFrom(ArrayOfCommand);
  } catch (const kv::AutomationError&) {
    // A wrong shape runs the start-up with no commands instead of raising to the caller.
    commands.reset();
  }
  return executeStartUp(commands);
}

void CommonDDE::StopAdvise(const kv::Value& vntIndexKey) {
  try {
    // An unknown key or index does nothing, and conversion errors are swallowed.
    if (SingleRate* item = at(vntIndexKey)) item->CloseLink();
  } catch (const kv::AutomationError&) {
  }
}

void CommonDDE::Remove(const kv::Value& vntIndexKey) {
  try {
    if (SingleRate* item = at(vntIndexKey)) removeItem(item->Key());
  } catch (const kv::AutomationError&) {
  }
}

// Here a wrong shape from linksFrom is not caught and reaches the caller.
void CommonDDE::ReinitAllItems(const kv::Value& NewArray) { reinitAllItems(linksFrom(NewArray)); }

}  // namespace kv::kmdde
