#pragma once
// BrokersPosition: the "Brokers Position" window (window type 13). The commissions
// of cnt_BrokerPosition per broker, trading day and currency, with one "USD
// Summary" row per broker and day, grouped by broker and day; the grand total in US
// dollars stands on the toolbar as "Commission in USD". The view offers no detail
// window; DetRecordset keeps the rows of the last run.

#include "analysis/views/profitview.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

class KV_ANALYSIS_VIEWS_EXPORT BrokersPosition : public ProfitView {
  Q_OBJECT
 public:
  explicit BrokersPosition(QObject* parent = nullptr);

  static constexpr int kOwner = 15;
  int FilterOwnerID() const override { return kOwner; }

  // The sum of the USD values of the last run's commission rows.
  kv::Currency CommissionTotalUSD() const { return commissionTotalUSD_; }

  void SetUtil(EventClass* util) override;
  Q_INVOKABLE void RefreshDirectory() override;
  Q_INVOKABLE void InitQuPar(const QString& nameFilter) override;
  Q_INVOKABLE void ReNewFControl() override;
  Q_INVOKABLE void PrepQuery() override;
  Q_INVOKABLE void RenewRecordset() override;
  Q_INVOKABLE void RebindTable() override;
  Q_INVOKABLE void FormatValue() override;
  Q_INVOKABLE void FormatRate() override;

  bool has(Family family) const override;
  // The view has no rate source and no detail window: these do nothing.
  Q_INVOKABLE void ShowReutersRate() override {}
  Q_INVOKABLE void HideReutersRate() override {}
  Q_INVOKABLE void RowChange() override {}
  Q_INVOKABLE void Table_DblClick() override {}

  void FillViewRecordset() override;
  void SetupViewColumns();

 protected:
  QString procedureName() const override { return QStringLiteral("cnt_BrokerPosition"); }
  AsyncRun::Parameters procedureParameters() override;
  const StoredQuery& storedQuery() const override { return query_table_; }
  // DetRecordset holds a copy of the rows of the last run that had any.
  const DetailLink* detailLink() const override;
  void clearResult() override;
  void showResultTotals() override;
  QString runFailureText(RunFailure where, const kv::AutomationError& e) const override;

 private:
  StoredQuery query_table_;
  kv::Currency commissionTotalUSD_{};
};

}  // namespace kv::analysis::views
