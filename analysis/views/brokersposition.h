#pragma once
// BrokersPosition: the "Brokers Position" window (window type 13). The commissions
// of cnt_BrokerPosition per broker, trading day and currency, with one "USD
// Summary" row per broker and day, grouped by broker and day; the grand total in US
// dollars stands on the toolbar as "Commission in USD". The view offers no detail
// window.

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

  void FillViewRecordset() override;
  void SetupViewColumns();

 protected:
  QString procedureName() const override { return QStringLiteral("cnt_BrokerPosition"); }
  AsyncRun::Parameters procedureParameters() override;
  const StoredQuery& storedQuery() const override { return query_table_; }
  void clearResult() override;
  void showResultTotals() override;

 private:
  StoredQuery query_table_;
  kv::Currency commissionTotalUSD_{};
};

}  // namespace kv::analysis::views
