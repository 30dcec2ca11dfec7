#pragma once
// What the profit-and-loss report views share beyond the view base: the rows they
// build (DisplayRecordset, which the grid sees through a clone as MainRecordset), the
// members of the profit-and-loss family (FlagShutDown, the recalculation, commission
// and administrative-rate switches, the rate-source commands), the profit band of
// the toolbar with its totals, and a stored query with the two switches.
//
// None of these views creates a rate source: their rate-source commands report that
// there is none.

#include "analysis/views/viewbase.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

class KV_ANALYSIS_VIEWS_EXPORT ProfitView : public ViewBase {
  Q_OBJECT
 public:
  explicit ProfitView(QObject* parent = nullptr);

  bool has(Family family) const override;
  bool FlagShutDown() const override { return flagShutDown_; }
  bool WithRecalc() const override { return withRecalc_; }
  void setWithRecalc(bool on) override { withRecalc_ = on; }
  bool WithCommission() const override { return withCommission_; }
  void setWithCommission(bool on) override { withCommission_ = on; }
  bool WithAdminRate() const override { return withAdminRate_; }
  void setWithAdminRate(bool on) override { withAdminRate_ = on; }
  QString RecStatus() const override { return recStatus_; }
  // Kept for the views that have the member (has(Family::WithTaxe)).
  bool WithTaxe() const override { return withTaxe_; }
  void setWithTaxe(bool on) override { withTaxe_ = on; }

  // The rows the fill builds; created empty on first use.
  kv::ado::RecordsetPtr DisplayRecordset() override;

  Q_INVOKABLE void ClearUtil() override;
  // The view holds no rate source: showing or hiding it reports that.
  Q_INVOKABLE void ShowReutersRate() override;
  Q_INVOKABLE void HideReutersRate() override;
  // Cells are the rows' fields as they are.
  void UnboundChangeData(RowValues& values) override { Q_UNUSED(values) }

 protected:
  // A run starts with no rows: DisplayRecordset is rebuilt empty (the grid keeps
  // showing the previous rows through its clone until the run is shown).
  void clearResult() override { RenewRecordset(); }
  // MainRecordset becomes a clone of DisplayRecordset (the rows are shared) and the
  // grid's item count follows it.
  void bindDisplayRows();
  // The stored-query values of the two switches, which also set their tools' state.
  QueryValue recalcFlag();
  QueryValue commissionFlag();
  // Sets the check state of a switch's tool as the stored query holds it.
  void showSwitch(const QString& key, bool on);
  // Reports the missing rate source as a message box would.
  void reportNoRateSource();

  kv::ado::RecordsetPtr displayRecordset_;
  bool flagShutDown_ = false;
  bool withRecalc_ = false;
  bool withCommission_ = false;
  bool withAdminRate_ = false;
  bool withTaxe_ = false;
  QString recStatus_;
};

}  // namespace kv::analysis::views
