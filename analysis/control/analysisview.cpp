/*
 * Implements the by-name side of the analysis view, so scripts and hosts can reach the typed C++
 * members declared in the header. Query-panel slot indexes are checked against 0 to 17 and raise
 * error 9 outside that range, unless the class opts into lenient indexes. familyOf maps member
 * names to optional families, and memberKind and invoke hide any member whose family has() reports
 * absent. The remaining functions convert records, recordsets, row arrays, grids and toolbars to
 * and from the values that travel by name.
 */
#include "analysis/control/analysisview.h"

#include "ado/recordsetobject.h"
#include "analysis/control/viewrecords.h"
#include "automation/error.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

namespace kv::analysis {

// Returns the index unchanged as a size_t, or raises SubscriptOutOfRange for anything outside 0 to
// kFilterSlots - 1. For example, 17 gives 17, while 18 or -1 raises.
std::size_t AnalysisView::slotIndex(int index) {
  if (index < 0 || index >= kFilterSlots)
    kv::raise(kv::err::SubscriptOutOfRange, QStringLiteral("Subscript out of range: there is no query-panel slot %1").arg(index));
  return static_cast<std::size_t>(index);
}

namespace {

bool inSlotRange(int index) { return index >= 0 && index < kFilterSlots; }

}  // namespace

kv::Value AnalysisView::QPControl(short Index) {
  // In lenient mode an index such as 20 reads as an empty FilterControl record. Otherwise the int
  // overload checks the index through slotIndex.
  if (!inSlotRange(Index) && lenientSlotIndexes()) return recordValue(FilterControl{});
  return recordValue(QPControl(int(Index)));
}

void AnalysisView::setQPControl(short Index, const kv::Value& Slot) {
  if (!inSlotRange(Index) && lenientSlotIndexes()) return;
  // The returned index is discarded; the call only raises for a bad index when not lenient.
  slotIndex(Index);  // the index is checked before the record is read
  setQPControl(int(Index), filterControlFrom(Slot));
}

std::optional<Family> AnalysisView::familyOf(const QString& memberName) {
  static const std::pair<const char*, Family> kMembers[] = {
      {"Attributes", Family::Attributes},         {"StAttributes", Family::Attributes},
      {"AttributesID", Family::Attributes},       {"DetRecordset", Family::DetRecordset},
      {"CurrentDet", Family::CurrentDet},         {"RowChange", Family::RowChange},
      {"OPRecordset", Family::OPRecordset},       {"WithRecalc", Family::WithRecalc},
      {"RecStatus", Family::RecStatus},           {"Pair2", Family::Pair2},
      {"StPair2", Family::Pair2},                 {"WithCommission", Family::WithCommission},
      {"WithAdminRate", Family::WithAdminRate},   {"ShowReutersRate", Family::ReutersRate},
      {"HideReutersRate", Family::ReutersRate},   {"FlagShutDown", Family::FlagShutDown},
      {"PLSQLWhere", Family::FlagShutDown},       {"DisplayRecordset", Family::FlagShutDown},
      {"ComComUSD", Family::ComUSD},              {"CurComUSD", Family::ComUSD},
      {"WithTaxe", Family::WithTaxe},             {"WithNetting", Family::WithNetting},
      {"WithRollower", Family::WithRollower},     {"SetNewPair", Family::SetNewPair},
      {"DetTitle", Family::SetNewPair},           {"ClientFilter", Family::SetNewPair},
      {"GetDetRecForPrint", Family::DetRecForPrint}, {"GetDetRecForPrintObject", Family::DetRecForPrint},
  };
  // The match ignores case, so "attributes" gives Family::Attributes. A name outside the table
  // gives nullopt, and that member is never hidden.
  for (const auto& [name, family] : kMembers)
    if (memberName.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) return family;
  return std::nullopt;
}

kv::com::MemberKind AnalysisView::memberKind(const QString& name) {
  const std::optional<Family> family = familyOf(name);
  // A member of a family the class lacks reports None, just like an unknown name. Names with no
  // family, or with a family the class has, fall through to the declared member lookup.
  if (family && !has(*family)) return kv::com::MemberKind::None;
  return kv::com::declaredMemberKind(this, name);
}

kv::Value AnalysisView::invoke(kv::com::Invocation& call) {
  const std::optional<Family> family = familyOf(call.name);
  // Applies the same family check as memberKind, so a name that memberKind hides is refused here
  // before dispatch.
  if (family && !has(*family)) kv::com::memberNotFound(this, call.name);
  return kv::com::invokeDeclared(this, call);
}

kv::Value AnalysisView::lateDisplayRecordset() { return kv::ado::RecordsetObject::wrap(DisplayRecordset()); }

kv::Value AnalysisView::GetAllControl() const {
  const FilterControls all = AllControls();
  // The bounds 0 to 17 match the slot indexes, so element i is slot i.
  kv::Array a(0, kFilterSlots - 1);
  for (int i = 0; i < kFilterSlots; ++i) a.at(i) = recordValue(all[static_cast<std::size_t>(i)]);
  return kv::Value(std::move(a));
}

void AnalysisView::UnboundChangeData(kv::Value& Values) {
  // The row as a 1-based array (the grid's row-values object); the view's changes go
  // back into it.
  kv::Array a = Values.toArray();
  if (a.dims() != 1) kv::raise(kv::err::TypeMismatch, QStringLiteral("Type mismatch: the row values are a list"));
  // The count comes from the array's own bounds: lbound 0 and ubound 4 give 5 values, and
  // row.value(1) takes a(0).
  RowValues row(a.ubound(1) - a.lbound(1) + 1);
  for (int i = 1; i <= row.count(); ++i) row.value(i) = a.at(a.lbound(1) + i - 1);
  UnboundChangeData(row);
  // Writes back to the same positions, so the caller's lower bound is kept, and then replaces
  // Values, which the caller passed by reference.
  for (int i = 1; i <= row.count(); ++i) a.at(a.lbound(1) + i - 1) = row.value(i);
  Values = kv::Value(std::move(a));
}

kv::Value AnalysisView::GetDetRecForPrintObject() { return kv::ado::RecordsetObject::wrap(GetDetRecForPrint()); }

kv::Value AnalysisView::lateMainRecordset() const { return kv::ado::RecordsetObject::wrap(MainRecordset()); }
void AnalysisView::lateSetMainRecordset(const kv::Value& v) { setMainRecordset(kv::ado::RecordsetObject::unwrap(v)); }
kv::Value AnalysisView::lateOPRecordset() const { return kv::ado::RecordsetObject::wrap(OPRecordset()); }
kv::Value AnalysisView::lateDetRecordset() const { return kv::ado::RecordsetObject::wrap(DetRecordset()); }

QObject* AnalysisView::lateMainTable() const { return Main_Table(); }
void AnalysisView::lateSetMainTable(QObject* grid) {
  auto* g = qobject_cast<kv::widgets::ReportGrid*>(grid);
  // A null object is accepted and clears the grid. A non-null object that is not a ReportGrid
  // raises TypeMismatch.
  if (grid && !g) kv::raise(kv::err::TypeMismatch, QStringLiteral("Type mismatch: Main_Table takes the control's grid"));
  setMain_Table(g);
}
QObject* AnalysisView::lateMainMenu() const { return Main_Menu(); }
void AnalysisView::lateSetMainMenu(QObject* toolbar) {
  auto* t = qobject_cast<kv::widgets::Toolbar*>(toolbar);
  // Follows the same rule as Main_Table: null clears the toolbar, and any other non-toolbar object
  // raises.
  if (toolbar && !t) kv::raise(kv::err::TypeMismatch, QStringLiteral("Type mismatch: Main_Menu takes the control's toolbar"));
  setMain_Menu(t);
}

kv::Value AnalysisView::lateViewSetting() const { return recordValue(ViewSetting()); }
void AnalysisView::lateSetViewSetting(const kv::Value& v) { setViewSetting(allSettingsFrom(v)); }
kv::Value AnalysisView::lateQPSettings() const { return recordValue(query_); }
// Writes query_ directly, since QPSettings has no virtual setter for a class to override.
void AnalysisView::lateSetQPSettings(const kv::Value& v) { query_ = querySettingsFrom(v); }

}  // namespace kv::analysis
