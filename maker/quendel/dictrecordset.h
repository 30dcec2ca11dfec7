#pragma once
// A recordset of a dictionary as late-bound callers see it: State, BOF, EOF,
// RecordCount, Filter (read and write), Sort, Fields(name) (the value of the current
// row; also the default member), MoveFirst/MoveNext/MovePrevious/MoveLast. C++
// callers take the recordset itself (recordset(), or NativeRecordset as a QVariant
// holding a kv::ado::RecordsetPtr).

#include <QObject>
#include <QVariant>

#include "ado/recordset.h"
#include "components/dispatch.h"

namespace kv::quendel {

class DictRecordset : public QObject, public kv::com::Dispatch {
  Q_OBJECT
 public:
  explicit DictRecordset(kv::ado::RecordsetPtr rs, QObject* parent = nullptr);
  const kv::ado::RecordsetPtr& recordset() const { return rs_; }

  kv::com::MemberKind memberKind(const QString& name) override;
  kv::Value invoke(kv::com::Invocation& call) override;

 private:
  kv::ado::RecordsetPtr rs_;
};

}  // namespace kv::quendel
