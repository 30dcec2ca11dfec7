#pragma once
// ForwardPosition: the "Position History" window (window type 1). The spot,
// outright and swap deals of cnt_ForwardPosition folded per currency pair and trade
// day: the amounts dealt in the pair's two currencies, the day's rate and its change
// from the pair's previous trade day, the number of deals; one summary row per
// pair. The deals behind a row go to the detail window in its currency-pair layout.

#include "analysis/views/viewbase.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

class KV_ANALYSIS_VIEWS_EXPORT ForwardPosition : public ViewBase {
  Q_OBJECT
 public:
  explicit ForwardPosition(QObject* parent = nullptr);

  static constexpr int kOwner = 3;
  int FilterOwnerID() const override { return kOwner; }

  bool has(Family family) const override;

  void SetUtil(EventClass* util) override;
  Q_INVOKABLE void RefreshDirectory() override;
  Q_INVOKABLE void InitQuPar(const QString& nameFilter) override;
  Q_INVOKABLE void PrepQuery() override;
  Q_INVOKABLE void RenewRecordset() override;
  Q_INVOKABLE void RebindTable() override;
  Q_INVOKABLE void FormatValue() override;
  Q_INVOKABLE void FormatRate() override;
  Q_INVOKABLE void ReNewFControl() override;

  // Builds the grid rows from the result of the last run (public for tests).
  void FillViewRecordset() override;
  void SetupViewColumns();

 protected:
  QString procedureName() const override { return QStringLiteral("cnt_ForwardPosition"); }
  AsyncRun::Parameters procedureParameters() override { return userAndReportDay(); }
  const StoredQuery& storedQuery() const override { return query_table_; }
  const DetailLink* detailLink() const override;

 private:
  StoredQuery query_table_;
};

}  // namespace kv::analysis::views
