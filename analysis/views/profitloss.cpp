#include "analysis/views/profitloss.h"

#include <chrono>
#include <deque>
#include <thread>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusError>
#include <QDBusPendingCallWatcher>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <QMetaMethod>
#include <QSet>
#include <QThread>

#include "analysis/control/pendrel.h"
#include "analysis/control/utils.h"
#include "analysisservices/services.h"
#include "automation/error.h"
#include "automation/format.h"
#include "automation/text.h"
#include "components/component.h"
#include "components/dbus.h"
#include "components/dispatch.h"
#include "widgets/reportgrid.h"
#include "widgets/toolbar.h"

namespace kv::analysis::views {

using kv::analysisservices::MessageReporter;
using kv::analysisservices::UserContext;
using namespace kv::ado;

const ProfitLossConfig Profit_Loss::kConfig{"Profit/Loss", "cnt_ProfitLoss", 11, "Ostrel.BaseClass", false};
const ProfitLossConfig Profit_LossUSDRUB::kConfig{"Profit/Loss USD/RUB", "cnt_ProfitLossUR", 30,
                                                  "{DCB979CA-DBDB-11D3-9934-00A0C941A55C}", true};

namespace {

const std::vector<ColumnSpec> kColumns = {
    {"Caption", "Currency", "Caption", false, 0},
    {"ValDate", "Value Date", "ValDate", true, 1},
    {"StartPosition", "Start Position", "StartPosition", true, 2},
    {"Sell", "Sell", "Sell", true, 2},
    {"Buy", "Buy", "Buy", true, 2},
    {"OpenPosition", "Open Position", "OpenPosition", true, 2},
    {"Commission", "Commission", "Commission", true, 2},
    {"CurrentRate", "Current Rate USD", "CurrentRate", true, 2},
    {"ProfitLoss", "Open Position in USD", "ProfitLoss", true, 2},
    {"Deals", "Deals", "Deals", true, 2},
    {"Summary", "Summary", "Summary", false, 2},
    {"RateFound", "RateFound", "RateFound", false, 2},
    {"NegSumm", "NegSumm", "NegSumm", false, 2},
    {"CurrentFilter", "CurrentFilter", "CurrentFilter", false, 2},
};

// A row's day is its "ValDate" cell, which reads "Summary" on a summary row.
const DetailLink kDetailLink{dvSingleCurrency, DetailLink::FirstResultSet, "Bank1ID = ''", true, nullptr, "ValDate"};

constexpr std::uint32_t kRed = 255;
constexpr std::uint32_t kBlue = 0xFF0000;
constexpr std::uint32_t kMagenta = 0xFF00FF;
constexpr qint64 kWindowText = 0x80000008;

std::vector<QueryValue> queryValues(bool usdRub, bool& withRecalc, bool& withCommission) {
  std::vector<QueryValue> v = {
      QueryValue::relative(),
      QueryValue::dates(QStringLiteral("Date"), &FilterValues::ValDate, &FilterValues::ValLong,
                        &FilterValues::StValDate, &FilterValues::StValLong, true),
      QueryValue::dates(QStringLiteral("End Date"), &FilterValues::EndDate, &FilterValues::EndLong,
                        &FilterValues::StEndDate, &FilterValues::StEndLong, false),
      QueryValue::list(QStringLiteral("Dealer"), &FilterValues::Dealer, &FilterValues::StDealer),
      QueryValue::list(QStringLiteral("Advanced Attributes"), &FilterValues::Attributes, &FilterValues::StAttributes),
      QueryValue::list(QStringLiteral("Deal"), &FilterValues::Deal, &FilterValues::StDeal),
      QueryValue::list(QStringLiteral("Bank"), &FilterValues::Bank, &FilterValues::StBank),
  };
  if (!usdRub) v.push_back(QueryValue::list(QStringLiteral("Pair"), &FilterValues::Pair, &FilterValues::StPair));
  v.push_back(QueryValue::categories());
  v.push_back(QueryValue::textValue(QStringLiteral("Netting"), &FilterValues::Netting, &FilterValues::StNetting));
  v.push_back(QueryValue::list(QStringLiteral("Status"), &FilterValues::Status, &FilterValues::StStatus));
  if (!usdRub) v.push_back(QueryValue::list(QStringLiteral("Client"), &FilterValues::Client, &FilterValues::stClient));
  v.push_back(QueryValue::flag(QStringLiteral("With Recalc"), [&withRecalc] { return withRecalc; },
                               [&withRecalc](bool on) { withRecalc = on; }));
  v.push_back(QueryValue::flag(QStringLiteral("With Commission"), [&withCommission] { return withCommission; },
                               [&withCommission](bool on) { withCommission = on; }));
  return v;
}

}  // namespace

namespace {

// Which positions were valued at the server's rates instead of live ones.
QString serverRatesWhich(int serverRows, int rateRows) {
  return serverRows > 0 && serverRows < rateRows
             ? kv::fillIn(QStringLiteral("%1 of the %2 positions are valued at the rates of the server, the others at live rates."),
                          serverRows, rateRows)
             : QStringLiteral("The positions are valued at the rates of the server.");
}

// The user's message when the positions, or some of them, were valued at the
// server's rates instead of live ones: why (in the suite's words) and which rates.
QString serverRatesMessage(const QString& why, int serverRows = 0, int rateRows = 0) {
  return kv::fillIn(QStringLiteral("Live rates are not available: %1.\r%2"), why, serverRatesWhich(serverRows, rateRows));
}

QString notStarted() { return QStringLiteral("the rate source could not be started"); }
QString notAnsweredYet() { return QStringLiteral("the rate source has not answered yet"); }
QString doesNotAnswer() { return QStringLiteral("the rate source does not answer"); }
QString reportedError() { return QStringLiteral("the rate source reported an error"); }
QString rateSourceAnswered() { return QStringLiteral("Live rates are available: the rate source has answered."); }

// The log's line of a rate source that could not be created.
void logRateSourceFailure(const QString& appName, const kv::AutomationError& e) {
  kv::Steps()([&] {
    UserContext::instance().LogError(e.number(), QStringLiteral("Pendrel %1 Window. Rate source.\r\n%2").arg(appName, e.description()));
  });
}

// A message on one line, as the status bar shows it.
QString oneLine(QString text) { return text.replace(QLatin1Char('\r'), QLatin1Char(' ')); }

// The user's message when pairs of the rate source's feed were answered without a
// rate (its feed is down, or has not brought them yet), with how many positions at
// live rates the run left without a value.
QString awaitedRatesMessage(int notValuedRows, int rateRows) {
  const QString which =
      notValuedRows < rateRows
          ? kv::fillIn(QStringLiteral("%1 of the %2 positions at live rates are not valued."), notValuedRows, rateRows)
          : QStringLiteral("The positions at live rates are not valued.");
  return kv::fillIn(QStringLiteral("Live rates are not available: the rate source has no fresh rates from its feed.\r%1"),
                    which);
}

// The error of a failed reply, as the remote object raises it.
[[noreturn]] void raiseReply(const QDBusMessage& reply) {
  const QString msg = reply.errorMessage();
  const int colon = msg.indexOf(QLatin1String(": "));
  bool ok = false;
  const int number = colon > 0 ? msg.left(colon).toInt(&ok) : 0;
  if (reply.type() == QDBusMessage::ErrorMessage && ok && number != 0) kv::raise(number, msg.mid(colon + 2));
  kv::raise(462, QStringLiteral("GetRate: the remote server is not available (%1: %2)").arg(reply.errorName(), msg));
}

// The three doubles of one answer (fewer when it is no list).
std::vector<double> answerOf(const kv::Value& answer) {
  std::vector<double> out;
  if (!answer.isArray()) return out;
  const kv::Array& a = answer.toArray();
  if (a.dims() != 1) return out;
  for (std::int32_t i = a.lbound(); i <= a.ubound(); ++i) out.push_back(a.at(i).toDouble());
  return out;
}

// The longest wait for one answer of a remote rate source.
int waitMsOf(const kv::com::RemoteObject& remote) { return std::min(remote.timeoutMs(), AutomationRates::kWaitMs); }

// A call of the automation interface of a remote object, sent without waiting. Its
// answer is awaited kWaitMs at the most (its deadline); the call itself stays open on
// the bus as long as a call may, so that one left unanswered is known when it is
// answered.
struct SentCall {
  QDBusPendingCall call;
  QDeadlineTimer deadline;
};
SentCall sendMessage(const kv::com::RemoteObject& remote, const QDBusMessage& m) {
  const QDeadlineTimer deadline(waitMsOf(remote));
  return {remote.bus().asyncCall(m, std::max(remote.timeoutMs(), kv::com::kDefaultCallTimeoutMs)), deadline};
}

// The rate source answers its calls in turn: a call sent behind others is waited for
// `waitMs` from the answer before it, not from its sending, so that a rate source that
// answers, only slowly for a large book, is not taken for one that does not answer.
void waitFromAnAnswer(QDeadlineTimer& deadline, int waitMs) {
  const QDeadlineTimer fromNow(waitMs);
  if (deadline < fromNow) deadline = fromNow;
}
SentCall sendCall(const kv::com::RemoteObject& remote, const QString& member, const std::vector<kv::Value>& args) {
  QDBusMessage m = QDBusMessage::createMethodCall(remote.service(), remote.path(),
                                                  QString::fromLatin1(kv::com::kAutomationInterface),
                                                  QStringLiteral("Invoke"));
  m << static_cast<int>(kv::com::InvokeKind::Call) << member << kv::com::encodeValues(args) << QStringList();
  return sendMessage(remote, m);
}

enum class Waited { answered, cancelled, late };

// Waits for a call until it is answered, its deadline passes, or `cancelled` says to
// stop. On the fill's worker the thread's own events run meanwhile; the window's thread
// (a fill that runs there) only blocks, so that nothing of the window runs in the
// middle of the fill.
Waited waitFor(const QDBusPendingCall& call, QDeadlineTimer deadline, const std::function<bool()>& cancelled) {
  const auto stop = [&] { return cancelled && cancelled(); };
  const auto over = [&] { return call.isFinished() || stop() || deadline.hasExpired(); };
  if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread()) {
    // The bus's own thread takes the answer.
    while (!over()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } else if (!over()) {
    QDBusPendingCallWatcher watcher(call);
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (over()) loop.quit();
    });
    poll.start(20);
    while (!over()) loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  if (call.isFinished()) return Waited::answered;
  return stop() ? Waited::cancelled : Waited::late;
}

[[noreturn]] void raiseCancelled() {
  kv::raise(AutomationRates::kCancelled, QStringLiteral("The run ended while it waited for the rate source."));
}

// A call without an answer by its deadline, as the bus tells a call whose time is up.
[[noreturn]] void raiseLate(const QString& what) {
  kv::raise(462, QStringLiteral("GetRate: the remote server is not available (%1: %2)")
                     .arg(QDBusError::errorString(QDBusError::NoReply), what));
}

// The reply of a call sent with sendCall; raises the call's failure.
QDBusMessage replyOf(const QDBusPendingCall& call, QDeadlineTimer deadline, const std::function<bool()>& cancelled) {
  switch (waitFor(call, deadline, cancelled)) {
    case Waited::cancelled:
      raiseCancelled();
    case Waited::late:
      raiseLate(QStringLiteral("no answer within %1 ms").arg(AutomationRates::kWaitMs));
    case Waited::answered:
      break;
  }
  QDBusMessage reply = call.reply();
  if (reply.type() != QDBusMessage::ReplyMessage) raiseReply(reply);
  return reply;
}

void keepUnanswered(UnansweredCalls* unanswered, const QDBusPendingCall& call) {
  if (unanswered) unanswered->add(call);
}

// The reply of a sent call, as replyOf; one not answered goes to `unanswered`.
QDBusMessage replyKeeping(const SentCall& sent, const std::function<bool()>& cancelled, UnansweredCalls* unanswered) {
  try {
    return replyOf(sent.call, sent.deadline, cancelled);
  } catch (const kv::AutomationError&) {
    keepUnanswered(unanswered, sent.call);
    throw;
  }
}

kv::Value valueOf(const QDBusMessage& reply) {
  std::vector<kv::Value> v = kv::com::decodeValues(reply.arguments().value(0).toByteArray());
  return v.empty() ? kv::Value() : std::move(v[0]);
}

// What kind of member the remote object has by a name, asked and awaited as a call.
kv::com::MemberKind memberKindOf(const kv::com::RemoteObject& remote, const QString& name,
                                 const std::function<bool()>& cancelled, UnansweredCalls* unanswered) {
  QDBusMessage m = QDBusMessage::createMethodCall(remote.service(), remote.path(),
                                                  QString::fromLatin1(kv::com::kAutomationInterface),
                                                  QStringLiteral("MemberKind"));
  m << name;
  const QDBusMessage reply = replyKeeping(sendMessage(remote, m), cancelled, unanswered);
  return static_cast<kv::com::MemberKind>(reply.arguments().value(0).toInt());
}

// One GetRate per request, 64 in flight at a time on the remote object's bus; each
// answer goes to `take` in order. A failure raises after the answers before it; the
// calls still in flight then go to `unanswered`.
void getRatesInFlight(const kv::com::RemoteObject& remote, const std::vector<RateLookup::Request>& requests,
                      const std::function<void(std::size_t, const kv::Value&)>& take,
                      const std::function<bool()>& cancelled, UnansweredCalls* unanswered) {
  constexpr std::size_t kInFlight = 64;
  std::deque<SentCall> pending;
  std::size_t done = 0;
  const auto next = [&] {
    const SentCall p = pending.front();
    pending.pop_front();
    take(done++, valueOf(replyKeeping(p, cancelled, unanswered)));
    if (!pending.empty()) waitFromAnAnswer(pending.front().deadline, waitMsOf(remote));
  };
  try {
    for (const RateLookup::Request& r : requests) {
      pending.push_back(sendCall(remote, QStringLiteral("GetRate"), {kv::Value(r.code), kv::Value(r.day)}));
      if (pending.size() >= kInFlight) next();
    }
    while (!pending.empty()) next();
  } catch (const kv::AutomationError&) {
    for (const SentCall& p : pending) keepUnanswered(unanswered, p.call);
    throw;
  }
}

// The GetRates arguments of the pairs [from, from + kBatch).
std::vector<kv::Value> batchArgs(const std::vector<RateLookup::Request>& pairs, std::size_t from) {
  const auto n = static_cast<std::int32_t>(std::min(AutomationRates::kBatch, pairs.size() - from));
  kv::Array codes(0, n - 1), days(0, n - 1);
  for (std::int32_t i = 0; i < n; ++i) {
    codes.at(i) = kv::Value(pairs[from + static_cast<std::size_t>(i)].code);
    days.at(i) = kv::Value(pairs[from + static_cast<std::size_t>(i)].day);
  }
  return {kv::Value(std::move(codes)), kv::Value(std::move(days))};
}

// The rate source a creation made; no wait for it outlasts a few seconds, the window's
// included.
std::shared_ptr<QObject> takeRateSource(kv::com::ObjectCreation& creation) {
  std::shared_ptr<QObject> source = creation.take();
  if (auto* remote = qobject_cast<kv::com::RemoteObject*>(source.get())) remote->setTimeoutMs(AutomationRates::kWaitMs);
  return source;
}

}  // namespace

