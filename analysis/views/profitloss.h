#pragma once
// The profit-and-loss views revalued at current rates: "Profit/Loss" (window type 9,
// Profit_Loss, owner 11, cnt_ProfitLoss) and "Profit/Loss USD/RUB" (window type 7,
// Profit_LossUSDRUB, owner 30, cnt_ProfitLossUR, the USD/RUB book without currency
// and client filters). One class configured by ProfitLossConfig does both.
//
// A run brings the deals (first result set, for the detail window) and one row per
// currency and value date (second); fillProfitLoss values the rows in USD at the
// server's rates (WithAdminRate, tool "ID_RateSource" up) or at the live mid rates
// of the rate source "Ostrel.BaseClass", reached through the component runtime
// (out of process); the totals go to the toolbar tools "ID_Profit" and
// "ID_ProffitWithCommission", and beside them "ID_NotValued" says how many positions
// at live rates the totals leave out for want of a rate, and why a run that asked for
// live rates valued positions at the server's rates.

#include <QDBusPendingCall>
#include <QDeadlineTimer>
#include <QHash>
#include <QDBusServiceWatcher>
#include <QPointer>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "analysis/views/profitlossengine.h"
#include "analysis/views/viewbase.h"
#include "automation/error.h"
#include "kv_analysis_views_export.h"

namespace kv::com {
class ObjectCreation;
}
namespace kv::widgets {
class GridValueTexts;
}

namespace kv::analysis::views {

// The calls to a rate source in another process that a run stopped waiting for (its
// wait was up, or the run ended) and that the rate source has not answered yet. It
// still works through them in order: a run that sent more calls behind them would wait
// longer still, and a slow rate source asked again by every run would never catch up.
// The next run waits for them first, for each no longer than for one answer.
class KV_ANALYSIS_VIEWS_EXPORT UnansweredCalls {
 public:
  // A call already answered is not kept.
  void add(const QDBusPendingCall& call);
  // Waits until each is answered (or its own time-out on the bus ends it): false when
  // `cancelled` says to stop, or the deadline passes, first. Each answer moves the
  // deadline on to as far from it as the deadline was from the start.
  bool waitUntilAnswered(QDeadlineTimer deadline, const std::function<bool()>& cancelled);
  void clear();

 private:
  std::mutex mutex_;
  std::vector<QDBusPendingCall> calls_;
};

// The rate source through late binding. One run asks each (code, day) once: the
// answers of a run are kept and a repeated pair takes the first one. A rate source
// that offers GetRates is asked for the run's pairs in calls of many pairs each (the
// same answers, rows added and subscriptions as one GetRate per pair): one in another
// process gets them sent ahead, several calls in flight, and each row waits only for
// the call that holds its pair, so the rate source answers while the rows are
// valued. One without GetRates is sent the pairs as GetRate calls, several in flight
// when it is in another process, else one GetRate per pair as the rows need them.
// A failure ends the rate source's part: the pairs answered before it keep their
// answers, and the first pair after it raises the failure.
//
// Every wait for a rate source in another process is bounded: a call that has no
// answer within kWaitMs of its sending, or of the answer to the call before it (the
// rate source answers in turn), fails (462), and one that `cancelled` says to stop
// waiting for fails at once (kCancelled), so that a run can always be ended. The calls
// left unanswered go to `unanswered`, and while any of those is still unanswered,
// kWaitMs after the first call would have gone or after the last of them answered,
// nothing is sent and the run fails (462).
class KV_ANALYSIS_VIEWS_EXPORT AutomationRates : public RateLookup {
 public:
  explicit AutomationRates(QObject* source, std::function<bool()> cancelled = {}, UnansweredCalls* unanswered = nullptr)
      : source_(source), cancelled_(std::move(cancelled)), unanswered_(unanswered) {}
  ~AutomationRates() override;
  AutomationRates(const AutomationRates&) = delete;
  AutomationRates& operator=(const AutomationRates&) = delete;
  void prefetch(const std::vector<Request>& requests) override;
  std::vector<double> GetRate(const QString& code, kv::Date day) override;

