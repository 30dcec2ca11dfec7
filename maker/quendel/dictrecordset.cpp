/*
 * Exposes a kv::ado recordset to late-bound callers by member name. memberKind tells the
 * dispatcher which names are properties and which are methods. invoke then serves them, matching
 * names without regard to case: on a put it writes Filter or Sort, otherwise it reads state or
 * moves the cursor. An empty name is treated as Fields, so the default member works.
 */
#include "quendel/dictrecordset.h"

#include "automation/error.h"

namespace kv::quendel {

using kv::com::InvokeKind;
using kv::com::MemberKind;

namespace {
// Case-insensitive name comparison used by every lookup below.
bool is(const QString& a, const char* b) { return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0; }
}  // namespace

DictRecordset::DictRecordset(kv::ado::RecordsetPtr rs, QObject* parent) : QObject(parent), rs_(std::move(rs)) {}

MemberKind DictRecordset::memberKind(const QString& n) {
  for (const char* p : {"State", "BOF", "EOF", "RecordCount", "Filter", "Sort", "Fields", "NativeRecordset"})
    if (is(n, p)) return MemberKind::Property;
  for (const char* m : {"MoveFirst", "MoveNext", "MovePrevious", "MoveLast"})
    if (is(n, m)) return MemberKind::Method;
  return MemberKind::None;
}

kv::Value DictRecordset::invoke(kv::com::Invocation& c) {
  const QString& n = c.name;
  // Only Filter and Sort can be written. Any other put raises 383 before any read is tried.
  if (c.kind == InvokeKind::Put) {
    if (is(n, "Filter")) {
      // An empty or null value clears the filter with a null QString instead of passing its text
      // on.
      rs_->setFilter(c.value.isEmpty() || c.value.isNull() ? QString() : c.value.toString());
      return {};
    }
    if (is(n, "Sort")) {
      rs_->setSort(c.value.toString());
      return {};
    }
    kv::raise(383, QStringLiteral("Property '%1' is read-only").arg(n));
  }
  if (is(n, "State")) return kv::Value(static_cast<std::int32_t>(rs_->state()));
  if (is(n, "BOF")) return kv::Value(rs_->bof());
  if (is(n, "EOF")) return kv::Value(rs_->eof());
  if (is(n, "RecordCount")) return kv::Value(static_cast<std::int32_t>(rs_->recordCount()));
  if (is(n, "Filter")) return kv::Value(rs_->filter());
  if (is(n, "Sort")) return kv::Value(rs_->sort());
  // Exactly one argument is required. A string selects a field by name; anything else is converted
  // to an index, as in Fields(2) or rs("Ccy").
  if (is(n, "Fields") || n.isEmpty()) {
    if (c.args.size() != 1) kv::raise(450, QStringLiteral("Fields needs the name or index of one field"));
    const kv::Value& key = c.args.front();
    if (key.isString()) return rs_->value(key.toString());
    return rs_->value(key.toInt32());
  }
  // Late-bound callers get error 13 here even though memberKind lists the name as a property; C++
  // code uses recordset().
  if (is(n, "NativeRecordset")) kv::raise(13, QStringLiteral("NativeRecordset is for C++ callers"));
  // The comma operator performs the move, then returns an empty value.
  if (is(n, "MoveFirst")) return rs_->moveFirst(), kv::Value();
  if (is(n, "MoveNext")) return rs_->moveNext(), kv::Value();
  if (is(n, "MovePrevious")) return rs_->movePrevious(), kv::Value();
  if (is(n, "MoveLast")) return rs_->moveLast(), kv::Value();
  kv::raise(438, QStringLiteral("Object doesn't support this property or method: '%1'").arg(n));
}

}  // namespace kv::quendel