void UnansweredCalls::add(const QDBusPendingCall& call) {
  if (call.isFinished()) return;
  const std::lock_guard lock(mutex_);
  calls_.push_back(call);
}

bool UnansweredCalls::waitUntilAnswered(QDeadlineTimer deadline, const std::function<bool()>& cancelled) {
  std::vector<QDBusPendingCall> calls;
  {
    const std::lock_guard lock(mutex_);
    std::erase_if(calls_, [](const QDBusPendingCall& c) { return c.isFinished(); });
    calls = calls_;
  }
  const int waitMs = static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0));
  for (const QDBusPendingCall& c : calls) {
    if (waitFor(c, deadline, cancelled) != Waited::answered) return false;
    waitFromAnAnswer(deadline, waitMs);
  }
  const std::lock_guard lock(mutex_);
  std::erase_if(calls_, [](const QDBusPendingCall& c) { return c.isFinished(); });
  return true;
}

void UnansweredCalls::clear() {
  const std::lock_guard lock(mutex_);
  calls_.clear();
}

void AutomationRates::storeBatch(std::size_t from, const kv::Value& answer) {
  const std::size_t n = std::min(kBatch, pairs_.size() - from);
  if (!answer.isArray() || answer.toArray().dims() != 2 || answer.toArray().size() != n * 3)
    kv::raise(kv::err::TypeMismatch, QStringLiteral("GetRates: the answer is not a list of rates"));
  const kv::Array& a = answer.toArray();
  const std::int32_t col = a.lbound(2);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t row = a.lbound(1) + static_cast<std::int32_t>(i);
    const Request& r = pairs_[from + i];
    answers_.insert({r.code, r.day.serial}, {a.at(row, col).toDouble(), a.at(row, col + 1).toDouble(), a.at(row, col + 2).toDouble()});
  }
}

