#pragma once
// DepoReport: the deposit book per currency and trade day as ncnt_DepoReport1 sums
// it, with one summary row per currency. The class has no window type: a host
// creates it and binds it to the control. Its run is synchronous: the procedure's
// three result sets (the rows, the deposits behind them, the counts) are read on
// the caller's thread before StartAnalyser returns.

#include "analysis/views/viewbase.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

class KV_ANALYSIS_VIEWS_EXPORT DepoReport : public ViewBase {
  Q_OBJECT
 public:
  explicit DepoReport(QObject* parent = nullptr);

  static constexpr int kOwner = 70;
  int FilterOwnerID() const override { return kOwner; }

  bool has(Family family) const override;

  void SetUtil(EventClass* util) override;
  Q_INVOKABLE void StartAnalyser() override;
  bool IsRunning() const override { return false; }
  Q_INVOKABLE void RefreshDirectory() override;
  Q_INVOKABLE void InitQuPar(const QString& nameFilter) override;
  Q_INVOKABLE void WriteQueryPar(const QString& filterName) override;
  Q_INVOKABLE void ReNewFControl() override;
  Q_INVOKABLE void PrepQuery() override;
  Q_INVOKABLE void RenewRecordset() override;
  Q_INVOKABLE void RebindTable() override;
  Q_INVOKABLE void FormatValue() override;
  Q_INVOKABLE void FormatRate() override;
  // The deposits as DetRecordset presents them, sorted by currency, with a header
  // row ("Summary" True, only "Caption" set) before each currency's deposits.
  kv::ado::RecordsetPtr GetDetRecForPrint() override;

  void FillViewRecordset() override;
  void SetupViewColumns();

 protected:
  QString procedureName() const override { return QStringLiteral("ncnt_DepoReport1"); }
  AsyncRun::Parameters procedureParameters() override;
  const StoredQuery& storedQuery() const override { return query_table_; }
  const DetailLink* detailLink() const override;
  QString runFailureText(RunFailure where, const kv::AutomationError& e) const override;

 private:
  // Runs the procedure on the shared connection and takes its result sets; true
  // when the first one has rows.
  bool runProcedure();

  StoredQuery query_table_;
};

}  // namespace kv::analysis::views
