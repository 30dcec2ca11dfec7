#pragma once
// OpenPosition: the "Currency Pairs" window (window type 0). The deals that
// cnt_OpenPosition returns, grouped by currency pair: one grid row per deal with
// its amounts in buy or sell columns by the sign of the first amount, and after the
// deals of each pair a summary row with the pair's totals, its net amounts, the
// rate of its net position and the weighted average sell and buy rates.

#include "analysis/views/viewbase.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

class KV_ANALYSIS_VIEWS_EXPORT OpenPosition : public ViewBase {
  Q_OBJECT
 public:
  explicit OpenPosition(QObject* parent = nullptr);

  static constexpr int kOwner = 2;
  int FilterOwnerID() const override { return kOwner; }

  bool has(Family family) const override;
  bool WithRecalc() const override { return withRecalc_; }
  void setWithRecalc(bool on) override { withRecalc_ = on; }

  void SetUtil(EventClass* util) override;
  void RefreshDirectory() override;
  void InitQuPar(const QString& nameFilter) override;
  void PrepQuery() override;
  void RenewRecordset() override;
  void RebindTable() override;
  void FormatValue() override;
  void FormatRate() override;
  void ReNewFControl() override;
  kv::Value FitchData(int colIndex, const kv::Value& rowBookmark) override;
  void UnboundChangeData(RowValues& values) override;

  // Builds the grid rows from the result of the last run (public for tests).
  void FillViewRecordset() override;
  void SetupViewColumns();

 protected:
  QString procedureName() const override { return QStringLiteral("cnt_OpenPosition"); }
  AsyncRun::Parameters procedureParameters() override { return userAndReportDay(); }
  const StoredQuery& storedQuery() const override { return query_table_; }

 private:
  bool withRecalc_ = false;
  StoredQuery query_table_;
};

}  // namespace kv::analysis::views