void AutomationRates::sendBatches() {
  auto* remote = qobject_cast<kv::com::RemoteObject*>(source_);
  while (remote && pending_.size() < kBatchesInFlight && sent_ < pairs_.size()) {
    const SentCall sent = sendCall(*remote, QStringLiteral("GetRates"), batchArgs(pairs_, sent_));
    pending_.push_back({sent.call, sent.deadline, sent_});
    sent_ += std::min(kBatch, pairs_.size() - sent_);
  }
}

kv::Value AutomationRates::resultOf(QDBusPendingCall& call, QDeadlineTimer deadline) {
  return valueOf(replyKeeping({call, deadline}, cancelled_, unanswered_));
}

void AutomationRates::awaitEarlierCalls() {
  if (!unanswered_) return;
  const QDeadlineTimer deadline(kWaitMs);
  if (unanswered_->waitUntilAnswered(deadline, cancelled_)) return;
  if (cancelled_ && cancelled_()) raiseCancelled();
  raiseLate(QStringLiteral("the calls of an earlier run are not answered after %1 ms more").arg(kWaitMs));
}

AutomationRates::~AutomationRates() {
  // A fill that ended before it took every answer leaves those calls to the rate source.
  for (const Pending& p : pending_) keepUnanswered(unanswered_, p.call);
}

kv::Value AutomationRates::callRemote(const QString& member, const std::vector<kv::Value>& args) {
  auto* remote = qobject_cast<kv::com::RemoteObject*>(source_);
  if (!remote) return kv::com::call(source_, member, args);
  awaitEarlierCalls();
  SentCall sent = sendCall(*remote, member, args);
  return resultOf(sent.call, sent.deadline);
}

