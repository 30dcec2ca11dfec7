#pragma once
// Netting: the "Counterparty Position" window (window type 8). Per counterparty the
// summed volumes and the number of deals in each currency (cnt_Netting) or, in the
// per-pair mode of the tool "ID_CurrencyPair", in each currency pair
// (cnt_NettingPair). The counterparties are the grid's groups; a row's deals go to
// the detail window in the layout of the mode.

#include "analysis/views/viewbase.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

class KV_ANALYSIS_VIEWS_EXPORT Netting : public ViewBase {
  Q_OBJECT
  Q_PROPERTY(QString ClientFilter READ ClientFilter)
 public:
  explicit Netting(QObject* parent = nullptr);

  static constexpr int kOwner = 10;
  int FilterOwnerID() const override { return kOwner; }

  bool has(Family family) const override;
  DetailView CurrentDet() const override { return currentDet_; }
  // The netting condition of the last preparation: empty, "NETTING = 2" or
  // "NETTING <> 2".
  QString ClientFilter() const { return clientFilter_; }
  // Kept for the tool "ID_WithRecalculate"; the report does not read it.
  bool WithRecalc() const override { return withRecalc_; }
  void setWithRecalc(bool on) override { withRecalc_ = on; }

  void SetUtil(EventClass* util) override;
  void SetNewPair(DetailView newView) override;
  Q_INVOKABLE void RefreshDirectory() override;
  Q_INVOKABLE void InitQuPar(const QString& nameFilter) override;
  Q_INVOKABLE void ReNewFControl() override;
  Q_INVOKABLE void PrepQuery() override;
  Q_INVOKABLE void RenewRecordset() override;
  Q_INVOKABLE void RebindTable() override;
  Q_INVOKABLE void FormatValue() override;
  // The view shows no rates.
  Q_INVOKABLE void FormatRate() override {}
  // Cells are the rows' fields as they are.
  void UnboundChangeData(RowValues& values) override { Q_UNUSED(values) }

  void FillViewRecordset() override;
  void SetupViewColumns();

 protected:
  QString procedureName() const override;
  AsyncRun::Parameters procedureParameters() override;
  const StoredQuery& storedQuery() const override { return query_table_; }
  const DetailLink* detailLink() const override;
  QString runFailureText(RunFailure where, const kv::AutomationError& e) const override;

 private:
  // The result field of a row's group: "PairCcy" per pair, else "Ccy".
  QString groupField() const;

  StoredQuery query_table_;
  DetailView currentDet_ = dvSingleCurrency;
  QString clientFilter_;
  bool withRecalc_ = false;
};

}  // namespace kv::analysis::views
