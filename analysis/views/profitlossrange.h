#pragma once
// Profit_LossRange: the "Profit/Loss Range" window (window type 11). Dealer results
// over a range of deal dates from cnt_ProfitLossRange (owner 13): one row per dealer
// with the volume and count of client deals and of all deals and the profit and
// loss, then a totals row; the total profit and loss shows on the toolbar.

#include "analysis/views/profitview.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

class KV_ANALYSIS_VIEWS_EXPORT Profit_LossRange : public ProfitView {
  Q_OBJECT
 public:
  explicit Profit_LossRange(QObject* parent = nullptr);

  static constexpr int kOwner = 13;
  int FilterOwnerID() const override { return kOwner; }

  void SetUtil(EventClass* util) override;
  Q_INVOKABLE void RefreshDirectory() override;
  Q_INVOKABLE void InitQuPar(const QString& nameFilter) override;
  Q_INVOKABLE void ReNewFControl() override;
  Q_INVOKABLE void PrepQuery() override;
  Q_INVOKABLE void RenewRecordset() override;
  Q_INVOKABLE void RebindTable() override;
  Q_INVOKABLE void FormatValue() override;

  // The sum of the dealers' profit and loss of the last run.
  kv::Currency ProfitLossTotal() const { return profitLossTotal_; }

  // A row per result row, then the totals row (public for tests).
  void FillViewRecordset() override;
  void SetupViewColumns();

 protected:
  QString procedureName() const override { return QStringLiteral("cnt_ProfitLossRange"); }
  AsyncRun::Parameters procedureParameters() override;
  const StoredQuery& storedQuery() const override { return query_table_; }
  void showResultTotals() override;

 private:
  kv::Currency profitLossTotal_{};
  StoredQuery query_table_;
};

}  // namespace kv::analysis::views