void AutomationRates::takeBatch() {
  Pending p = std::move(pending_.front());
  pending_.pop_front();
  try {
    storeBatch(p.from, resultOf(p.call, p.deadline));
    if (auto* remote = qobject_cast<kv::com::RemoteObject*>(source_); remote && !pending_.empty())
      waitFromAnAnswer(pending_.front().deadline, waitMsOf(*remote));
    sendBatches();
  } catch (const kv::AutomationError& e) {
    // The calls after a failed one are not waited for.
    failure_ = e;
    for (const Pending& left : pending_) keepUnanswered(unanswered_, left.call);
    pending_.clear();
  }
}

void AutomationRates::prefetch(const std::vector<Request>& requests) {
  if (!source_ || failure_) return;
  // Each pair once, in the order of its first row.
  std::vector<Request> pairs;
  pairs.reserve(requests.size());
  QSet<Key> seen;
  seen.reserve(static_cast<qsizetype>(requests.size()));
  for (const Request& r : requests) {
    const Key key{r.code, r.day.serial};
    if (answers_.contains(key) || seen.contains(key)) continue;
    seen.insert(key);
    pairs.push_back(r);
  }
  if (pairs.empty()) return;
  answers_.reserve(answers_.size() + static_cast<qsizetype>(pairs.size()));
  try {
    auto* remote = qobject_cast<kv::com::RemoteObject*>(source_);
    if (remote) awaitEarlierCalls();
    const kv::com::MemberKind batches = remote ? memberKindOf(*remote, QStringLiteral("GetRates"), cancelled_, unanswered_)
                                               : kv::com::memberKind(source_, QStringLiteral("GetRates"));
    if (batches == kv::com::MemberKind::Method) {
      pairs_ = std::move(pairs);
      sent_ = 0;
      pending_.clear();
      if (remote) {
        sendBatches();  // the rest goes as the answers are taken
      } else {
        for (std::size_t from = 0; from < pairs_.size(); from += kBatch)
          storeBatch(from, kv::com::call(source_, QStringLiteral("GetRates"), batchArgs(pairs_, from)));
      }
    } else if (remote) {
      getRatesInFlight(
          *remote, pairs,
          [&](std::size_t i, const kv::Value& answer) { answers_.insert({pairs[i].code, pairs[i].day.serial}, answerOf(answer)); },
          cancelled_, unanswered_);
    }
  } catch (const kv::AutomationError& e) {
    failure_ = e;
  }
}

std::vector<double> AutomationRates::GetRate(const QString& code, kv::Date day) {
  const Key key{code, day.serial};
  for (;;) {
    if (const auto it = answers_.constFind(key); it != answers_.constEnd()) return *it;
    if (failure_) throw *failure_;
    if (pending_.empty()) break;
    takeBatch();  // the pairs come back in row order: the row's pair is in the next call
  }
  std::vector<double> out = answerOf(callRemote(QStringLiteral("GetRate"), {kv::Value(code), kv::Value(day)}));
  answers_.insert(key, out);
  return out;
}

ProfitLossView::ProfitLossView(const ProfitLossConfig& config, QObject* parent)
    : ViewBase(parent), config_(config), query_table_(queryValues(config.usdRubBook, withRecalc_, withCommission_)) {
  setApp_Name(QString::fromLatin1(config_.appName));
  RenewRecordset();
}

ProfitLossView::~ProfitLossView() {
  run_.stop();
  // The rate source goes with the view; its window is unloaded by its own release (one
  // still on its way is released when it comes).
  creation_.reset();
  reutersRate_.reset();
}

bool ProfitLossView::has(Family family) const {
  switch (family) {
    case Family::Attributes:
    case Family::OPRecordset:
    case Family::WithRecalc:
    case Family::RecStatus:
    case Family::WithCommission:
    case Family::WithAdminRate:
    case Family::ReutersRate:
    case Family::FlagShutDown:
    case Family::ComUSD:
      return true;
    default:
      return ViewBase::has(family);
  }
}

const DetailLink* ProfitLossView::detailLink() const { return &kDetailLink; }

// --- binding -------------------------------------------------------------------------

void ProfitLossView::SetUtil(EventClass* util) {
  runLog(QStringLiteral("Start Set Util"));
  util_ = util;
  withAdminRate_ = true;
  kv::Steps steps;
  steps([&] {
    // The column widths fit the values as the grid shows them (unless the stored
    // layout gives a width).
    setupColumns(kColumns);
    kv::widgets::GridColumns& cols = mainTable_->columns();
    cols.item(QStringLiteral("Caption")).setHasValueList(true);
    for (const char* key : {"OpenPosition", "ProfitLoss"}) cols.item(QString::fromLatin1(key)).setSortType(kv::widgets::stNumeric);
    mainTable_->sortKeys().add(cols.item(QStringLiteral("Summary")).index(), kv::widgets::soAscending);
    mainTable_->sortKeys().add(cols.item(QStringLiteral("ValDate")).index(), kv::widgets::soAscending);
  });
  steps([&] { setToolVisible(QStringLiteral("ID_ReutersRate"), true); });
  steps([&] { setToolEnabled(QStringLiteral("ID_WithArchive"), Utils::state().ArchiveAvailable); });
  runLog(QStringLiteral("Start ReutersRate"));
  createRateSource(true);
  runLog(QStringLiteral("End ReutersRate"));
  steps([&] {
    setToolEnabled(QStringLiteral("ID_ReutersRate"), reutersRate_ != nullptr);
    setToolEnabled(QStringLiteral("ID_RateSource"), reutersRate_ != nullptr);
  });
  steps([&] { RebindTable(); });
  steps([&] { FormatValue(); });
  steps([&] { FormatRate(); });
  for (const char* key : {"ID_DetailWIndow", "ID_AdminRate", "ID_ProffitWithCommission", "ID_RateSource",
                          "ID_WithRecalculate", "ID_WithCommission"})
    steps([&] { setToolVisible(QString::fromLatin1(key), true); });
  steps([&] {
    if (auto* band = mainMenu_ ? mainMenu_->band(QStringLiteral("Profit_Loss")) : nullptr) band->setVisible(true);
  });
  for (const char* key : {"ID_Profit", "ID_ProffitWithCommission"})
    steps([&] {
      if (auto* t = tool(QString::fromLatin1(key))) t->setText(QStringLiteral("0"));
    });
  steps([&] { RefreshDirectory(); });
  steps([&] { ReNewFControl(); });
  if (!config_.usdRubBook) steps([&] { Utils::FillParentPairControl(slots_[slotPair]); });
  steps([&] { InitQuPar(kAppliedQuery); });
  // Summary rows bold (red when negative, else blue), rows without a rate magenta,
  // negative values red: each condition on its own.
  kv::Steps conditions;
  addFormatCondition(conditions, "NegSumm", kv::widgets::coEqual, kv::Value(true), "NegSumm", true, kRed);
  addFormatCondition(conditions, "Summary", kv::widgets::coEqual, kv::Value(true), "Summ", true, kBlue);
  addFormatCondition(conditions, "RateFound", kv::widgets::coEqual, kv::Value(false), "Rate", false, kMagenta);
  addFormatCondition(conditions, "ProfitLoss", kv::widgets::coLessThan, kv::Value(std::int16_t(0)), "Negative", false,
                     kRed);
  runLog(QStringLiteral("End Set Util"));
}

