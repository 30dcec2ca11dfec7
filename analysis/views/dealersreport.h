#pragma once
// DealersReport: the cash-flow report ("Dealers Report") run synchronously on the
// shared connection of the user context, with its own stored filters (owner code
// 72) and a print copy of its deals. No window type creates it; a host creates it
// and binds it to an analysis control as the control binds its own views.

#include "analysis/views/cashflow.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

class KV_ANALYSIS_VIEWS_EXPORT DealersReport : public CashFlow {
  Q_OBJECT
  // Kept for the host; nothing in the view reads them.
  Q_PROPERTY(kv::Value Table_Splitter READ Table_Splitter WRITE setTable_Splitter)
  Q_PROPERTY(QObject* Dop_Table READ Dop_Table WRITE setDop_Table)
 public:
  explicit DealersReport(QObject* parent = nullptr);

  static constexpr int kOwner = 72;
  int FilterOwnerID() const override { return kOwner; }

  bool has(Family family) const override;
  // No roll-over or netting switch: the run never depends on them.
  bool WithRollower() const override { return false; }
  void setWithRollower(bool) override {}
  bool WithNetting() const override { return false; }
  void setWithNetting(bool) override {}

  void SetUtil(EventClass* util) override;
  Q_INVOKABLE void PrepQuery() override;
  // Runs the report and shows its rows before it returns.
  Q_INVOKABLE void StartAnalyser() override;
  Q_INVOKABLE void CancelRun() override {}
  bool IsRunning() const override { return false; }

  // A new copy of the deals DetRecordset shows through its filter, each with
  // "Summary" False; a copy without rows (the field "Summary" only) when there are
  // no deals.
  Q_INVOKABLE kv::ado::RecordsetPtr GetDetRecForPrint() override;

  void FillViewRecordset() override;

  kv::Value Table_Splitter() const { return tableSplitter_; }
  void setTable_Splitter(const kv::Value& v) { tableSplitter_ = v; }
  QObject* Dop_Table() const { return dopTable_.data(); }
  void setDop_Table(QObject* o) { dopTable_ = o; }

 protected:
  bool ExecuteViewProcedure() override;

 private:
  kv::ado::RecordsetPtr CopyDetailForPrint();

  kv::Value tableSplitter_;
  QPointer<QObject> dopTable_;
};

}  // namespace kv::analysis::views
