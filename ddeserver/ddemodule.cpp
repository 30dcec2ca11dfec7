/*
 * Wraps one DDE instance for its owner: starting and ending it, registering the server name,
 * holding the main conversation, starting link items one at a time with a start-value request that
 * can become an advise loop, and running command lists over conversations of their own. Instance
 * callbacks arrive in DdeCallback and reach the owner through OwnerObject's report methods.
 * Failures go to logError and are usually posted too. Members share conv_, the single start slot
 * (startBusy_, startId_, startHandle_, startDone_) and dying_. InitializeDDEML comes first:
 * without an instance id most members return false or 0 at once.
 */
#include "ddemodule.h"

#include <QCoreApplication>
#include <QTimer>

#include "dde/ddeml.h"
#include "servicelog.h"

namespace kv::kmdde {

using namespace kv::dde;

namespace {
const QString CR = QStringLiteral("\r");
const QString CRLF = QStringLiteral("\r\n");
constexpr std::uint32_t kInstanceFlags = CBF_SKIP_CONNECT_CONFIRMS | CBF_SKIP_REGISTRATIONS |
                                         CBF_SKIP_UNREGISTRATIONS | MF_ERRORS | MF_LINKS | MF_CONV;
// Cap applied to item names, received data and queried strings before they reach the owner or a
// posted message.
constexpr int kMaxText = 255;
QString num(std::uint32_t n) { return QString::number(n); }
}  // namespace

DdeModule::DdeModule(std::shared_ptr<ServiceLog> log, QDBusConnection bus)
    : log_(std::move(log)), instance_(std::make_unique<Instance>(bus)) {}

DdeModule::~DdeModule() {
  // Cleared before the instance goes, so nothing that completes during its teardown reaches the
  // owner or a pending item start.
  OwnerObject = nullptr;
  startDone_ = nullptr;
  // Ending the instance ends the waits still under way; none of them reports to a
  // module that is going.
  dying_ = true;
  instance_.reset();
}

QString DdeModule::DdeErrorText(std::uint32_t code) { return errorText(code); }

// While on, logError skips a text equal to the last one logged; turning it off forgets that text,
// so the next error is always stored.
void DdeModule::setQuietRepeats(bool on) {
  quietRepeats_ = on;
  if (!on) lastLogged_.clear();
}

// lastLogged_ is updated even without a log; with quiet repeats on, two identical texts in a row
// store only the first.
void DdeModule::logError(std::int32_t number, const QString& text) {
  if (quietRepeats_ && text == lastLogged_) return;
  lastLogged_ = text;
  if (log_) log_->storeErrorToLog(number, text);
}

void DdeModule::post(const QString& text) {
  if (OwnerObject) OwnerObject->reportMessage(text);
}

// The log always gets its text (subject to quiet repeats); the owner gets a message only when
// postedText is not empty.
void DdeModule::report(std::uint32_t code, const QString& logText, const QString& postedText) {
  logError(static_cast<std::int32_t>(code), logText);
  if (!postedText.isEmpty()) post(postedText);
}

bool DdeModule::InitializeDDEML(bool client) {
  // A second initialisation first ends the previous instance and its conversations.
  if (instance_->id()) {
    dropStart(true);
    instance_->uninitialize();
    conv_ = 0;
  }
  const std::uint32_t r = instance_->initialize([this](const Transaction& t) { return DdeCallback(t); },
                                                kInstanceFlags);
  // Only the low 16 bits of the result decide failure; zero there means the instance is up.
  if ((r & 0xFFFF) != 0) {
    const QString text = QStringLiteral("Error activate DDEML. Error code ") + num(r) + CRLF + errorText(r);
    report(r, text, text);
    return false;
  }
  post(QStringLiteral("DDEML Active. "));
  // Only a server (client false) registers its name; a client instance never appears in the name
  // service.
  if (!client) RegisterServiceName(true);
  return true;
}

// When registering, the name is first unregistered and then registered, and only the second result
// counts; NameServiceResult ends as 1 on success and 0 on failure.
bool DdeModule::RegisterServiceName(bool reg) {
  const HSZ h = CreateStringHandle(QStringLiteral("KMDDEAPI"));
  if (reg) NameServiceResult = instance_->nameService(h, DNS_UNREGISTER) ? 1 : 0;
  NameServiceResult = instance_->nameService(h, reg ? DNS_REGISTER : DNS_UNREGISTER) ? 1 : 0;
  FreeStringHandle(h);
  if (NameServiceResult == 0) {
    const std::uint32_t code = instance_->getLastError();
    NameServiceResult = code;
    report(code, QStringLiteral("Error Register DDE Service Name. Error Code ") + num(code) + CR + errorText(code),
           QStringLiteral("Error Register Server Name. ") + errorText(code));
    NameServiceResult = 0;
    return false;
  }
  return true;
}

bool DdeModule::UninitializeDDEML() {
  if (!instance_->id()) return false;
  // A pending item start is abandoned with a retry notice before the instance ends; conv_ is
  // cleared only when ending succeeds.
  dropStart(true);
  if (instance_->uninitialize()) {
    conv_ = 0;
    post(QStringLiteral("Deactivate DDEML."));
    return true;
  }
  const std::uint32_t code = instance_->getLastError();
  const QString text = QStringLiteral("Error Deactivate DDEML. Error Description ") + errorText(code);
  report(code, text, text);
  return false;
}

// Returns 0 without an instance or on failure; a failure is logged and posted with the text that
// could not be registered.
HSZ DdeModule::CreateStringHandle(const QString& text) {
  if (!instance_->id()) return 0;
  const HSZ h = instance_->createStringHandle(text);
  if (!h) {
    const std::uint32_t code = instance_->getLastError();
    const QString t = QStringLiteral("Error DDE Register String '") + text + QStringLiteral("'. ") + errorText(code);
    report(code, t, t);
  }
  return h;
}

bool DdeModule::FreeStringHandle(HSZ h) {
  if (!instance_->id()) return false;
  if (instance_->freeStringHandle(h)) return true;
  const std::uint32_t code = instance_->getLastError();
  const QString t = QStringLiteral("Error DDE Free Register String '") + num(h) + QStringLiteral("'. Error Code ") +
                    errorText(code);
  report(h, t, t);
  return false;
}

// The handle is kept in serviceHandle_ until beginConnect hands it to its caller.
bool DdeModule::CreateServiceHandle() {
  serviceHandle_ = CreateStringHandle(ServiceName);
  return serviceHandle_ != 0;
}

// On success the caller owns both returned handles and must free them, which endConnect does; the
// members are zeroed so the module keeps no reference. The topic handle may be 0 if it could not
// be made.
bool DdeModule::beginConnect(HSZ* service, HSZ* topic) {
  if (!instance_->id() || !CreateServiceHandle()) return false;
  // Opening the main conversation again never leaves the previous one open.
  if (conv_) {
    dropStart(true);
    instance_->disconnect(conv_);
    conv_ = 0;
  }
  *service = serviceHandle_;
  *topic = topicHandle_ = CreateStringHandle(TopicName);
  serviceHandle_ = topicHandle_ = 0;
  return true;
}

// Failure: reported, handles freed, 0 returned. Success: the conversation becomes conv_ and gets
// callbacks; if enabling them fails, it is disconnected again and 0 is returned.
HCONV DdeModule::endConnect(HCONV c, std::uint32_t code, HSZ service, HSZ topic) {
  if (!c) {
    report(code, QStringLiteral("Error Activate Conversation. Error Code ") + num(code) + CR + errorText(code),
           QStringLiteral("Error Activate Conversation. Error Code ") + num(code) + CRLF + errorText(code));
    if (topic) FreeStringHandle(topic);
    FreeStringHandle(service);
    return 0;
  }
  if (conv_ && conv_ != c) instance_->disconnect(conv_);  // another open finished first
  conv_ = c;
  if (EnableCallbacks()) {
    post(QStringLiteral("Conversation Active."));
    FreeStringHandle(topic);
    FreeStringHandle(service);
    return c;
  }
  DisconnectConversation();
  FreeStringHandle(service);
  return 0;
}

HCONV DdeModule::ConnectConversation() {
  HSZ service = 0, topic = 0;
  if (!beginConnect(&service, &topic)) return 0;
  const HCONV c = instance_->connect(service, topic);
  // The error code is read only when the connect failed, so a success passes 0.
  return endConnect(c, c ? 0 : instance_->getLastError(), service, topic);
}

// done gets 0 at once when the handles cannot be made or the wait cannot start; otherwise the
// completion passes its result through endConnect first.
void DdeModule::ConnectConversationAsync(std::function<void(HCONV)> done) {
  HSZ service = 0, topic = 0;
  if (!beginConnect(&service, &topic)) {
    done(0);
    return;
  }
  const bool started = instance_->connectAsync(service, topic, [this, service, topic, done](HCONV c, std::uint32_t code) {
    done(endConnect(c, code, service, topic));
  });
  if (!started) done(endConnect(0, instance_->getLastError(), service, topic));
}

// Enables every callback kind on conv_; a failure is logged and posted.
bool DdeModule::EnableCallbacks() {
  if (!instance_->id()) return false;
  if (instance_->enableCallback(conv_, EC_ENABLEALL)) return true;
  const std::uint32_t code = instance_->getLastError();
  const QString t = QStringLiteral("Error Enable CallBack. Error Code ") + errorText(code);
  report(code, t, t);
  return false;
}

bool DdeModule::DisconnectConversation() {
  if (!instance_->id() || !conv_) return false;
  // The pending item start is dropped with a retry notice; conv_ is cleared even when the
  // disconnect itself fails.
  dropStart(true);
  const bool ok = instance_->disconnect(conv_);
  conv_ = 0;
  if (ok) {
    post(QStringLiteral("Conversation Deactiving."));
    return true;
  }
  const std::uint32_t code = instance_->getLastError();
  const QString t = QStringLiteral("Error Deactivate Conversation.") + CRLF + errorText(code);
  report(code, t, t);
  return false;
}

// On success the pending start is dropped (so its item retries) before conv_ becomes the new
// handle; on failure conv_ is left as it was.
bool DdeModule::endReconnect(HCONV c, std::uint32_t code) {
  if (c) {
    dropStart(true);
    conv_ = c;
    post(QStringLiteral("Reconnect DDE."));
    return true;
  }
  report(code, QStringLiteral("Error Reinit DDE. Error Description ") + errorText(code),
         QStringLiteral("Error Reconnect DDE. Error Description ") + errorText(code));
  return false;
}

bool DdeModule::ReconnectConversation() {
  if (!instance_->id() || !conv_) return false;
  const HCONV c = instance_->reconnect(conv_);
  return endReconnect(c, c ? 0 : instance_->getLastError());
}

void DdeModule::ReconnectConversationAsync(std::function<void(bool)> done) {
  if (!instance_->id() || !conv_) {
    done(false);
    return;
  }
  const HCONV old = conv_;
  const bool started = instance_->reconnectAsync(old, [this, old, done](HCONV c, std::uint32_t code) {
    // A conversation replaced meanwhile is not taken back.
    if (c && conv_ != old) {
      instance_->disconnect(c);
      done(false);
      return;
    }
    done(endReconnect(c, code));
  });
  if (!started) done(endReconnect(0, instance_->getLastError()));
}

// Does nothing unless a start is pending. done is moved out and the slot cleared before it is
// called, so that callback can start the next item without meeting startBusy_.
void DdeModule::dropStart(bool notify) {
  if (!startBusy_ || !startId_) return;
  instance_->abandonTransaction(0, startId_);
  if (startHandle_) instance_->freeStringHandle(startHandle_);
  startBusy_ = false;
  startId_ = 0;
  startHandle_ = 0;
  LinkDone done = std::move(startDone_);
  startDone_ = nullptr;
  if (notify && done) {
    // The item tries again shortly (on the conversation there is by then, if any).
    LinkStart r;
    r.retry = -1;
    done(r);
  }
}

// Drops the start only when the id is still the current one, and without notifying its item.
void DdeModule::CancelStart(std::uint32_t startId) {
  if (startId && startId == startId_) dropStart(false);
}

// One start at a time: while busy, the caller gets retry -1 and 0. A return of 0 means the result
// is already in *now; a non-zero id means it comes later through done, after finishStart has
// reported to the owner.
std::uint32_t DdeModule::StartItemLink(const QString& item, HCONV conv, const QString& errorText,
                                       std::int16_t linkMode, LinkDone done, LinkStart* now) {
  *now = LinkStart{};
  now->errorText = errorText;
  if (startBusy_) {
    now->retry = -1;
    return 0;
  }
  startBusy_ = true;
  const HSZ h = CreateStringHandle(item);
  if (!h) {
    now->errorText = QStringLiteral("Error Register String Item.");
    startBusy_ = false;
    return 0;
  }
  const std::uint32_t id = instance_->requestAsync(
      conv, h, CF_TEXT, TimeOutMs, [this, item, h, linkMode, errorText](std::uint32_t error, const QByteArray& data) {
        // The slot is emptied before finishStart, which reports to the owner; done is called last.
        LinkDone done = std::move(startDone_);
        startDone_ = nullptr;
        startId_ = 0;
        startHandle_ = 0;
        const LinkStart r = finishStart(item, h, linkMode, errorText, error, data);
        if (done) done(r);
      });
  // The request could not start, so it is finished now with the instance's last error and no data.
  if (!id) {
    *now = finishStart(item, h, linkMode, errorText, instance_->getLastError(), {});
    return 0;
  }
  startId_ = id;
  startHandle_ = h;
  startDone_ = std::move(done);
  return id;
}

// Success with link mode 2 starts an advise loop without waiting and reports isError 1; other
// modes report the value at once and mark it delivered. Failures report isError 3 when r.retry is
// non-zero and 2 otherwise. Example: a timed-out request gives retry 1, reported as (item, "", 3,
// "Error Number N. Error Get Start Value...", 1).
LinkStart DdeModule::finishStart(const QString& item, HSZ h, std::int16_t linkMode, const QString& errorIn,
                                 std::uint32_t error, const QByteArray& data) {
  LinkStart r;
  r.errorText = errorIn;
  if (error == DMLERR_NO_ERROR) {
    r.value = ReadDataHandle(data);
    startBusy_ = false;
    if (linkMode == 2) {
      std::uint32_t t = 0;
      // Without a main conversation no advise is tried and the failure code is
      // DMLERR_NO_CONV_ESTABLISHED.
      const auto ok = conv_ ? instance_->clientTransaction({}, conv_, h, CF_TEXT, XTYP_ADVSTART, TIMEOUT_ASYNC, &t)
                            : std::nullopt;
      const std::uint32_t code = ok ? 0 : (conv_ ? instance_->getLastError() : DMLERR_NO_CONV_ESTABLISHED);
      if (ok && t) {
        r.transactionId = t;
        if (OwnerObject) OwnerObject->reportInitValue(item, r.value, 1, QString(), 0);
      } else {
        const QString what = QStringLiteral("Error create Transaction.  Topic [") + item + QStringLiteral("] . ") +
                             errorText(code);
        r.logCode = code;
        r.logText = what;
        r.errorText = QStringLiteral("Error Number ") + num(code) + QStringLiteral(". ") + what;
        r.retry = conversationLost() ? 1 : 0;
        // A retried item gets an empty value and isError 3; a final failure keeps the value it did
        // read, with isError 2.
        if (OwnerObject) OwnerObject->reportInitValue(item, r.retry ? QString() : r.value, r.retry ? 3 : 2, r.errorText,
                                                      static_cast<std::int16_t>(r.retry));
      }
    } else {
      r.delivered = true;
      if (OwnerObject) OwnerObject->reportInitValue(item, r.value, 1, errorIn, 0);
    }
    FreeStringHandle(h);
    return r;
  }
  const QString what = QStringLiteral("Error Get Start Value.  Topic [") + item + QStringLiteral("] . ") + errorText(error);
  r.logCode = error;
  r.logText = what;
  r.errorText = QStringLiteral("Error Number ") + num(error) + QStringLiteral(". ") + what;
  // Timeouts retry (1), reentrancy retries shortly (-1), and any other error is final (0) unless
  // the next check applies.
  r.retry = isTimeoutError(error) ? 1 : (error == DMLERR_REENTRANCY ? -1 : 0);
  // A start that failed because its server ended the conversation is tried again once
  // the conversation is back, like one that timed out.
  if (r.retry == 0 && conversationLost()) r.retry = 1;
  if (OwnerObject) {
    if (r.retry != 0) OwnerObject->reportInitValue(item, QString(), 3, r.errorText, static_cast<std::int16_t>(r.retry));
    else OwnerObject->reportInitValue(item, QString(), 2, r.errorText, 0);
  }
  FreeStringHandle(h);
  startBusy_ = false;
  return r;
}

// False when no conversation is held; true only when one is held but the instance no longer
// reports it alive.
bool DdeModule::conversationLost() const { return conv_ != 0 && !instance_->isAlive(conv_); }

// Abandons only a transaction still pending; the item text is not used and the result is always
// true.
bool DdeModule::AbandonTransaction(std::uint32_t transactionId, const QString&) {
  if (transactionId && instance_->id() && instance_->isPending(transactionId))
    instance_->abandonTransaction(conv_, transactionId);
  return true;
}

// Only on a live main conversation; the stop's completion is ignored, and the handle is freed
// right after the stop starts.
void DdeModule::StopAdviseLoop(const QString& item) {
  if (!instance_->id() || !conv_ || !instance_->isAlive(conv_)) return;
  const HSZ h = instance_->createStringHandle(item);
  instance_->transactAsync(conv_, h, XTYP_ADVSTOP, {}, CF_TEXT, TimeOutMs, [](std::uint32_t, const QByteArray&) {});
  instance_->freeStringHandle(h);
}

// A failure of the command conversation: posted, or (quiet) logged and kept in *errorText.
void DdeModule::commandFailure(std::uint32_t code, const QString& text, bool quiet, QString* errorText) {
  if (quiet) {
    logError(static_cast<std::int32_t>(code), text);
    *errorText = text;
  } else {
    report(code, text, text);
  }
}

QString DdeModule::connectFailureText(std::uint32_t code) {
  return QStringLiteral("Error Activate Connect. Error Code ") + num(code) + CR + kv::dde::errorText(code);
}

QString DdeModule::commandFailureText(const QString& command, std::uint32_t code) {
  return QStringLiteral("Error execute command.  Command [") + command + QStringLiteral("] . ") + CR +
         kv::dde::errorText(code);
}

QByteArray DdeModule::commandBlock(const QString& command) {
  // CF_TEXT data is 8-bit text with its terminating zero.
  QByteArray block = toAnsi(command);
  block.append('\0');
  return block;
}

// Opens a separate conversation for the given service and topic and sends each command as an
// execute. A failed command is reported but the rest still run. Returns false only when the
// connect fails or the instance ends meanwhile (then without disconnecting).
bool DdeModule::runCommands(const QString& serviceName, const QString& topicName,
                            const std::optional<QStringList>& commandList, bool quiet, QString* errorText) {
  // Copies: the callers' values may change or go while the executes wait.
  const QString service = serviceName, topic = topicName;
  const std::optional<QStringList> commands = commandList;
  const HSZ s = CreateStringHandle(service);
  const HSZ t = CreateStringHandle(topic);
  const HCONV conv = (s && t) ? instance_->connect(s, t) : 0;
  const std::uint32_t connectError = conv ? 0 : instance_->getLastError();
  if (s) FreeStringHandle(s);
  if (t) FreeStringHandle(t);
  if (!conv) {
    // connectError is 0 when a handle could not be made, so a fixed code stands in for the report.
    const std::uint32_t code = connectError ? connectError : DMLERR_NO_CONV_ESTABLISHED;
    commandFailure(code, connectFailureText(code), quiet, errorText);
    return false;
  }
  if (commands) {
    for (const QString& command : *commands) {
      if (!instance_->clientTransaction(commandBlock(command), conv, 0, CF_TEXT, XTYP_EXECUTE, TimeOutMs)) {
        const std::uint32_t code = instance_->getLastError();
        commandFailure(code, commandFailureText(command, code), quiet, errorText);
      }
      if (!instance_->id()) return false;  // ended while waiting
    }
  }
  instance_->disconnect(conv);
  return true;
}

// The same steps without waiting: one state per run, each execute started when the
// previous one ended.
struct DdeModule::CommandRun {
  QStringList commands;
  bool quiet = false;
  // Index of the next command to start; it advances before that execute starts.
  int next = 0;
  HCONV conv = 0;
  // Text of the latest quiet failure; each failure overwrites the previous one.
  QString errorText;
  CommandsDone done;
};

void DdeModule::runCommandsAsync(const QString& service, const QString& topic,
                                 const std::optional<QStringList>& commands, bool quiet, CommandsDone done) {
  // The run is shared by the completions below, which keep it alive until done is called. An
  // absent list runs as an empty one: connect, disconnect, done(true).
  auto run = std::make_shared<CommandRun>();
  run->commands = commands.value_or(QStringList());
  run->quiet = quiet;
  run->done = std::move(done);
  const HSZ s = CreateStringHandle(service);
  const HSZ t = CreateStringHandle(topic);
  auto connected = [this, run](HCONV conv, std::uint32_t error) {
    if (!conv) {
      const std::uint32_t code = error ? error : DMLERR_NO_CONV_ESTABLISHED;
      commandFailure(code, connectFailureText(code), run->quiet, &run->errorText);
      run->done(false, run->errorText);
      return;
    }
    run->conv = conv;
    nextCommand(run);
  };
  // Without both handles no connect is tried and the error is read from the instance.
  const bool started = s && t && instance_->connectAsync(s, t, connected);
  const std::uint32_t error = started ? 0 : instance_->getLastError();
  if (s) FreeStringHandle(s);
  if (t) FreeStringHandle(t);
  if (!started) connected(0, error);
}

// Each execute's completion calls this again, so commands run strictly in order. Example: with [a,
// b] where b fails, b's failure is recorded, then next reaches 2, the conversation is disconnected
// and done(true, b's failure text) is called. While dying_, done is never called.
void DdeModule::nextCommand(const std::shared_ptr<CommandRun>& run) {
  if (dying_) return;
  if (!instance_->id()) {  // ended while waiting
    run->done(false, run->errorText);
    return;
  }
  if (run->next >= run->commands.size()) {
    instance_->disconnect(run->conv);
    run->done(true, run->errorText);
    return;
  }
  const QString command = run->commands.at(run->next++);
  auto ended = [this, run, command](std::uint32_t error, const QByteArray&) {
    if (dying_) return;
    if (error) commandFailure(error, commandFailureText(command, error), run->quiet, &run->errorText);
    nextCommand(run);
  };
  const std::uint32_t id =
      instance_->transactAsync(run->conv, 0, XTYP_EXECUTE, commandBlock(command), CF_TEXT, TimeOutMs, ended, true);
  // A start failure is handled like a failed completion, so the run goes on to the next command.
  if (!id) ended(instance_->getLastError(), {});
}

void DdeModule::ExecuteCommandsAsync(const QString& service, const QString& topic,
                                     const std::optional<QStringList>& commands, std::function<void(bool)> done) {
  // Unlike the quiet form, an absent list is refused without connecting, and the error text is not
  // passed on.
  if (!commands || !instance_->id()) {
    done(false);
    return;
  }
  runCommandsAsync(service, topic, commands, false, [done](bool ok, const QString&) { done(ok); });
}

void DdeModule::ExecuteCommandsQuietAsync(const QString& service, const QString& topic,
                                          const std::optional<QStringList>& commands, CommandsDone done) {
  if (!instance_->id()) {
    done(false, QString());
    return;
  }
  runCommandsAsync(service, topic, commands, true, std::move(done));
}

bool DdeModule::ExecuteCommands(const QString& service, const QString& topic, const std::optional<QStringList>& commands) {
  if (!commands || !instance_->id()) return false;
  try {
    return runCommands(service, topic, commands, false, nullptr);
  } catch (const std::exception& e) {
    // The box comes once the current call has returned: its client does not wait for
    // a box that may stay open a long time.
    if (log_)
      QTimer::singleShot(0, QCoreApplication::instance(),
                         [log = log_, text = QStringLiteral("Error Activate Connect. Error Number 5") + CR +
                                             QString::fromUtf8(e.what())] { log->msgActivate(text, 1, 1, 1); });
    return false;
  }
}

bool DdeModule::ExecuteCommandsQuiet(const QString& service, const QString& topic,
                                     const std::optional<QStringList>& commands, QString& errorText) {
  if (!instance_->id()) return false;
  try {
    return runCommands(service, topic, commands, true, &errorText);
  } catch (const std::exception& e) {
    // The exception becomes errorText and is logged under number 5 instead of shown in a box.
    errorText = QStringLiteral("Error Activate Connect. Error Number 5") + CR + QString::fromUtf8(e.what());
    logError(5, errorText);
    return false;
  }
}

QString DdeModule::ReadDataHandle(const QByteArray& data) {
  // At most 255 bytes; CF_TEXT ends at its terminating zero.
  QByteArray bytes = data.left(kMaxText);
  const auto zero = bytes.indexOf('\0');
  if (zero >= 0) bytes.truncate(zero);
  return fromAnsi(bytes);
}

// An empty result is treated as failure and logged with the handle, but is still returned.
QString DdeModule::QueryStringHandle(HSZ h) {
  const QString text = instance_->queryString(h).left(kMaxText);
  if (text.isEmpty()) {
    const std::uint32_t code = instance_->getLastError();
    logError(static_cast<std::int32_t>(code), QStringLiteral("Error Get String. Error Code ") + num(code) + CRLF +
                                                  errorText(code) + CRLF + QStringLiteral("Hendler: ") + num(h));
  }
  return text;
}

// Connect, advise start and unknown types answer with all bits set; advise data answers with the
// owner's result; the rest answer 0.
std::uint32_t DdeModule::DdeCallback(const Transaction& t) {
  constexpr std::uint32_t kAll = 0xFFFFFFFFu;
  switch (t.type) {
    case XTYP_CONNECT:
      post(QStringLiteral("Start Connect ") + t.str1.left(kMaxText) + QLatin1Char('|') + t.str2.left(kMaxText));
      return kAll;
    case XTYP_ADVSTART:
      post(QStringLiteral("Start Advise ") + t.str1.left(kMaxText) + QLatin1Char('|') + t.str2.left(kMaxText));
      return kAll;
    case XTYP_ADVDATA:
      if (!OwnerObject) return 0;
      // Data present goes to the owner as isError 1; missing data goes as isError 2 with a fixed
      // description.
      if (t.hasData)
        return static_cast<std::uint32_t>(OwnerObject->reportNewValue(t.str2.left(kMaxText), ReadDataHandle(t.data), 1, QString()));
      return static_cast<std::uint32_t>(
          OwnerObject->reportNewValue(t.str2.left(kMaxText), QString(), 2, QStringLiteral("Data Not Present")));
    case XTYP_XACT_COMPLETE:
      // Only completions on the main conversation count; hsz2 is passed to the owner as the
      // transaction id.
      if (t.hasData && t.conv == conv_) {
        const QString item = t.str2.left(kMaxText);
        post(QStringLiteral("Start Advise Loop [") + item + QLatin1Char(']'));
        if (OwnerObject) OwnerObject->reportTransaction(item, static_cast<std::int32_t>(t.hsz2));
      }
      return 0;
    case XTYP_DISCONNECT:
      // Only the main conversation's end reaches the owner; conv_ itself is not cleared here.
      if (t.conv == conv_ && conv_ != 0) {
        post(QStringLiteral("DDE Disconnect conversation"));
        if (OwnerObject) OwnerObject->reportTerminate();
      }
      return 0;
    case XTYP_ADVSTOP:
      if (t.hsz1 && t.hsz2) post(QStringLiteral("Stop Advise Loop. Link ") + t.str2.left(kMaxText));
      return 0;
    case XTYP_ERROR:
      post(QStringLiteral("DDE Eror"));
      return 0;
    case XTYP_REQUEST:
    case XTYP_ADVREQ:
      return 0;
    default:
      return kAll;
  }
}

}  // namespace kv::kmdde