void ProfitLossView::runLog(const QString& line) {
  if (config_.usdRubBook) return;
  kv::Steps()([&] { UserContext::instance().WriteLog(line); });
}

QString ProfitLossView::runFailureText(RunFailure where, const kv::AutomationError& e) const {
  // A run that cannot start says its error number and description on two lines.
  if (where == RunFailure::Start) return QStringLiteral("%1\r\n%2").arg(e.number()).arg(e.description());
  return ViewBase::runFailureText(where, e);
}

void ProfitLossView::createRateSource(bool tell) {
  // One awaited for its late answer is not asked for again: each request would wait in
  // the same server behind it, and a slow server (a loaded machine) that a run asked
  // again and again had more requests queued than it could answer, and never came.
  if (reutersRate_ || creation_ || lateCreation_) return;
  tellCreationFailure_ = tell;
  creating_ = true;
  // Its server is awaited no longer than any of its calls.
  creation_ = kv::com::createLater(QString::fromLatin1(config_.rateSourceClass), AutomationRates::kWaitMs);
  if (creation_->isFinished()) rateSourceCreated();  // a class of this process
  else connect(creation_.get(), &kv::com::ObjectCreation::finished, this, &ProfitLossView::rateSourceCreated);
}

void ProfitLossView::rateSourceCreated() {
  if (!creation_ || !creation_->isFinished()) return;
  std::unique_ptr<kv::com::ObjectCreation> creation = std::move(creation_);
  std::optional<kv::AutomationError> failure;
  try {
    std::shared_ptr<QObject> source = takeRateSource(*creation);
    if (!flagShutDown_) setRateSource(std::move(source));
  } catch (const kv::AutomationError& e) {
    failure = e;
  }
  // A rate source that did not answer in time is awaited on (its late answer is
  // taken); a fill that finds none reads this once `creating_` is false.
  bool late = false;
  if (failure && kv::com::serverDidNotAnswer(*failure) && !flagShutDown_) late = awaitLateRateSource(std::move(creation));
  else creation.release()->deleteLater();  // destroyed later (this may run from its signal); an object not taken goes back
  rateSourceLate_ = late;
  creating_ = false;
  enableRateTools();
  if (!failure) return;
  // The view works on without it, at the server's rates; the next run tries again. The
  // message comes last: the view may be asked anything while it is shown.
  logRateSourceFailure(App_Name(), *failure);
  if (!tellCreationFailure_) return;
  if (late) tellInStatusBar(QStringLiteral("Live rates are not available: %1.").arg(notAnsweredYet()));
  else kv::Steps()([&] { MessageReporter::instance().ShowError(serverRatesMessage(notStarted())); });
}

void ProfitLossView::enableRateTools() {
  if (!util_) return;
  kv::Steps()([&] {
    setToolEnabled(QStringLiteral("ID_ReutersRate"), reutersRate_ != nullptr);
    setToolEnabled(QStringLiteral("ID_RateSource"), reutersRate_ != nullptr);
  });
}

bool ProfitLossView::awaitLateRateSource(std::unique_ptr<kv::com::ObjectCreation> creation) {
  creation->disconnect(this);
  // One awaited already is answered first.
  if (lateCreation_ || !creation->waitForLateAnswer()) {
    creation.release()->deleteLater();
    return lateCreation_ != nullptr;
  }
  lateCreation_ = std::move(creation);
  connect(lateCreation_.get(), &kv::com::ObjectCreation::finished, this, &ProfitLossView::lateRateSourceCame);
  return true;
}

void ProfitLossView::lateRateSourceCame() {
  if (!lateCreation_ || !lateCreation_->isFinished()) return;
  kv::com::ObjectCreation* creation = lateCreation_.release();
  creation->deleteLater();  // this runs from its signal; an object not taken goes back
  // The wait is over only once its outcome is in place (a fill that still finds it
  // awaited has found no rate source, and says that it has not answered yet). A rate
  // source that a run made meanwhile, or one on its way (its answer follows), is kept.
  if (reutersRate_ || creation_ || flagShutDown_) {
    endRateSourceWait();
    return;
  }
  try {
    setRateSource(takeRateSource(*creation));
  } catch (const kv::AutomationError& e) {
    endRateSourceWait();
    // It has not answered at all: it has failed for good, which a box says (and the
    // band of a run that awaited it).
    logRateSourceFailure(App_Name(), e);
    kv::Steps()([&] { showNotValued(); });
    kv::Steps()([&] { MessageReporter::instance().ShowError(serverRatesMessage(notStarted())); });
    return;
  }
  endRateSourceWait();
  enableRateTools();
  tellInStatusBar(rateSourceAnswered());
  kv::Steps()([&] { showNotValued(); });
}

void ProfitLossView::endRateSourceWait() {
  rateSourceLate_ = false;
  rateSourceWaitEnded();
}

void ProfitLossView::tellInStatusBar(const QString& text, bool whileAwaited) {
  QMetaObject::invokeMethod(this, [this, text, whileAwaited] {
    if (whileAwaited && !rateSourceLate_) return;
    if (auto* control = qobject_cast<kv::analysis::Pendrel*>(parent())) kv::Steps()([&] { control->ShowStatusText(text); });
  });
}

