#pragma once
// SingleCurrency: the "Single Currency" window (window type 2). The currency legs of
// the spot, outright and swap deals of cnt_SingleCurrency folded per currency and
// trade day into the amounts bought and sold, their net and the number of legs,
// with one summary row per currency. The deals behind a row come as the
// procedure's second result set and go to the detail window in its FX-deal layout.

#include "analysis/views/viewbase.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

class KV_ANALYSIS_VIEWS_EXPORT SingleCurrency : public ViewBase {
  Q_OBJECT
 public:
  explicit SingleCurrency(QObject* parent = nullptr);

  static constexpr int kOwner = 4;
  int FilterOwnerID() const override { return kOwner; }

  bool has(Family family) const override;

  void SetUtil(EventClass* util) override;
  Q_INVOKABLE void RefreshDirectory() override;
  Q_INVOKABLE void InitQuPar(const QString& nameFilter) override;
  Q_INVOKABLE void PrepQuery() override;
  Q_INVOKABLE void RenewRecordset() override;
  Q_INVOKABLE void RebindTable() override;
  Q_INVOKABLE void FormatValue() override;
  Q_INVOKABLE void FormatRate() override {}
  Q_INVOKABLE void ReNewFControl() override;

  void FillViewRecordset() override;
  void SetupViewColumns();

 protected:
  QString procedureName() const override { return QStringLiteral("cnt_SingleCurrency"); }
  AsyncRun::Parameters procedureParameters() override { return userAndReportDay(); }
  const StoredQuery& storedQuery() const override { return query_table_; }
  const DetailLink* detailLink() const override;

 private:
  StoredQuery query_table_;
};

}  // namespace kv::analysis::views
