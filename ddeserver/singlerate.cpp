/*
 * Runs one link item's start through DdeModule. InitLink arms a single-shot timer. Its tick calls
 * StartItemLink, which answers at once or later through a callback. attemptDone then sorts the
 * outcome: a transaction means started, a quick retry re-arms after 100 ms, a time-out re-arms
 * with a doubling delay, and a delivered value or another failure ends the attempts. CloseLink and
 * DeactivateLink cancel the pending start and set flagStop_, which later ticks and outcomes
 * respect.
 */
#include "singlerate.h"

#include <QTimer>

#include "ddemodule.h"
#include "servicelog.h"

namespace kv::kmdde {

SingleRate::SingleRate(DdeModule* module, std::shared_ptr<ServiceLog> log, QObject* parent)
    : QObject(parent), module_(module), log_(std::move(log)) {}

SingleRate::~SingleRate() {
  DeactivateLink();
  if (log_) log_->storeMessageToLog(QStringLiteral("Terminate Link [") + key_ + QStringLiteral("]."));
}

bool SingleRate::isArmed() const { return formTimer_ && formTimer_->isActive(); }

void SingleRate::arm(int ms) {
  if (!formTimer_) {
    formTimer_ = new QTimer(this);
    formTimer_->setSingleShot(true);
    // The timer is created lazily because StopLinkTimer deletes it; arm builds a new one on the
    // next call.
    connect(formTimer_, &QTimer::timeout, this, &SingleRate::formTimer_StartTime);
  }
  formTimer_->start(ms);
}

void SingleRate::StopLinkTimer() {
  if (formTimer_) {
    formTimer_->stop();
    // deleteLater, not delete: StopLinkTimer can run from inside this timer's own timeout slot
    // when a start ends synchronously.
    formTimer_->deleteLater();
    formTimer_ = nullptr;
  }
}

bool SingleRate::InitLink(std::int16_t Link_Mode) {
  linkMode_ = Link_Mode;
  if (!module_ || module_->InstanceId() == 0) return false;
  // A start still under way from an earlier InitLink is cancelled so its outcome never reaches
  // this item.
  if (startId_) {
    module_->CancelStart(startId_);
    startId_ = 0;
  }
  StopLinkTimer();
  flagStop_ = false;
  retryDelayMs_ = timeoutRetryMs;
  lastLogged_.clear();
  arm(kStartDelayMs);
  return true;
}

void SingleRate::formTimer_StartTime() {
  if (flagStop_ || !module_) return;
  // Without a live conversation (none, or one its server ended) the item waits for the
  // reconnect, which starts it again: a start on a lost conversation would fail for good.
  const auto conv = module_->ConversationHandle();
  if (conv == 0 || !module_->instance().isAlive(conv)) return;
  LinkStart now;
  // The outcome may arrive after the item is destroyed; the QPointer drops it then.
  QPointer<SingleRate> self(this);
  const std::uint32_t id = module_->StartItemLink(
      key_, conv, errorText_, linkMode_,
      [self](const LinkStart& r) {
        if (self) self->attemptDone(r);
      },
      &now);
  // A nonzero id means the outcome comes later through the callback; 0 means it is already in now.
  if (id) {
    startId_ = id;
    return;
  }
  attemptDone(now);
}

void SingleRate::attemptDone(const LinkStart& r) {
  startId_ = 0;
  errorText_ = r.errorText;
  transactionId_ = r.transactionId;
  if (r.transactionId != 0) {
    value_ = r.value;
    StopLinkTimer();
    if (!lastLogged_.isEmpty() && log_)
      log_->storeMessageToLog(QStringLiteral("Link [") + key_ + QStringLiteral("] started."));
    lastLogged_.clear();
    retryDelayMs_ = timeoutRetryMs;
    return;
  }
  if (flagStop_) return;
  if (r.retry == -1) {
    arm(kStartDelayMs);
    return;
  }
  if (r.retry == 1) {
    // An unchanged failure is not logged again, so a retry cycle logs once per change of state.
    if (r.logText != lastLogged_) {
      if (log_ && !r.logText.isEmpty()) log_->storeErrorToLog(static_cast<std::int32_t>(r.logCode), r.logText);
      if (log_) log_->storeErrorToLog(99, errorText_);
      lastLogged_ = r.logText;
    }
    arm(retryDelayMs_);
    // With the default 5000 ms the delays run 5000, 10000, 20000, 40000, 60000, 60000.
    retryDelayMs_ = std::min(retryDelayMs_ * 2, kMaxRetryMs);
    return;
  }
  // A one-shot value reached the owner, so there is nothing to retry.
  if (r.delivered) {
    StopLinkTimer();
    return;
  }
  if (log_) {
    if (!r.logText.isEmpty()) log_->storeErrorToLog(static_cast<std::int32_t>(r.logCode), r.logText);
    log_->storeErrorToLog(99, errorText_);
  }
  lastLogged_.clear();
  StopLinkTimer();
}

bool SingleRate::CloseLink() {
  StopLinkTimer();
  if (module_) {
    if (startId_) {
      module_->CancelStart(startId_);
      startId_ = 0;
    }
    // An advise start still pending is abandoned alone; a finished one, or a known string handle,
    // needs its advise loop ended.
    if (transactionId_ && module_->instance().isPending(transactionId_)) {
      // The advise start has not completed: drop only this item's transaction.
      module_->AbandonTransaction(transactionId_, key_);
    } else if (transactionId_ || stringHendler_) {
      module_->StopAdviseLoop(key_);
    }
  }
  flagStop_ = true;
  return false;
}

bool SingleRate::DeactivateLink() {
  StopLinkTimer();
  if (startId_ && module_) {
    module_->CancelStart(startId_);
    startId_ = 0;
  }
  flagStop_ = true;
  return false;
}

}  // namespace kv::kmdde