void ProfitLossView::reviveRateSource() {
  // What the bus told of its process so far is taken first.
  if (rateSourceWatch_) QCoreApplication::sendPostedEvents(rateSourceWatch_);
  // Its process has ended: the object goes without a call, and a new one is made.
  if (rateSourceGone_) setRateSource(nullptr);
  createRateSource(false);
}

ProfitLossView::FillRateSource ProfitLossView::rateSourceForFill() {
  if (fillOptions_.withAdminRate) return {};
  if (creating_.load()) {
    if (QThread::currentThread() == thread()) {
      if (creation_) creation_->wait();
      rateSourceCreated();
    }
    while (creating_.load() && !fillCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (creating_.load()) return {};  // the run was ended meanwhile
  }
  // The wait for a late one is read first: it ends after its outcome is in place.
  FillRateSource found;
  found.awaited = rateSourceLate_.load();
  betweenTheLooks();
  found.source = fillRateSource_.load();
  return found;
}

void ProfitLossView::setRateSource(std::shared_ptr<QObject> source) {
  rateSourceArriving();
  // What the runs found of a feed, and the calls they left unanswered, belong to the
  // rate source that gave them.
  if (source != reutersRate_) {
    feedState_ = feedUnknown;
    unansweredRateCalls_.clear();
  }
  reutersRate_ = std::move(source);
  fillRateSource_ = reutersRate_.get();
  delete rateSourceWatch_;
  rateSourceGone_ = false;
  QObject* rs = reutersRate_.get();
  if (!rs) return;
  // RateClose reaches the handler from a server object (its events) and from an
  // object of this process (its signal) alike.
  if (auto* remote = qobject_cast<kv::com::RemoteObject*>(rs)) {
    // The object is addressed by its server's unique name, which goes when the process
    // ends, however it ends.
    rateSourceWatch_ = new QDBusServiceWatcher(remote->service(), remote->bus(), QDBusServiceWatcher::WatchForUnregistration, this);
    connect(rateSourceWatch_, &QDBusServiceWatcher::serviceUnregistered, this, [this] { rateSourceGone_ = true; });
    connect(remote, &kv::com::RemoteObject::automationEvent, this, [this](const QString& name, const std::vector<kv::Value>&) {
      if (name.compare(QLatin1String("RateClose"), Qt::CaseInsensitive) == 0) ReutersRate_RateClose();
    });
    return;
  }
  const int signal = rs->metaObject()->indexOfSignal("RateClose()");
  const int slot = metaObject()->indexOfMethod("ReutersRate_RateClose()");
  if (signal >= 0 && slot >= 0) QObject::connect(rs, rs->metaObject()->method(signal), this, metaObject()->method(slot));
}

void ProfitLossView::ClearUtil() {
  ViewBase::ClearUtil();
  flagShutDown_ = true;
  if (creation_) {
    creation_.reset();  // released when it comes
    creating_ = false;
  }
  lateCreation_.reset();
  // The rate source's process is sent ShutDown without a wait for its answer, which
  // tells nothing (its failures are ignored): it runs it before the release that
  // follows. A rate source that hangs holds up no close, whose layouts are saved
  // already, nor a session's end, which gives the program little time.
  try {
    kv::com::callWithoutWaiting(reutersRate_.get(), QStringLiteral("ShutDown"));
  } catch (const kv::AutomationError&) {
  }
}

void ProfitLossView::ShowReutersRate() {
  try {
    if (!reutersRate_) kv::raise(kv::err::ObjectVariableNotSet);
    kv::com::call(reutersRate_.get(), QStringLiteral("Show"));
  } catch (const kv::AutomationError& e) {
    MessageReporter::instance().ShowError(e.description());
  }
}

void ProfitLossView::HideReutersRate() {
  try {
    if (!reutersRate_) kv::raise(kv::err::ObjectVariableNotSet);
    kv::com::call(reutersRate_.get(), QStringLiteral("Hide"));
  } catch (const kv::AutomationError& e) {
    MessageReporter::instance().ShowError(e.description());
  }
}

void ProfitLossView::ReutersRate_RateClose() {
  if (flagShutDown_) {
    // Released once its event has been delivered, not from inside it.
    QMetaObject::invokeMethod(this, [p = std::move(reutersRate_)]() mutable { p.reset(); }, Qt::QueuedConnection);
    reutersRate_ = nullptr;
    fillRateSource_ = nullptr;
    return;
  }
  kv::Steps()([&] { setToolState(QStringLiteral("ID_ReutersRate"), 0); });
}

// --- stored query and query panel ----------------------------------------------------------

void ProfitLossView::RefreshDirectory() {
  if (!config_.usdRubBook) {
    fillPositionDirectories(true);
    return;
  }
  const Utils::State& u = Utils::state();
  fillDirectories({{slotDealer, true, &u.DealerList}, {slotDesk, false, &u.DeskList}, {slotAttributes, false, &u.AttributeList}});
}

void ProfitLossView::ReadQueryPar(const QString& filterName) {
  ViewBase::ReadQueryPar(filterName);
  kv::Steps steps;
  steps([&] { setToolState(QStringLiteral("ID_WithRecalculate"), withRecalc_ ? 1 : 0); });
  steps([&] { setToolState(QStringLiteral("ID_WithCommission"), withCommission_ ? 1 : 0); });
}

void ProfitLossView::InitQuPar(const QString& nameFilter) {
  RefreshDirectory();
  ReadQueryPar(nameFilter);
  loadQueryPanel(nameFilter, slotCurrency, true, false);
  setSlotCaption(slotStartDate, config_.usdRubBook ? QStringLiteral("Date") : QStringLiteral("Date of Report"));
}

void ProfitLossView::ReNewFControl() {
  for (int slot = 0; slot <= slotAttributes; ++slot) slots_[static_cast<std::size_t>(slot)].Enabled = false;
  enableSlots({slotStartDate, slotRelative, slotDealType, slotCounterparty, slotDealer, slotCategory, slotDesk}, true);
  if (!config_.usdRubBook) enableSlots({slotCurrency, slotClient}, true);
  enableSlots({slotAttributes}, !Utils::state().AttributeList.isEmpty());
  showEnabledSlots();
}

// --- run ----------------------------------------------------------------------------------------

void ProfitLossView::PrepQuery() {
  // Each run starts with a rate source whose process is there.
  reviveRateSource();
  FilterValues& f = filters_;
  ServerFilters& s = serverFilters();
  const int owner = config_.owner;
  kv::Steps steps;
  steps([&] {
    const kv::Value d = serverDate(f.ValDate, f.ValLong);
    s.SetDateFilter(d, d, owner, 1);
  });
  // A dealer list that could not be stored stops the run, after the other filters.
  std::optional<kv::AutomationError> dealerFailure;
  try {
    prepDealers(owner);
  } catch (const kv::AutomationError& e) {
    dealerFailure = e;
  }
  steps([&] { s.SetDealTypeFilter(withRecalc_ ? kv::Value() : dealTypeBits(f.Deal), owner); });
  steps([&] { s.SetAttributeFilter(checkedIds(slotAttributes, f.AttributesID), owner); });
  steps([&] { s.SetBankFilter(withRecalc_ ? kv::Value() : bankFilter(f.Bank), owner); });
  steps([&] { s.SetCategoryFilter(s.ResolveCategoryKeys(withRecalc_ ? kv::Value() : f.KeyArray), owner); });
  if (!config_.usdRubBook) steps([&] { s.SetCurrencyFilter(checkedIds(slotCurrency, f.PairIDArray), owner); });
  steps([&] { s.SetDeskFilter(withRecalc_ ? kv::Value() : deskTable(), owner); });
  if (!config_.usdRubBook) steps([&] { s.SetFilterText(clientCondition(f.Client), owner, 5); });
  if (dealerFailure) throw *dealerFailure;
}

AsyncRun::Parameters ProfitLossView::procedureParameters() {
  return {{QStringLiteral("@UserName"), kv::Value(UserContext::instance().UserName())},
          {QStringLiteral("@TotalCom"), kv::Value(kv::Currency{})}};
}

void ProfitLossView::takeRunOutputs(kv::ado::Command* command) {
  comComUSD_ = {};
  // The commission total counts only with a run that has rows.
  if (!resultRecordset_ || !command) return;
  comComUSD_ = command->parameters().item(QStringLiteral("@TotalCom")).value().toCurrency();
}

void ProfitLossView::RenewRecordset() {
  displayRecordset_ = newProfitLossRecordset();
  mainRecordset_ = displayRecordset_;
}

void ProfitLossView::prepareFill() {
  kv::widgets::GridColumn* caption = column(QStringLiteral("Caption"));
  if (caption && caption->valueList().count() == 0) kv::Steps()([&] { Utils::FillCurrencyValueList(caption); });
  fillCodes_ = caption ? caption->valueList().texts() : nullptr;
  fillOptions_ = {withAdminRate_, withRecalc_};
}

void ProfitLossView::FillViewRecordset() {
  RenewRecordset();
  totals_ = {};
  setNumDeal(0);
  const bool withAdminRate = fillOptions_.withAdminRate;
  const auto codeOf = [codes = fillCodes_](std::int32_t id) -> std::optional<QString> {
    if (!codes) return std::nullopt;
    return codes->textFor(kv::Value(id));
  };
  std::unique_ptr<AutomationRates> rates;
  const FillRateSource found = rateSourceForFill();
  QObject* source = found.source;
  if (source) rates = std::make_unique<AutomationRates>(source, [this] { return fillCancelled(); }, &unansweredRateCalls_);
  totals_ = fillProfitLoss(resultRecordset_, mainRecordset_, fillOptions_, codeOf, rates.get());
  // A row that cannot be read, or a total beyond the range of an amount, ends the
  // fill: the rows so far are shown, then the error.
  if (totals_.stopped) fillStopped(*totals_.stopped);
  setNumTable(NumTable() + totals_.numTable);
  setNumDeal(totals_.numDeal);
  // Live rates were asked for and there is no rate source: the run says so, as a run
  // whose rate source does not answer does; in the status bar when one that did not
  // answer in time was awaited as the fill looked for it (unless it has come by the time
  // the words reach the window), in a box when it could not be started. The band
  // beside the totals says it too, until a run has the live rates.
  serverRatesWhy_ = ServerRates::none;
  if (!withAdminRate && !source && totals_.serverRateRows > 0 && !fillCancelled()) {
    serverRatesWhy_ = found.awaited ? ServerRates::notAnsweredYet : ServerRates::notStarted;
    if (found.awaited) tellInStatusBar(oneLine(serverRatesMessage(notAnsweredYet())), true);
    else kv::Steps()([&] { MessageReporter::instance().ShowError(serverRatesMessage(notStarted())); });
  }
  // A run that was ended while it waited has nothing to tell.
  if (totals_.rateSourceFailure && totals_.rateSourceError != AutomationRates::kCancelled) {
    kv::Steps()([&] {
      UserContext::instance().LogError(0, QStringLiteral("Return Reuters Rate - %1").arg(*totals_.rateSourceFailure));
    });
    // A rate source that did not answer in time is asked again by the next run: the
    // status bar says it; an error it reported is told in a box.
    const bool late = totals_.rateSourceError == 462;
    if (!withAdminRate && totals_.serverRateRows > 0)
      serverRatesWhy_ = late ? ServerRates::doesNotAnswer : ServerRates::reportedError;
    const QString told = serverRatesMessage(late ? doesNotAnswer() : reportedError(), totals_.serverRateRows,
                                            totals_.liveRateRows);
    if (late) tellInStatusBar(oneLine(told));
    else kv::Steps()([&] { MessageReporter::instance().ShowError(told); });
  } else if (source && !withAdminRate && !totals_.rateSourceFailure) {
    // A box says when the feed goes from giving fresh rates to giving none, once per
    // drop; the words beside the totals say at every run what is not valued. Pairs just
    // subscribed and not yet fed are no drop: while any pair is fed, the feed is up.
    const int now = totals_.fedRateRows > 0 ? feedFresh : totals_.awaitedRateRows > 0 ? feedWithoutFreshRates : feedUnknown;
    if (now == feedWithoutFreshRates && feedState_ == feedFresh)
      kv::Steps()([&] {
        MessageReporter::instance().ShowError(awaitedRatesMessage(totals_.notValuedRows, totals_.liveRateRows));
      });
    if (now != feedUnknown) feedState_ = now;
  }
  finishFill();
}

// --- result display ------------------------------------------------------------------------------

void ProfitLossView::showResultTotals() {
  if (NumTable() == 0) {
    totals_ = {};
    serverRatesWhy_ = ServerRates::none;
    comComUSD_ = {};
  }
  band_ = {totals_.notValuedRows, totals_.liveRateRows, totals_.serverRateRows, serverRatesWhy_};
  kv::Steps steps;
  steps([&] { showTotal(QStringLiteral("ID_Profit"), totals_.totalProfitLoss); });
  steps([&] {
    kv::Currency net = totals_.totalProfitLoss - totals_.curComUSD;
    if (withCommission_) net = net - comComUSD_;
    showTotal(QStringLiteral("ID_ProffitWithCommission"), net);
  });
  steps([&] { showNotValued(); });
}

QString ProfitLossView::serverRatesNotice() const {
  // The message's two sentences on two lines, which a narrow window shows whole.
  const auto said = [&](const QString& why) {
    return serverRatesMessage(why, band_.serverRateRows, band_.liveRateRows).replace(QLatin1Char('\r'), QLatin1Char('\n'));
  };
  switch (band_.why) {
    case ServerRates::none:
      return {};
    case ServerRates::notStarted:
      return said(notStarted());
    case ServerRates::notAnsweredYet:
      // It was awaited as the run looked for it: the words say what has become of it
      // since, and still which rates the run took.
      if (reutersRate_)
        return rateSourceAnswered() + QLatin1Char('\n') + serverRatesWhich(band_.serverRateRows, band_.liveRateRows);
      return said(rateSourceLate_ ? notAnsweredYet() : notStarted());
    case ServerRates::doesNotAnswer:
      return said(doesNotAnswer());
    case ServerRates::reportedError:
      return said(reportedError());
  }
  return {};
}

void ProfitLossView::showNotValued() {
  kv::widgets::ToolbarTool* t = tool(QStringLiteral("ID_NotValued"));
  if (!t) return;
  QStringList words, tips;
  if (const QString notice = serverRatesNotice(); !notice.isEmpty()) {
    words << notice;
    tips << QString(notice).replace(QLatin1Char('\n'), QLatin1Char(' '));
  }
  if (const int n = band_.notValuedRows; n > 0) {
    words << kv::fillIn(QStringLiteral("%1 of the %2 positions at live rates are not valued: the totals leave them out."), n,
                        band_.liveRateRows);
    tips << QStringLiteral("The rows without a current rate (in magenta) have no value in USD: the totals leave them out.");
  }
  const bool shown = !words.isEmpty();
  if (shown) {
    t->setText(words.join(QLatin1Char('\n')));
    const QString tip = tips.join(QLatin1Char(' '));
    t->setTexts(QString(), tip, tip);
    t->setForeColor(kMagenta);
  }
  t->setVisible(shown);
  if (kv::widgets::ToolbarBand* band = mainMenu_ ? mainMenu_->band(QStringLiteral("NotValued")) : nullptr)
    band->setVisible(shown);
}

// --- grid ----------------------------------------------------------------------------------------------

void ProfitLossView::RebindTable() {
  // The grid shows a clone of the rows, so that the display filter leaves
  // DisplayRecordset whole.
  if (mainRecordset_ && mainRecordset_ == displayRecordset_ && displayRecordset_->state() == adStateOpen)
    mainRecordset_ = displayRecordset_->clone();
  rebindByCurrency({"ValDate"}, [&](kv::Steps& steps) { showColumns(steps, {"StartPosition"}, withRecalc_); });
}

void ProfitLossView::FormatValue() {
  setColumnFormats({QStringLiteral("StartPosition"), QStringLiteral("OpenPosition"), QStringLiteral("Sell"),
                    QStringLiteral("Buy"), QStringLiteral("ProfitLoss"), QStringLiteral("Commission")},
                   UserContext::instance().ValueFormat());
}

void ProfitLossView::FormatRate() {
  setColumnFormats({QStringLiteral("CurrentRate")}, UserContext::instance().RateFormat());
}

void ProfitLossView::UnboundChangeData(RowValues& values) { ViewBase::UnboundChangeData(values); }

kv::Value ProfitLossView::ReportCellsWithoutValue() const {
  if (!displayRecordset_ || displayRecordset_->state() != adStateOpen) return {};
  const Recordset& rs = *displayRecordset_;
  const int caption = rs.fieldIndex(QStringLiteral("Caption")), summary = rs.fieldIndex(QStringLiteral("Summary")),
            rate = rs.fieldIndex(QStringLiteral("CurrentRate"));
  const std::vector<Bookmark> rows = rs.visibleRows();
  const auto isSummary = [&](Bookmark b) { return rs.valueAt(b, summary).toBoolOr(false); };
  // A detail row without a current rate has no value; a currency none of whose rows
  // has one has no value in USD either.
  QSet<std::int32_t> valued;
  for (Bookmark b : rows)
    if (!isSummary(b) && !rs.valueAt(b, rate).isNull()) valued.insert(rs.valueAt(b, caption).toInt32Or(0));
  std::vector<std::pair<Bookmark, QString>> cells;
  const QString profitLoss = QStringLiteral("ProfitLoss"), currentRate = QStringLiteral("CurrentRate");
  for (Bookmark b : rows) {
    if (!isSummary(b)) {
      if (rs.valueAt(b, rate).isNull()) cells.emplace_back(b, profitLoss);
      continue;
    }
    // A summary's rate of 0 is the fallback of a currency without a weighted rate.
    const kv::Value r = rs.valueAt(b, rate);
    if (r.isNull() || r.toDoubleOr(0) == 0) cells.emplace_back(b, currentRate);
    if (!valued.contains(rs.valueAt(b, caption).toInt32Or(0))) cells.emplace_back(b, profitLoss);
  }
  if (cells.empty()) return {};
  kv::Array out(0, 1, 0, static_cast<std::int32_t>(cells.size()) - 1);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    out.at(0, static_cast<std::int32_t>(i)) = kv::Value(cells[i].first);
    out.at(1, static_cast<std::int32_t>(i)) = kv::Value(cells[i].second);
  }
  return kv::Value(std::move(out));
}

}  // namespace kv::analysis::views
