#pragma once
// Profit_LossDepoRange: the "Profit/Loss Depo Range" window (window type 12). The
// deposit margin of the deposit engine day by day over a range of calendar days
// (weekends included: a deposit earns over them too), one row per day and currency
// with deposits running over that day, grouped by day; the sum of the USD margins
// shows on the toolbar.
//
// One call of cnt_ProfitLossDepoRange (owner 14) serves many days: it returns every
// deposit that runs over a day of the range handed to it, and the days are walked
// from that one result. A long range is fetched in parts of at most
// kMaxDaysPerFetch days. Each call runs on the view's own connection and each
// part's walk on a worker thread, so the window stays responsive; a new refresh or
// closing the window cancels the run. A part that fails leaves its days out; one
// message at the end names every day left out.

#include <memory>
#include <thread>

#include "analysis/views/profitlossdepo.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

class KV_ANALYSIS_VIEWS_EXPORT Profit_LossDepoRange : public DepoMarginView {
  Q_OBJECT
 public:
  explicit Profit_LossDepoRange(QObject* parent = nullptr);
  ~Profit_LossDepoRange() override;

  static constexpr int kOwner = 14;
  static constexpr int kMaxDaysPerFetch = 366;
  int FilterOwnerID() const override { return kOwner; }

  void SetUtil(EventClass* util) override;
  Q_INVOKABLE void ClearUtil() override;
  Q_INVOKABLE void InitQuPar(const QString& nameFilter) override;
  Q_INVOKABLE void ReNewFControl() override;
  Q_INVOKABLE void PrepQuery() override;
  Q_INVOKABLE void RenewRecordset() override;
  Q_INVOKABLE void RebindTable() override;
  Q_INVOKABLE void StartAnalyser() override;
  Q_INVOKABLE void CancelRun() override;
  bool IsRunning() const override;
  // No rate source, and no reaction to rows: the members do nothing.
  Q_INVOKABLE void ShowReutersRate() override {}
  Q_INVOKABLE void HideReutersRate() override {}
  Q_INVOKABLE void RowChange() override {}
  Q_INVOKABLE void Table_DblClick() override {}

  // Days per call of the procedure (1 to kMaxDaysPerFetch); tests use 1.
  void setDaysPerFetch(int days);

  // The rows of the days of one result (day numbers first to last): what a part's
  // worker computes. Pure: it reads only its arguments.
  struct DayRows {
    std::int32_t day = 0;
    depo::Walk walk;
  };
  struct Fill {
    std::vector<DayRows> days;
    std::vector<std::pair<int, QString>> log;
  };
  static Fill fillDays(const kv::ado::RecordsetPtr& result, std::int32_t first, std::int32_t last, bool withTaxe);

  // Fills the days of the current part from ResultRecordset on this thread.
  void FillViewRecordset() override;
  void SetupViewColumns() override;

 protected:
  QString procedureName() const override { return QStringLiteral("cnt_ProfitLossDepoRange"); }
  AsyncRun::Parameters procedureParameters() override;

 private:
  void fetchPart();
  void partComplete(quint64 generation, kv::ado::ErrorPtr error, kv::ado::RecordsetPtr result);
  void partFailed(int number, const QString& description);
  void takeFill(const Fill& fill);
  void nextPart();
  void finishRange();

  int daysPerFetch_ = kMaxDaysPerFetch;
  // The run: its days, the part on the way, the days that failed and their error.
  bool active_ = false;
  quint64 generation_ = 0;
  std::int32_t first_ = 0, last_ = 0, partFirst_ = 0, partLast_ = 0;
  QStringList failedDays_;
  int failNumber_ = 0;
  QString failDescription_;
  kv::ado::RecordsetPtr lastResult_;
  // The walk of the part on the way, on a thread of its own; it hands its days back to
  // the window's thread, which joins it. A cancelled run waits for it.
  struct PartWalk {
    std::thread thread;
    Fill fill;
  };
  std::unique_ptr<PartWalk> walk_;
  void endWalk();
};

}  // namespace kv::analysis::views
