#pragma once
// DepoPosition: the "Depo Position" window (window type 3). The deposits of
// cnt_DepoPosition folded per currency and value day: the amounts given and taken,
// the net position, the volume-weighted and the volume-and-term-weighted average
// rates of each side, the roll-over parts and the interest; one summary row per
// currency. The deals behind a row go to the detail window in its currency-pair
// layout.

#include "analysis/views/viewbase.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

class KV_ANALYSIS_VIEWS_EXPORT DepoPosition : public ViewBase {
  Q_OBJECT
 public:
  explicit DepoPosition(QObject* parent = nullptr);

  static constexpr int kOwner = 5;
  int FilterOwnerID() const override { return kOwner; }

  bool has(Family family) const override;

  void SetUtil(EventClass* util) override;
  Q_INVOKABLE void RefreshDirectory() override;
  Q_INVOKABLE void InitQuPar(const QString& nameFilter) override;
  Q_INVOKABLE void WriteQueryPar(const QString& filterName) override;
  Q_INVOKABLE void PrepQuery() override;
  Q_INVOKABLE void RenewRecordset() override;
  Q_INVOKABLE void RebindTable() override;
  Q_INVOKABLE void FormatValue() override;
  Q_INVOKABLE void FormatRate() override;
  Q_INVOKABLE void ReNewFControl() override;

  void FillViewRecordset() override;
  void SetupViewColumns();

 protected:
  QString procedureName() const override { return QStringLiteral("cnt_DepoPosition"); }
  AsyncRun::Parameters procedureParameters() override { return userAndReportDay(); }
  const StoredQuery& storedQuery() const override { return query_table_; }
  const DetailLink* detailLink() const override;

 private:
  StoredQuery query_table_;
};

}  // namespace kv::analysis::views
