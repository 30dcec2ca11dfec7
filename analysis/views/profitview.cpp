#include "analysis/views/profitview.h"

#include "analysisservices/services.h"
#include "automation/error.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

namespace kv::analysis::views {

using kv::analysisservices::MessageReporter;

ProfitView::ProfitView(QObject* parent) : ViewBase(parent) {}

bool ProfitView::has(Family family) const {
  switch (family) {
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

QueryValue ProfitView::recalcFlag() {
  return QueryValue::flag(
      QStringLiteral("With Recalc"), [this] { return withRecalc_; },
      [this](bool on) {
        withRecalc_ = on;
        setToolState(QStringLiteral("ID_WithRecalculate"), on ? 1 : 0);
      });
}

QueryValue ProfitView::commissionFlag() {
  return QueryValue::flag(
      QStringLiteral("With Commission"), [this] { return withCommission_; },
      [this](bool on) {
        withCommission_ = on;
        setToolState(QStringLiteral("ID_WithCommission"), on ? 1 : 0);
      });
}

}  // namespace kv::analysis::views
