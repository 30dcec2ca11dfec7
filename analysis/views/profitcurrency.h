#pragma once
// ProfitCurrency: the "Profit/Loss Currency" window (window type 14). The currency
// legs of the chosen deals from cnt_ProfitCurrency (owner 20), per currency and value
// day: bought and sold amounts, their net, the number of deals and the two USD
// amounts of the server, with one summary row per currency; the server's two totals
// show on the toolbar. A row leads to its deals in the detail window.

#include "analysis/views/viewbase.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

class KV_ANALYSIS_VIEWS_EXPORT ProfitCurrency : public ViewBase {
  Q_OBJECT
 public:
  explicit ProfitCurrency(QObject* parent = nullptr);

  static constexpr int kOwner = 20;
  int FilterOwnerID() const override { return kOwner; }

  bool has(Family family) const override;

  void SetUtil(EventClass* util) override;
  Q_INVOKABLE void RefreshDirectory() override;
  Q_INVOKABLE void InitQuPar(const QString& nameFilter) override;
  Q_INVOKABLE void ReNewFControl() override;
  Q_INVOKABLE void PrepQuery() override;
  Q_INVOKABLE void RenewRecordset() override;
  Q_INVOKABLE void RebindTable() override;
  Q_INVOKABLE void FormatValue() override;

  // The second result set of the last run (the two totals), or null.
  kv::ado::RecordsetPtr TotalsRecordset() const { return totalsRecordset_; }

  // A row per currency and day, and a summary row per currency (public for tests).
  void FillViewRecordset() override;
  void SetupViewColumns();

 protected:
  QString procedureName() const override { return QStringLiteral("cnt_ProfitCurrency"); }
  AsyncRun::Parameters procedureParameters() override;
  const StoredQuery& storedQuery() const override { return query_table_; }
  const DetailLink* detailLink() const override;
  void keepResultSets(const kv::ado::RecordsetPtr& result) override;
  void showResultTotals() override;

 private:
  kv::ado::RecordsetPtr totalsRecordset_;
  StoredQuery query_table_;
};

}  // namespace kv::analysis::views
