#pragma once
// CashFlow: the "Cash Flow" window (window type 4). Payments and receipts per
// currency and value date as cnt_CashFlow adds them up: the day's total, pay and
// receive, the cumulated position and the amounts of each deal type (the column
// groups of the chosen deal types only), with one summary row per currency. The
// procedure runs through the maker's executor KorvaneExecute: StartAnalyser
// returns once the command has started and the rows arrive with its ExComplete.
// The deals behind the rows come as the second result set for the detail window.
//
// DealersReport (dealersreport.h) is the same report run synchronously.

#include <memory>

#include "analysis/views/viewbase.h"
#include "kv_analysis_views_export.h"

namespace kv::korvaneexecute {
class ExecuteCommand;
}

namespace kv::analysis::views {

class KV_ANALYSIS_VIEWS_EXPORT CashFlow : public ViewBase {
  Q_OBJECT
  Q_PROPERTY(bool WithRollower READ WithRollower WRITE setWithRollower)
  Q_PROPERTY(bool WithNetting READ WithNetting WRITE setWithNetting)
 public:
  explicit CashFlow(QObject* parent = nullptr);
  ~CashFlow() override;

  static constexpr int kOwner = 6;
  int FilterOwnerID() const override { return kOwner; }

  bool has(Family family) const override;
  bool WithRollower() const override { return withRollower_; }
  void setWithRollower(bool on) override { withRollower_ = on; }
  bool WithNetting() const override { return withNetting_; }
  void setWithNetting(bool on) override { withNetting_ = on; }

  void SetUtil(EventClass* util) override;
  Q_INVOKABLE void RefreshDirectory() override;
  Q_INVOKABLE void InitQuPar(const QString& nameFilter) override;
  Q_INVOKABLE void PrepQuery() override;
  Q_INVOKABLE void RenewRecordset() override;
  Q_INVOKABLE void RebindTable() override;
  Q_INVOKABLE void FormatValue() override;
  Q_INVOKABLE void FormatRate() override {}
  Q_INVOKABLE void ReNewFControl() override;
  Q_INVOKABLE kv::Value FitchData(int colIndex, const kv::Value& rowBookmark) override;

  Q_INVOKABLE void CancelRun() override;
  bool IsRunning() const override;

  // Builds the grid rows from the result of the last run (public for tests).
  void FillViewRecordset() override;
  void SetupViewColumns();

  // The executor's command of the current (or last failed) run, if any.
  kv::korvaneexecute::ExecuteCommand* ExObj() const { return exObj_.get(); }

 protected:
  QString procedureName() const override { return QStringLiteral("cnt_CashFlow"); }
  AsyncRun::Parameters procedureParameters() override;
  const StoredQuery& storedQuery() const override { return *query_table_; }
  const DetailLink* detailLink() const override;
  QStringList dealTypeItems() const override;
  bool ExecuteViewProcedure() override;

  // The set-up and filter steps DealersReport shares: the binding (with the
  // roll-over and netting tools when asked), and the filters under an owner code,
  // storing the dealer list when asked (DealersReport hands the dealers over as a
  // condition only).
  void setUpView(EventClass* util, bool switches);
  void prepareFilters(int owner, bool storeDealers);
  // The stored-query values of the report; the roll-over and netting switches of
  // the view when asked.
  static std::vector<QueryValue> cashFlowQueryValues(CashFlow* view, bool withFlags);

  std::unique_ptr<StoredQuery> query_table_;

 private:
  // Cancels the pending command, drops it from the executor and stops listening.
  void dropCommand();
  void ExObj_ExComplete(const kv::Value& getParameters, const QList<kv::ado::RecordsetPtr>& recordsets);

  bool withRollower_ = false;
  bool withNetting_ = false;
  std::shared_ptr<kv::korvaneexecute::ExecuteCommand> exObj_;
};

}  // namespace kv::analysis::views
