#include "analysis/views/profitview.h"

#include <QSignalBlocker>

#include "analysisservices/services.h"
#include "automation/error.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

namespace kv::analysis::views {

using kv::analysisservices::MessageReporter;

ProfitView::ProfitView(QObject* parent) : ViewBase(parent) {}

bool ProfitView::has(Family family) const {
  switch (family) {
    // Every view of the family carries the detail members, whether or not its rows
    // lead to deals.
    case Family::DetRecordset:
    case Family::CurrentDet:
    case Family::RowChange:
    case Family::FlagShutDown:
    case Family::OPRecordset:
    case Family::WithRecalc:
    case Family::RecStatus:
    case Family::WithAdminRate:
    case Family::WithCommission:
    case Family::ReutersRate:
      return true;
    default:
      return ViewBase::has(family);
  }
}

kv::ado::RecordsetPtr ProfitView::DisplayRecordset() {
  if (!displayRecordset_) RenewRecordset();
  return displayRecordset_;
}

void ProfitView::ClearUtil() {
  ViewBase::ClearUtil();
  flagShutDown_ = true;
}

void ProfitView::reportNoRateSource() {
  kv::Steps()([&] {
    MessageReporter::instance().ShowError(kv::AutomationError::standardDescription(kv::err::ObjectVariableNotSet));
  });
}

void ProfitView::ShowReutersRate() { reportNoRateSource(); }

void ProfitView::HideReutersRate() { reportNoRateSource(); }

void ProfitView::bindDisplayRows() {
  mainRecordset_ = DisplayRecordset()->clone();
  if (mainTable_) mainTable_->setItemCount(static_cast<int>(mainRecordset_->recordCount()));
}

void ProfitView::showSwitch(const QString& key, bool on) {
  // The tool shows the stored state without acting as a click: the view already
  // holds the value, and a click would refresh while the query is being read.
  if (!mainMenu_) return;
  const QSignalBlocker quiet(mainMenu_);
  setToolState(key, on ? 1 : 0);
}

QueryValue ProfitView::recalcFlag() {
  return QueryValue::flag(
      QStringLiteral("With Recalc"), [this] { return withRecalc_; },
      [this](bool on) {
        withRecalc_ = on;
        showSwitch(QStringLiteral("ID_WithRecalculate"), on);
      });
}

QueryValue ProfitView::commissionFlag() {
  return QueryValue::flag(
      QStringLiteral("With Commission"), [this] { return withCommission_; },
      [this](bool on) {
        withCommission_ = on;
        showSwitch(QStringLiteral("ID_WithCommission"), on);
      });
}

}  // namespace kv::analysis::views
