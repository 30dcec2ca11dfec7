/*
 * Keeps a collection of SingleRate items, each an item string linked to a DDE server through the
 * shared DdeModule, and passes the server's values to its own clients as SetNewValue signals.
 * Items are held three ways: items_ in insertion order, index_ by lowercased key, and bySpelling_
 * as a cache of exact spellings already seen. Add and take keep all three in step. Set-up runs
 * ActivateDDE, then the conversation, optional start-up commands on the System topic, then Add per
 * item. When the server ends the link, the frmNoneConnection window drives the reconnect attempts
 * and the later storing of pending links; after EndWork, later calls return early on workEnded_.
 */
#include "commondde.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QTimer>

#include "automation/error.h"
#include "noneconnection.h"
#include "servicelog.h"
#include "singlerate.h"

namespace kv::kmdde {

namespace {
const QString kSystemTopic = QStringLiteral("System");
}

// Without a log passed in, a new service log is created, and the module shares the same log. The
// window's three signals are wired here; EndWork or the destructor later releases the window.
CommonDDE::CommonDDE(std::shared_ptr<ServiceLog> log, QDBusConnection bus, QObject* parent)
    : QObject(parent), log_(log ? std::move(log) : createServiceLog()) {
  module_ = std::make_shared<DdeModule>(log_, bus);
  formConnect_ = new frmNoneConnection();
  connect(formConnect_, &frmNoneConnection::StartConnect, this, &CommonDDE::formConnect_StartConnect);
  connect(formConnect_, &frmNoneConnection::StartStore, this, &CommonDDE::formConnect_StartStore);
  connect(formConnect_, &frmNoneConnection::ExitConnect, this, &CommonDDE::formConnect_ExitConnect);
  log_->setLogFileName(QStringLiteral("KorvaneDDE"));
  log_->storeMessageToLog(QStringLiteral("Module activation. Version: ") + versionText());
  // Cleared again in EndWork and in the destructor, so the module stops pointing at this object.
  module_->OwnerObject = this;
}

// Clear runs only while the collection is open. The loop below deletes any items that remain
// directly, because no event loop may run after this point.
CommonDDE::~CommonDDE() {
  if (collectionAlive_) Clear();
  for (SingleRate* item : std::as_const(items_)) {
    item->DeactivateLink();
    delete item;
  }
  items_.clear();
  index_.clear();
  bySpelling_.clear();
  if (formConnect_) {
    formConnect_->hideQuietly();
    formConnect_->deleteLater();  // it may be the sender of the signal being handled
  }
  module_->OwnerObject = nullptr;
  log_->storeMessageToLog(QStringLiteral("Module deactivation. Version: ") + versionText());
}

QString CommonDDE::versionText() const {
  return QStringLiteral("%1.%2.%3.").arg(kMajor).arg(kMinor).arg(kRevision);
}

SingleRate* CommonDDE::find(const QString& key) const {
  // The server names an item as it was added: its spelling is looked up as it comes
  // before the case-folded key (folding is the cost of every update otherwise).
  if (SingleRate* item = bySpelling_.value(key, nullptr)) return item;
  SingleRate* item = index_.value(key.toLower(), nullptr);
  // The cache is filled inside a const method and grows with every distinct spelling that hits;
  // take removes all spellings of an item.
  if (item) bySpelling_.insert(key, item);
  return item;
}

SingleRate* CommonDDE::item(const QString& key) const { return find(key); }

// Keys come back in their original spelling and in the order the items were added.
QStringList CommonDDE::keys() const {
  QStringList out;
  for (SingleRate* item : items_) out.append(item->Key());
  return out;
}

// Takes an item out of the collection; it is destroyed once the current call is done.
void CommonDDE::take(SingleRate* item) {
  items_.removeOne(item);
  index_.remove(item->Key().toLower());
  // Every cached spelling that points at the item goes, not only the one it was added under.
  bySpelling_.removeIf([item](const auto& entry) { return entry.value() == item; });
  item->detach();
  item->deleteLater();
}

// Returns the key on success, and an empty string once the collection is closed; Time_Out is
// ignored. The item enters all three containers before InitLink, so find can reach it during
// InitLink. If InitLink throws, the error is logged, the item stays in the collection and the key
// is still returned, but InitItem is not emitted.
QString CommonDDE::Add(const QString& LinkItem, qint32 LinkID, qint16 Link_Mode, qint32 Time_Out) {
  Q_UNUSED(Time_Out);
  if (!collectionAlive_) return {};
  QString result;
  try {
    // A key held in any case spelling is removed first, so adding "EUR/USD" after "eur/usd"
    // replaces the old item.
    if (find(LinkItem)) removeItem(LinkItem);  // an item string is never held twice
    auto* item = new SingleRate(module_.get(), log_);
    item->setKey(LinkItem);
    item->setLinkID(LinkID);
    items_.append(item);
    index_.insert(LinkItem.toLower(), item);
    lastLinkItem_ = LinkItem;
    result = LinkItem;
    item->InitLink(Link_Mode);
  } catch (const std::exception& e) {
    log_->storeErrorToLog(5, QStringLiteral("Error activate new item [") + LinkItem + QStringLiteral("]: ") +
                                 QString::fromUtf8(e.what()));
    return result;
  }
  emit InitItem(LinkItem);
  return result;
}

// Delivers a value the server sent for an item. For an unknown item, or one whose link mode is not
// 2, the value is passed on once, and with Replay 0 the item is then removed. In that branch
// EndLinks fires whenever the open collection ends up empty, even when the item was unknown.
// Mode-2 items pass on every value, or, with notSendEqu_ set, only values that differ from the
// last one stored.
void CommonDDE::GetInitValue(const QString& Link_Item, const QString& Link_Value, qint16 is_Error,
                             const QString& Err_Descr, qint16 Replay) {
  SingleRate* item = find(Link_Item);
  const bool oneShot = !item || item->LinkMode() != 2;
  if (oneShot) {
    if (item) {
      const qint32 id = item->LinkID();
      emit SetNewValue(id, Link_Item, Link_Value, is_Error, Err_Descr);
      if (Replay == 0) removeItem(Link_Item);
    }
    if (collectionAlive_ && items_.isEmpty()) emit EndLinks();
    return;
  }
  if (!notSendEqu_) {
    emit SetNewValue(item->LinkID(), Link_Item, Link_Value, is_Error, Err_Descr);
    return;
  }
  if (item->Value() != Link_Value) {
    // A slot connected to SetNewValue may remove the item; the guard skips setValue if the item
    // was destroyed while the signal was handled.
    QPointer<SingleRate> guard(item);
    emit SetNewValue(item->LinkID(), Link_Item, Link_Value, is_Error, Err_Descr);
    if (guard) guard->setValue(Link_Value);
  }
}

// Returns -32768 when the item's FlagStop is off, and 0 when it is on or when the item is gone
// before or after the signal.
qint32 CommonDDE::SetNew_Value(const QString& Link_Item, const QString& Link_Value, qint16 is_Error,
                               const QString& Err_Descr) {
  SingleRate* item = find(Link_Item);
  if (!item) return 0;  // not in the collection: no event, not processed
  emit SetNewValue(item->LinkID(), Link_Item, Link_Value, is_Error, Err_Descr);
  // Looked up again because a slot on SetNewValue may have removed the item.
  item = find(Link_Item);
  if (!item) return 0;
  const qint32 result = item->FlagStop() ? 0 : -32768;  // DDE_FACK as a 16-bit value
  item->setValue(Link_Value);
  return result;
}

// Gives the item string (argument 1) for a SetNewValue event whose fourth argument reads as 1, an
// unreadable value counting as 0; every other event gets an empty key.
QString CommonDDE::eventKey(const QString& name, const std::vector<kv::Value>& args) const {
  // The item as the server spells it (one item, one spelling).
  if (args.size() < 4 || name != QLatin1String("SetNewValue") || args[3].toInt32Or(0) != 1) return {};
  return args[1].toStringOr();
}

QVariant CommonDDE::PostedMessage(const QString& New_Message) {
  emit SendMessage(New_Message);
  return {};
}

// The names, mode and timeout stay in the module, so ReactivateChannel can repeat the activation
// with them. A timeout of zero or below is stored as 0.
bool CommonDDE::ActivateDDE(bool Client, const QString& Service_Name, const QString& Topic_Name, qint32 DDE_TimeOut) {
  module_->ServiceName = Service_Name;
  module_->TopicName = Topic_Name;
  module_->TimeOutMs = DDE_TimeOut > 0 ? static_cast<std::uint32_t>(DDE_TimeOut) : 0u;
  module_->ClientMode = Client;
  return module_->InitializeDDEML(Client);
}

void CommonDDE::connectedOrNot(bool ok) {
  isConnected_ = ok;
  if (ok) emit Connect(); else emit Disconnect();
}

bool CommonDDE::ActivateConversation() {
  const bool ok = module_->ConnectConversation() != 0;
  connectedOrNot(ok);
  return ok;
}

// done runs even when this object has been destroyed before the conversation answers; only the
// state update is skipped.
void CommonDDE::activateConversationAsync(std::function<void(bool)> done) {
  QPointer<CommonDDE> self(this);
  module_->ConnectConversationAsync([self, done](kv::dde::HCONV c) {
    if (self) self->connectedOrNot(c != 0);
    done(c != 0);
  });
}

// Handles three members asynchronously, matching names case-insensitively, and returns false for
// any other name, or for more than one argument, so the caller falls back to its usual path.
// ActivateConversation called with an argument also returns false.
bool CommonDDE::invokeAsync(const QString& name, const std::vector<kv::Value>& args, Done done, Fail fail) {
  auto is = [&](const char* member) { return name.compare(QLatin1String(member), Qt::CaseInsensitive) == 0; };
  if (args.size() > 1) return false;  // the usual call reports the wrong count
  const kv::Value arg = args.empty() ? kv::Value() : args.front();
  try {
    if (is("ActivateConversation") && args.empty()) {
      activateConversationAsync([done](bool ok) { done(kv::Value(ok), {}); });
      return true;
    }
    if (is("DDEPerference")) {
      std::optional<QStringList> commands;
      try {
        // An argument that cannot be read as commands becomes no commands, rather than failing the
        // call.
        commands = commandsFrom(arg);
      } catch (const kv::AutomationError&) {
        commands.reset();
      }
      executeStartUpAsync(commands, [done](bool ok) { done(kv::Value(ok), {}); });
      return true;
    }
    if (is("ReinitAllItems")) {
      reinitAllItemsAsync(linksFrom(arg), [done] { done(kv::Value(), {}); });
      return true;
    }
  } catch (const kv::AutomationError& e) {
    fail(e.number(), e.description());
    return true;
  }
  return false;
}

// Returns the result of the uninitialisation; the items are cleared afterwards in either case.
bool CommonDDE::DeActivateDDE() {
  module_->DisconnectConversation();
  const bool ok = module_->UninitializeDDEML();
  Clear();
  return ok;
}

void CommonDDE::ConversationTerminate() {
  emit Disconnect();
  isConnected_ = false;
  if (formConnect_) formConnect_->lblErrorDescription->setText(QStringLiteral("DDE Server Terminate Link."));
  showConnectWindow();
}

// Does nothing after EndWork. Quiet repeats stay on while the window shows, and are switched off
// again on a successful attempt or on exit.
void CommonDDE::showConnectWindow() {
  if (!formConnect_ || workEnded_) return;
  module_->setQuietRepeats(true);
  formConnect_->showTopmost();
}

// The commands are kept, so reactivations and reconnect attempts send the same set again.
bool CommonDDE::executeStartUp(const std::optional<QStringList>& commands) {
  startUpCommands_ = commands;
  return module_->ExecuteCommands(module_->ServiceName, kSystemTopic, commands);
}

void CommonDDE::executeStartUpAsync(const std::optional<QStringList>& commands, std::function<void(bool)> done) {
  startUpCommands_ = commands;
  module_->ExecuteCommandsAsync(module_->ServiceName, kSystemTopic, commands, std::move(done));
}

// Raises an error once EndWork has closed the collection.
qint32 CommonDDE::Count() const {
  if (!collectionAlive_) kv::raise(kv::err::ObjectVariableNotSet);
  return static_cast<qint32>(items_.size());
}

qint32 CommonDDE::TimeOut() const { return static_cast<qint32>(module_->TimeOutMs); }

void CommonDDE::setTimeOut(qint32 ms) { module_->TimeOutMs = ms > 0 ? static_cast<std::uint32_t>(ms) : 0u; }

// Closes the link but keeps the item, so the key stays in the collection.
void CommonDDE::stopAdvise(const QString& key) {
  if (SingleRate* item = find(key)) item->CloseLink();
}

void CommonDDE::removeItem(const QString& key) {
  SingleRate* item = find(key);
  if (!item) return;
  item->CloseLink();
  take(item);
}

// For example, folder "C:\app" and file "kv.exe" give "C:\app\kv". The backslash is used only when
// the folder has backslashes and no slash. A dot at position 0 is not treated as an extension, so
// ".profile" stays whole.
QString CommonDDE::programPathWithoutExtension(const QString& folder, const QString& fileName) {
  const QChar sep = folder.contains(QLatin1Char('\\')) && !folder.contains(QLatin1Char('/')) ? QLatin1Char('\\')
                                                                                              : QLatin1Char('/');
  QString base = fileName;
  const auto dot = base.lastIndexOf(QLatin1Char('.'));
  if (dot > 0) base.truncate(dot);
  return folder.endsWith(sep) ? folder + base : folder + sep + base;
}

QVariantList CommonDDE::GetVersion() const {
  const QFileInfo exe(QCoreApplication::applicationFilePath());
  // The bus sets DBUS_STARTER_BUS_TYPE when it starts a service by activation, so 1 means the
  // process was started that way.
  const int startMode = qEnvironmentVariableIsSet("DBUS_STARTER_BUS_TYPE") ? 1 : 0;
  return {QStringLiteral("KMDDEAPI"), kMajor, kMinor, kRevision, startMode,
          programPathWithoutExtension(exe.absolutePath(), exe.fileName())};
}

// workEnded_ is set first, so callbacks already in flight stop at their next check; the timers are
// stopped before the items go.
void CommonDDE::EndWork() {
  workEnded_ = true;
  if (formConnect_) {
    formConnect_->timerSend->stop();
    formConnect_->tmrReturn->stop();
    formConnect_->hideQuietly();
  }
  if (collectionAlive_) Clear();
  for (SingleRate* item : std::as_const(items_)) take(item);
  // From here on, Add returns an empty string and Count raises.
  collectionAlive_ = false;
  if (formConnect_) formConnect_->deleteLater();
  formConnect_ = nullptr;
  module_->OwnerObject = nullptr;
}

void CommonDDE::SetTransID(const QString& ItemStr, qint32 Trans_ID) {
  if (SingleRate* item = find(ItemStr)) item->setStringHendler(Trans_ID);
}

// Does nothing when the collection is closed or empty; in that case the conversation is also left
// connected.
void CommonDDE::Clear() {
  if (!collectionAlive_ || items_.isEmpty()) return;
  while (!items_.isEmpty()) {
    SingleRate* first = items_.first();
    // Each link is deactivated before its item is taken, and the loop repeats until the collection
    // is empty; the conversation is disconnected only after that.
    first->DeactivateLink();
    take(first);
  }
  module_->DisconnectConversation();
}

// A failed reactivation is logged and announced. The links are kept in pendingLinks_ for
// formConnect_StartStore when the channel came back or a reconnect is under way; otherwise they
// are discarded.
void CommonDDE::storeLinksOrDrop(bool reactivated, const std::optional<QList<Link>>& links) {
  if (!reactivated) {
    const QString text = QStringLiteral("Error activate DDE Channel. For Details See Error Log.");
    log_->storeMessageToLog(text);
    emit SendMessage(text);
  }
  // A table that cannot be stored now waits for the reconnect when the lost-connection
  // window is trying one: dropped, its links would be lost for good once the server is
  // back.
  const bool reconnecting = formConnect_ && !workEnded_ && (formConnect_->tmrReturn->isActive() || attempting_);
  if (!reactivated && !reconnecting) return;
  // Replaces any set still waiting from an earlier call.
  pendingLinks_ = links;
  if (formConnect_) formConnect_->timerSend->start();
}

void CommonDDE::reinitAllItems(const std::optional<QList<Link>>& links) {
  if (workEnded_) return;
  Clear();
  storeLinksOrDrop(ReactivateChannel(), links);
}

void CommonDDE::reinitAllItemsAsync(const std::optional<QList<Link>>& links, std::function<void()> done) {
  if (workEnded_) {
    done();
    return;
  }
  Clear();
  QPointer<CommonDDE> self(this);
  ReactivateChannelAsync([self, links, done](bool ok) {
    if (self) self->storeLinksOrDrop(ok, links);
    done();
  });
}

// With no DDE instance and no service or topic name the reactivation says so and goes
// on to the conversation (which then fails).
bool CommonDDE::channelNamesMissing() {
  if (!module_->TopicName.isEmpty() && !module_->ServiceName.isEmpty()) return false;
  const QString text = QStringLiteral("Error activate DDE - Service Name And (Or) Topic Name Empty.");
  log_->storeMessageToLog(text);
  emit SendMessage(text);
  return true;
}

// An instance id of 0 means there is no DDE instance yet, so activation runs first with the stored
// settings. The start-up commands are repeated only after such a fresh activation.
bool CommonDDE::ReactivateChannel() {
  if (workEnded_) return false;
  if (module_->InstanceId() == 0 && !channelNamesMissing()) {
    if (!ActivateDDE(module_->ClientMode, module_->ServiceName, module_->TopicName,
                     static_cast<qint32>(module_->TimeOutMs)))
      return false;
    if (startUpCommands_ && !startUpCommands_->isEmpty()) executeStartUp(startUpCommands_);
  }
  return ActivateConversation();
}

void CommonDDE::ReactivateChannelAsync(std::function<void(bool)> done) {
  if (workEnded_) {
    done(false);
    return;
  }
  QPointer<CommonDDE> self(this);
  auto converse = [self, done] {
    if (self) self->activateConversationAsync(done);
    else done(false);
  };
  if (module_->InstanceId() == 0 && !channelNamesMissing()) {
    if (!ActivateDDE(module_->ClientMode, module_->ServiceName, module_->TopicName,
                     static_cast<qint32>(module_->TimeOutMs))) {
      done(false);
      return;
    }
    if (startUpCommands_ && !startUpCommands_->isEmpty()) {
      // The result of the start-up commands is ignored; the conversation is attempted either way.
      executeStartUpAsync(startUpCommands_, [converse](bool) { converse(); });
      return;
    }
  }
  converse();
}

void CommonDDE::ReactivateItems() {
  if (workEnded_) return;
  log_->storeMessageToLog(QStringLiteral("Start Reactivate Items"));
  // Copied into guarded pointers because InitLink may remove or destroy items while the loop runs.
  // Every item restarts in mode 2, whatever its own mode.
  const QList<QPointer<SingleRate>> all(items_.cbegin(), items_.cend());
  for (const auto& item : all) {
    if (item) item->InitLink(2);
  }
}

// The reconnect attempt: the "System" topic first (does the server answer at all?),
// then the old conversation restored, else a new one. Every wait ends in a callback, so
// an attempt never holds up another object's work; the object may be released
// meanwhile, which each step checks.
void CommonDDE::formConnect_StartConnect() {
  // attempting_ blocks overlapping attempts. Each path that ends an attempt resets it:
  // attemptFailed, attemptSucceeded, a thrown step, or a step that finds the work ended or the
  // window gone.
  if (workEnded_ || !formConnect_ || attempting_) return;
  attempting_ = true;
  QPointer<CommonDDE> self(this);
  const std::shared_ptr<ServiceLog> log = log_;
  // Runs one step of the attempt unless it has ended; a failing step is logged and ends it.
  auto step = [self, log](auto body) {
    return [self, log, body](auto... results) {
      if (!self) return;
      if (self->workEnded_ || !self->formConnect_) {
        self->attempting_ = false;
        return;
      }
      try {
        body(results...);
      } catch (const std::exception& e) {
        self->attempting_ = false;
        log->storeErrorToLog(5, QStringLiteral("Error Start Connect. ") + QString::fromUtf8(e.what()));
      }
    };
  };
  // Built innermost first, because each earlier step captures the next one as its callback:
  // answered, then restored, then opened.
  auto opened = step([self](kv::dde::HCONV c) {
    if (c) self->attemptSucceeded(false);
    else self->attemptFailed(QStringLiteral("Reconnect Failed"));
  });
  auto restored = step([self, opened](bool ok) {
    if (ok) {
      self->attemptSucceeded(true);
      return;
    }
    self->module_->DisconnectConversation();
    self->module_->ConnectConversationAsync(opened);
  });
  auto answered = step([self, restored](bool ok, const QString& error) {
    if (!ok) self->attemptFailed(error);
    else self->module_->ReconnectConversationAsync(restored);
  });
  // The first step is called at once; the rest run from module callbacks.
  step([self, answered] {
    self->formConnect_->lblErrorDescription->setText(QStringLiteral("Connecting..."));
    self->module_->ExecuteCommandsQuietAsync(self->module_->ServiceName, kSystemTopic, self->startUpCommands_, answered);
  })();
}

// Posts the text as a message and shows the window again, so it can make another attempt.
void CommonDDE::attemptFailed(const QString& text) {
  attempting_ = false;
  isConnected_ = false;
  if (formConnect_) formConnect_->lblErrorDescription->setText(text);
  PostedMessage(text);
  showConnectWindow();
}

// restored is true when the old conversation came back. On a new conversation, every item is
// restarted in mode 2 through ReactivateItems, before Connect is emitted.
void CommonDDE::attemptSucceeded(bool restored) {
  attempting_ = false;
  isConnected_ = true;
  if (restored) {
    // DDE restored the conversation and its advise loops; items without a loop on it
    // (never started, or their start was under way when the conversation ended) start
    // again on it.
    emit Connect();
    const QList<QPointer<SingleRate>> all(items_.cbegin(), items_.cend());
    const kv::dde::HCONV conv = module_->ConversationHandle();
    for (const auto& item : all) {
      if (item && !item->FlagStop() && !item->isArmed() && !item->isStarting() &&
          !module_->instance().isAdvised(conv, item->Key()))
        item->InitLink(item->LinkMode());
    }
  } else {
    ReactivateItems();
    emit Connect();
  }
  module_->setQuietRepeats(false);
  if (formConnect_) formConnect_->hideQuietly();
}

void CommonDDE::formConnect_StartStore() {
  try {
    // Before the conversation is up, the store waits for the timer to fire again instead of adding
    // links that would fail.
    if (!isConnected_ || module_->ConversationHandle() == 0) {
      if (formConnect_ && !workEnded_) formConnect_->timerSend->start();  // try again shortly
      return;
    }
    if (!pendingLinks_) return;
    // The set is moved out and reset before the adds, so a set stored during them waits for the
    // next run instead of being lost or added twice.
    storingLinks_ = std::move(pendingLinks_);
    pendingLinks_.reset();
    for (const Link& link : std::as_const(*storingLinks_)) {
      if (workEnded_) break;
      // Each link is added in mode 2; Add replaces any item that already holds the same key.
      Add(link.first, link.second, 2, -1);
    }
  } catch (const std::exception& e) {
    log_->storeErrorToLog(5, QStringLiteral("Error Start Store. ") + QString::fromUtf8(e.what()));
  }
}

// Gives up reconnecting: items cleared, DDE uninitialised, quiet repeats off, and Disconnect
// emitted.
void CommonDDE::formConnect_ExitConnect() {
  Clear();
  module_->DisconnectConversation();
  module_->UninitializeDDEML();
  module_->setQuietRepeats(false);
  emit Disconnect();
  if (formConnect_) formConnect_->hideQuietly();
}

}  // namespace kv::kmdde
