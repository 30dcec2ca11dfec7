/*
 * Converts the view protocol's records to and from late-bound values. recordValue wraps a copy of
 * a record in a record object that the returned value owns. The *From functions take the copy
 * straight out of such an object, or otherwise read each member by name from any other object
 * through the dispatch layer. A value that is not an object, or a widget member of the wrong
 * class, raises a type mismatch.
 */
#include "analysis/control/viewrecords.h"

#include "automation/error.h"
#include "components/dispatch.h"

namespace kv::analysis {

namespace {

// The value holds the object through a shared pointer, so the record lives as long as the value
// and its copies.
kv::Value owning(QObject* o) { return kv::Value(kv::ObjectRef(std::shared_ptr<QObject>(o))); }

QObject* recordObject(const kv::Value& v, const char* what) {
  QObject* o = v.isObject() ? v.toObject() : nullptr;
  if (!o) kv::raise(kv::err::TypeMismatch, QStringLiteral("Type mismatch: a %1 record is needed").arg(QLatin1String(what)));
  return o;
}

template <class T>
T widgetOf(QObject* o, const char* member) {
  // A null object is accepted and clears the member; only a non-null object of another class is
  // refused.
  if (!o) return nullptr;
  T w = qobject_cast<T>(o);
  if (!w)
    kv::raise(kv::err::TypeMismatch,
              QStringLiteral("Type mismatch: %1 of a query-panel slot cannot be a %2")
                  .arg(QLatin1String(member), QString::fromLatin1(o->metaObject()->className())));
  return w;
}

QObject* objectMember(QObject* o, const char* name) {
  const kv::Value v = kv::com::getProperty(o, QString::fromLatin1(name));
  return v.isObject() ? v.toObject() : nullptr;
}

}  // namespace

FilterControlRecord::FilterControlRecord(const FilterControl& r, QObject* parent) : QObject(parent), record(r) {}

void FilterControlRecord::setLbCaption(QObject* o) { record.lbCaption = widgetOf<QLabel*>(o, "lbCaption"); }
void FilterControlRecord::setCommon(QObject* o) { record.Common = widgetOf<QWidget*>(o, "Common"); }

kv::Value recordValue(const FilterControl& r) { return owning(new FilterControlRecord(r)); }
kv::Value recordValue(const AllSettings& r) { return owning(new AllSettingsRecord(r)); }
kv::Value recordValue(const QuerySettings& r) { return owning(new QuerySettingsRecord(r)); }

FilterControl filterControlFrom(const kv::Value& v) {
  QObject* o = recordObject(v, "FilterControl");
  // A record made by recordValue is returned as it stands, with no by-name reads.
  if (auto* r = qobject_cast<FilterControlRecord*>(o)) return r->record;
  FilterControl out;
  out.lbCaption = widgetOf<QLabel*>(objectMember(o, "lbCaption"), "lbCaption");
  out.Common = widgetOf<QWidget*>(objectMember(o, "Common"), "Common");
  out.Enabled = kv::com::getProperty(o, QStringLiteral("Enabled")).toBool();
  return out;
}

AllSettings allSettingsFrom(const kv::Value& v) {
  QObject* o = recordObject(v, "AllSettings");
  if (auto* r = qobject_cast<AllSettingsRecord*>(o)) return r->record;
  AllSettingsRecord r;
  // Writing through a scratch AllSettingsRecord's setters applies the same int-to-enum casts that
  // a caller setting members one by one would get.
  for (const char* name : {"DisplaySetting", "QPVisible", "AutoExpand", "QPAlign", "QPPositionX", "QPPositionY"})
    kv::com::setProperty(&r, QString::fromLatin1(name), kv::com::getProperty(o, QString::fromLatin1(name)));
  return r.record;
}

QuerySettings querySettingsFrom(const kv::Value& v) {
  QObject* o = recordObject(v, "QuerySettings");
  if (auto* r = qobject_cast<QuerySettingsRecord*>(o)) return r->record;
  QuerySettingsRecord r;
  const QMetaObject* mo = r.metaObject();
  // Starting at propertyOffset skips QObject's own properties, so only those QuerySettingsRecord
  // declares are copied.
  for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i) {
    const QString name = QString::fromLatin1(mo->property(i).name());
    kv::com::setProperty(&r, name, kv::com::getProperty(o, name));
  }
  return r.record;
}

}  // namespace kv::analysis