  // Pairs per GetRates call, and GetRates calls in flight at a time.
  static constexpr std::size_t kBatch = 1000;
  static constexpr std::size_t kBatchesInFlight = 4;
  // The longest wait for one answer of the rate source (ms).
  static constexpr int kWaitMs = 5000;
  // The error of a wait that the run's end stopped.
  static constexpr int kCancelled = 18;

 private:
  using Key = std::pair<QString, double>;
  struct Pending {
    QDBusPendingCall call;
    QDeadlineTimer deadline;  // kWaitMs after it was sent or the call before it answered
    std::size_t from;         // the first of its pairs
  };
  void storeBatch(std::size_t from, const kv::Value& answer);
  void sendBatches();
  void takeBatch();
  // The result of a call sent to the remote rate source; raises its failure. One not
  // answered goes to the unanswered calls.
  kv::Value resultOf(QDBusPendingCall& call, QDeadlineTimer deadline);
  // Before a call is sent: the calls that earlier runs left unanswered are waited for.
  void awaitEarlierCalls();
  // A member of the remote rate source called and waited for as above.
  kv::Value callRemote(const QString& member, const std::vector<kv::Value>& args);

  QObject* source_;
  std::function<bool()> cancelled_;
  UnansweredCalls* unanswered_;
  QHash<Key, std::vector<double>> answers_;
  std::optional<kv::AutomationError> failure_;
  std::vector<Request> pairs_;  // the run's pairs, each once, in row order
  std::size_t sent_ = 0;        // pairs sent so far
  std::deque<Pending> pending_;
};

struct ProfitLossConfig {
  const char* appName;
  const char* procedure;
  int owner;
  // How the rate source is created: its ProgID or its class id.
  const char* rateSourceClass;
  // The USD/RUB book: no currency or client filter, "Date" as the date caption.
  bool usdRubBook;
};

class KV_ANALYSIS_VIEWS_EXPORT ProfitLossView : public ViewBase {
  Q_OBJECT
  Q_PROPERTY(kv::Value ComComUSD READ lateComComUSD)
  Q_PROPERTY(kv::Value CurComUSD READ lateCurComUSD)
 public:
  ProfitLossView(const ProfitLossConfig& config, QObject* parent);
  ~ProfitLossView() override;

  const ProfitLossConfig& config() const { return config_; }
  int FilterOwnerID() const override { return config_.owner; }
  bool has(Family family) const override;

  bool WithRecalc() const override { return withRecalc_; }
  void setWithRecalc(bool on) override { withRecalc_ = on; }
  bool WithCommission() const override { return withCommission_; }
  void setWithCommission(bool on) override { withCommission_ = on; }
  bool WithAdminRate() const override { return withAdminRate_; }
  void setWithAdminRate(bool on) override { withAdminRate_ = on; }
  bool FlagShutDown() const override { return flagShutDown_; }
  // Every row of the last run; MainRecordset is a clone of it that the display mode
  // filters.
  kv::ado::RecordsetPtr DisplayRecordset() override { return displayRecordset_; }
  kv::Currency ComComUSD() const { return comComUSD_; }
  kv::Currency CurComUSD() const { return totals_.curComUSD; }
  kv::Currency TotalProfitLoss() const { return totals_.totalProfitLoss; }

  void SetUtil(EventClass* util) override;
  void ClearUtil() override;
  void ShowReutersRate() override;
  void HideReutersRate() override;
  void RefreshDirectory() override;
  void InitQuPar(const QString& nameFilter) override;
  void ReadQueryPar(const QString& filterName) override;
  void ReNewFControl() override;
  void PrepQuery() override;
  void RenewRecordset() override;
  void RebindTable() override;
  void FormatValue() override;
  void FormatRate() override;
  void UnboundChangeData(RowValues& values) override;

  // The cells of the rows (by bookmark of MainRecordset) that a printed report shows
  // without a value although the grid shows their fields: a position without a
  // current rate has no value in USD (its field holds 0), and a summary without a
  // current rate neither has one. A 2-D array, (0, i) the bookmark and (1, i) the
  // field; Empty when there are none. Asked by name by the control's report output.
  Q_INVOKABLE kv::Value ReportCellsWithoutValue() const;

