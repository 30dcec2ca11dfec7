/*
 * Exposes a shared recordset to late-bound callers through the Dispatch interface. memberKind
 * reports which names are properties or methods, and invoke matches a call's name without regard
 * to case and forwards it to the wrapped recordset. Writes reach only Filter, Sort,
 * AbsolutePosition and Bookmark; any other known name raises a read-only error and unknown names
 * raise 438. wrap and unwrap carry a recordset into and out of a kv::Value, with a null recordset
 * becoming Nothing and back.
 */
#include "ado/recordsetobject.h"

#include "automation/error.h"

namespace kv::ado {

using kv::com::InvokeKind;
using kv::com::MemberKind;

namespace {
// Case-insensitive, so "eof", "EOF" and "Eof" select the same member.
bool is(const QString& a, const char* b) { return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0; }
}  // namespace

RecordsetObject::RecordsetObject(RecordsetPtr rs, QObject* parent) : QObject(parent), rs_(std::move(rs)) {}

kv::Value RecordsetObject::wrap(RecordsetPtr rs) {
  if (!rs) return kv::Value::nothing();
  // The wrapper gets no Qt parent; the shared_ptr inside the value owns it and deletes it when the
  // last value holding it goes away.
  return kv::Value(kv::ObjectRef(std::shared_ptr<QObject>(new RecordsetObject(std::move(rs)))));
}

RecordsetPtr RecordsetObject::unwrap(const kv::Value& v) {
  // Empty and Null, like Nothing, mean no recordset rather than a type mismatch.
  if (v.isEmpty() || v.isNull()) return nullptr;
  QObject* o = v.toObject();
  if (!o) return nullptr;
  if (auto* r = qobject_cast<RecordsetObject*>(o)) return r->recordset();
  // The message names the object's actual class, taken from its meta-object.
  kv::raise(kv::err::TypeMismatch, QStringLiteral("Type mismatch: a %1 is not a recordset").arg(QString::fromLatin1(o->metaObject()->className())));
}

MemberKind RecordsetObject::memberKind(const QString& n) {
  // FieldName and Fields count as properties even though invoke demands exactly one argument for
  // them, and NativeRecordset is listed although invoke refuses it.
  for (const char* p : {"State", "BOF", "EOF", "RecordCount", "AbsolutePosition", "Bookmark", "Filter", "Sort", "Fields",
                        "FieldCount", "FieldName", "NativeRecordset"})
    if (is(n, p)) return MemberKind::Property;
  for (const char* m : {"MoveFirst", "MoveNext", "MovePrevious", "MoveLast"})
    if (is(n, m)) return MemberKind::Method;
  return MemberKind::None;
}

kv::Value RecordsetObject::invoke(kv::com::Invocation& c) {
  const QString& n = c.name;
  // A wrapper around a null recordset raises 91 for every member, reads and writes alike.
  if (!rs_) kv::raise(kv::err::ObjectVariableNotSet);
  if (c.kind == InvokeKind::Put) {
    if (is(n, "Filter")) {
      // Empty or Null clears the filter by passing a null QString; any other value is used in its
      // string form.
      rs_->setFilter(c.value.isEmpty() || c.value.isNull() ? QString() : c.value.toString());
      return {};
    }
    if (is(n, "Sort")) {
      rs_->setSort(c.value.toString());
      return {};
    }
    if (is(n, "AbsolutePosition")) {
      rs_->setAbsolutePosition(c.value.toInt32());
      return {};
    }
    if (is(n, "Bookmark")) {
      // Bookmarks travel as 32-bit integers in both directions, the same way the read returns
      // them.
      rs_->setBookmark(static_cast<Bookmark>(c.value.toInt32()));
      return {};
    }
    // Reached by every name not writable above: unknown names give 438, and known ones such as
    // RecordCount or MoveNext give 383.
    if (memberKind(n) == MemberKind::None)
      kv::raise(kv::err::MemberNotFound, QStringLiteral("Object doesn't support this property or method: '%1'").arg(n));
    kv::raise(383, QStringLiteral("Property '%1' is read-only").arg(n));
  }
  // Reads and method calls both fall through to here. Counts and positions are narrowed to 32-bit
  // integers.
  if (is(n, "State")) return kv::Value(static_cast<std::int32_t>(rs_->state()));
  if (is(n, "BOF")) return kv::Value(rs_->bof());
  if (is(n, "EOF")) return kv::Value(rs_->eof());
  if (is(n, "RecordCount")) return kv::Value(static_cast<std::int32_t>(rs_->recordCount()));
  if (is(n, "AbsolutePosition")) return kv::Value(static_cast<std::int32_t>(rs_->absolutePosition()));
  if (is(n, "Bookmark")) return kv::Value(static_cast<std::int32_t>(rs_->bookmark()));
  if (is(n, "Filter")) return kv::Value(rs_->filter());
  if (is(n, "Sort")) return kv::Value(rs_->sort());
  if (is(n, "FieldCount")) return kv::Value(static_cast<std::int32_t>(rs_->fieldCount()));
  if (is(n, "FieldName")) {
    if (c.args.size() != 1) kv::raise(kv::err::WrongArgumentCount, QStringLiteral("FieldName needs the ordinal of one field"));
    return kv::Value(rs_->fieldName(c.args.front().toInt32()));
  }
  // An empty name is the default member, so rs("Name") and rs.Fields("Name") both land here. A
  // string key selects a field by name; any other key is converted to an ordinal.
  if (is(n, "Fields") || n.isEmpty()) {
    if (c.args.size() != 1) kv::raise(kv::err::WrongArgumentCount, QStringLiteral("Fields needs the name or index of one field"));
    const kv::Value& key = c.args.front();
    if (key.isString()) return rs_->value(key.toString());
    return rs_->value(key.toInt32());
  }
  if (is(n, "NativeRecordset")) kv::raise(kv::err::TypeMismatch, QStringLiteral("NativeRecordset is for C++ callers"));
  // The comma operator runs the move first and then returns Empty.
  if (is(n, "MoveFirst")) return rs_->moveFirst(), kv::Value();
  if (is(n, "MoveNext")) return rs_->moveNext(), kv::Value();
  if (is(n, "MovePrevious")) return rs_->movePrevious(), kv::Value();
  if (is(n, "MoveLast")) return rs_->moveLast(), kv::Value();
  kv::raise(kv::err::MemberNotFound, QStringLiteral("Object doesn't support this property or method: '%1'").arg(n));
}

}  // namespace kv::ado
