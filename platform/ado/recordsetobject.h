#pragma once
// A recordset as late-bound callers (scripts, other libraries) see it: State, BOF,
// EOF, RecordCount, AbsolutePosition and Bookmark (read and write), Filter and Sort
// (read and write), Fields(name or ordinal) (the value of the current row; also the
// default member), FieldCount, FieldName(ordinal) and MoveFirst/MoveNext/
// MovePrevious/MoveLast. C++ callers take the recordset itself (recordset(), or
// NativeRecordset as a QVariant holding a kv::ado::RecordsetPtr).

#include <QObject>

#include "ado/recordset.h"
#include "automation/value.h"
#include "components/dispatch.h"
#include "kv_ado_object_export.h"

namespace kv::ado {

class KV_ADO_OBJECT_EXPORT RecordsetObject : public QObject, public kv::com::Dispatch {
  Q_OBJECT
 public:
  explicit RecordsetObject(RecordsetPtr rs, QObject* parent = nullptr);
  const RecordsetPtr& recordset() const { return rs_; }

  // An owning value holding a new wrapper of the recordset; Nothing for null.
  static kv::Value wrap(RecordsetPtr rs);
  // The recordset a value holds: a wrapper object, or Nothing/Empty/Null for none
  // (null). Anything else is error 13.
  static RecordsetPtr unwrap(const kv::Value& v);

  kv::com::MemberKind memberKind(const QString& name) override;
  kv::Value invoke(kv::com::Invocation& call) override;

 private:
  RecordsetPtr rs_;
};

}  // namespace kv::ado