  void FillViewRecordset() override;

  // The rate source object (null when it could not be created, was released or is
  // still being created).
  QObject* ReutersRate() const { return reutersRate_.get(); }
  // The rate source is being created (its server has not answered yet).
  bool creatingRateSource() const { return creating_.load(); }
  // Tests put a rate source of their own in place of the created one (null: none).
  void setRateSource(std::shared_ptr<QObject> source);

 public slots:
  // The handler of the rate source's RateClose.
  void ReutersRate_RateClose();

 protected:
  QString procedureName() const override { return QString::fromLatin1(config_.procedure); }
  // The currency codes of the Caption column (filled first when empty) and the run's
  // choices, for the fill.
  void prepareFill() override;
  AsyncRun::Parameters procedureParameters() override;
  const StoredQuery& storedQuery() const override { return query_table_; }
  const DetailLink* detailLink() const override;
  void takeRunOutputs(kv::ado::Command* command) override;
  void showResultTotals() override;
  QString runFailureText(RunFailure where, const kv::AutomationError& e) const override;
  // "Profit/Loss" logs the steps of its binding and runs; the USD/RUB book does not.
  void runLog(const QString& line) override;
  bool lenientSlotIndexes() const override { return !config_.usdRubBook; }
  // The rate source for a fill that asks live rates: one on its way is waited for
  // (until it comes, fails or the fill is cancelled); none when there is none. With it,
  // whether one that did not answer in time was awaited as the fill looked: the fill's
  // word on a run without a rate source says what was the case then, whatever has come
  // since. Virtual for tests, which hold a fill between its look and the rest of it.
  struct FillRateSource {
    QObject* source = nullptr;
    bool awaited = false;
  };
  virtual FillRateSource rateSourceForFill();
  // Called by rateSourceForFill between its look at the wait for a late rate source and
  // its look at the rate source. Virtual for tests, which hold the fill there while a
  // late rate source comes: a fill that saw the wait must then find the rate source.
  virtual void betweenTheLooks() {}
  // Called on the window's thread as a rate source is about to be put in place
  // (setRateSource), before a fill can find it. Virtual for tests, which hold the thread
  // there while a fill looks: a fill that finds no rate source then must find the wait
  // for a late one still on.
  virtual void rateSourceArriving() {}
  // Called as soon as the wait for a late rate source has ended (endRateSourceWait), on
  // the window's thread. Virtual for tests, which hold the thread there while a fill
  // looks for its rate source: a fill that finds the wait over must find the rate
  // source's outcome in place.
  virtual void rateSourceWaitEnded() {}

 private:
  // Starts creating the rate source unless there is one or one is on its way. The
  // window's thread never waits for it: a class of this process is there at once, a
  // server's object when it answers (within AutomationRates::kWaitMs). A failure is
  // logged, and told to the user when `tell`: in the status bar while the rate source
  // is still awaited, in a box when it has failed for good.
  void createRateSource(bool tell);
  void rateSourceCreated();
  // A creation that failed because the rate source did not answer in time waits on for
  // its answer (one at a time): the rate source is taken when it answers, and its tools
  // are enabled, without a new run. True while a late answer is awaited.
  bool awaitLateRateSource(std::unique_ptr<kv::com::ObjectCreation> creation);
  void lateRateSourceCame();
  // Ends the wait for a late rate source: the last step of its coming, after its
  // outcome (the rate source, or its failure) is in place, since a fill reads the wait
  // first and the rate source after it.
  void endRateSourceWait();
  // Says `text` in the window's status bar (the control's status text, which its host
  // shows in the main window's status bar); from any thread. A text `whileAwaited`
  // (that the rate source has not answered yet) is dropped when the late rate source
  // is no longer awaited as it reaches the window's thread: what came since is told.
  void tellInStatusBar(const QString& text, bool whileAwaited = false);
  // Tools "ID_ReutersRate" and "ID_RateSource" enabled while there is a rate source.
  void enableRateTools();
  // A rate source whose process has ended (its bus name went, as a watcher saw) is
  // released, and a missing one is created again (the bus starts it); called at the
  // start of each run, without a call to the bus.
  void reviveRateSource();
  // Beside the totals, on the band "NotValued": why the last run, which asked for live
  // rates, valued positions at the server's rates, and how many positions at live rates
  // it left without a value, which the totals leave out (the band is hidden when there
  // is neither). Shown after each run, and again when a late rate source answers or
  // fails for good.
  void showNotValued();
  // The words of why the last run valued positions at the server's rates, a line per
  // sentence, as the rate source stands now (empty: it did not).
  QString serverRatesNotice() const;
  kv::Value lateComComUSD() const { return kv::Value(comComUSD_); }
  kv::Value lateCurComUSD() const { return kv::Value(totals_.curComUSD); }

  ProfitLossConfig config_;
  StoredQuery query_table_;
  bool withRecalc_ = false;
  bool withCommission_ = false;
  bool withAdminRate_ = true;
  bool flagShutDown_ = false;
  kv::Currency comComUSD_{};
  ProfitLossTotals totals_;
  // Why a run that asked for live rates valued positions at the server's rates: set by
  // the fill with totals_.
  enum class ServerRates { none, notStarted, notAnsweredYet, doesNotAnswer, reportedError };
  ServerRates serverRatesWhy_ = ServerRates::none;
  // What the band beside the totals tells of the last run shown (the window's thread
  // only: a fill may be writing totals_ meanwhile).
  struct BandFigures {
    int notValuedRows = 0, liveRateRows = 0, serverRateRows = 0;
    ServerRates why = ServerRates::none;
  } band_;
  kv::ado::RecordsetPtr displayRecordset_;
  // What the fill reads, taken on the window's thread before it starts (prepareFill):
  // the currency codes by id, as the Caption column's value list had them, and the
  // choices of server's rates and recalculation.
  std::shared_ptr<const kv::widgets::GridValueTexts> fillCodes_;
  ProfitLossOptions fillOptions_;
  std::shared_ptr<QObject> reutersRate_;
  // The rate source as a fill's worker reads it: set with reutersRate_ on the view's
  // thread, which may take a late one while a fill runs.
  std::atomic<QObject*> fillRateSource_{nullptr};
  UnansweredCalls unansweredRateCalls_;  // of reutersRate_, left by earlier runs
  std::unique_ptr<kv::com::ObjectCreation> creation_;  // the rate source on its way
  std::unique_ptr<kv::com::ObjectCreation> lateCreation_;  // one that did not answer in time
  QPointer<QDBusServiceWatcher> rateSourceWatch_;  // the process of a remote rate source
  bool rateSourceGone_ = false;  // its process has ended
  bool tellCreationFailure_ = false;
  // A rate source that did not answer in time is awaited (its late answer is taken);
  // set false once its outcome is in place.
  std::atomic<bool> rateSourceLate_{false};
  // What the runs at live rates found of the rate source's feed: fresh rates, none
  // (its pairs awaited), or nothing yet (a new rate source, no fed pair asked). A box
  // says so when it goes from fresh rates to none.
  enum FeedState { feedUnknown, feedFresh, feedWithoutFreshRates };
  std::atomic<int> feedState_{feedUnknown};
  // True while the rate source is on its way; set false after reutersRate_ was set, so
  // that a fill on its worker that sees it false reads the outcome.
  std::atomic<bool> creating_{false};
};

class KV_ANALYSIS_VIEWS_EXPORT Profit_Loss : public ProfitLossView {
  Q_OBJECT
 public:
  static const ProfitLossConfig kConfig;
  explicit Profit_Loss(QObject* parent = nullptr) : ProfitLossView(kConfig, parent) {}
};

class KV_ANALYSIS_VIEWS_EXPORT Profit_LossUSDRUB : public ProfitLossView {
  Q_OBJECT
 public:
  static const ProfitLossConfig kConfig;
  explicit Profit_LossUSDRUB(QObject* parent = nullptr) : ProfitLossView(kConfig, parent) {}
};

}  // namespace kv::analysis::views
