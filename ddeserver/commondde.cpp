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

CommonDDE::CommonDDE(std::shared_ptr<ServiceLog> log, QDBusConnection bus, QObject* parent)
    : QObject(parent), log_(log ? std::move(log) : createServiceLog()) {
  module_ = std::make_shared<DdeModule>(log_, bus);
  formConnect_ = new frmNoneConnection();
  connect(formConnect_, &frmNoneConnection::StartConnect, this, &CommonDDE::formConnect_StartConnect);
  connect(formConnect_, &frmNoneConnection::StartStore, this, &CommonDDE::formConnect_StartStore);
  connect(formConnect_, &frmNoneConnection::ExitConnect, this, &CommonDDE::formConnect_ExitConnect);
  log_->setLogFileName(QStringLiteral("KorvaneDDE"));
  log_->storeMessageToLog(QStringLiteral("Module activation. Version: ") + versionText());
  module_->OwnerObject = this;
}

CommonDDE::~CommonDDE() {
  if (collectionAlive_) Clear();
  for (SingleRate* item : std::as_const(items_)) {
    item->DeactivateLink();
    delete item;
  }
  items_.clear();
  index_.clear();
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

SingleRate* CommonDDE::find(const QString& key) const { return index_.value(key.toLower(), nullptr); }

SingleRate* CommonDDE::item(const QString& key) const { return find(key); }

QStringList CommonDDE::keys() const {
  QStringList out;
  for (SingleRate* item : items_) out.append(item->Key());
  return out;
}

// Takes an item out of the collection; it is destroyed once the current call is done.
void CommonDDE::take(SingleRate* item) {
  items_.removeOne(item);
  index_.remove(item->Key().toLower());
  item->detach();
  item->deleteLater();
}

QString CommonDDE::Add(const QString& LinkItem, qint32 LinkID, qint16 Link_Mode, qint32 Time_Out) {
  Q_UNUSED(Time_Out);
  if (!collectionAlive_) return {};
  QString result;
  try {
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
    QPointer<SingleRate> guard(item);
    emit SetNewValue(item->LinkID(), Link_Item, Link_Value, is_Error, Err_Descr);
    if (guard) guard->setValue(Link_Value);
  }
}

qint32 CommonDDE::SetNew_Value(const QString& Link_Item, const QString& Link_Value, qint16 is_Error,
                               const QString& Err_Descr) {
  SingleRate* item = find(Link_Item);
  if (!item) return 0;  // not in the collection: no event, not processed
  emit SetNewValue(item->LinkID(), Link_Item, Link_Value, is_Error, Err_Descr);
  item = find(Link_Item);
  if (!item) return 0;
  const qint32 result = item->FlagStop() ? 0 : -32768;  // DDE_FACK as a 16-bit value
  item->setValue(Link_Value);
  return result;
}

QVariant CommonDDE::PostedMessage(const QString& New_Message) {
  emit SendMessage(New_Message);
  return {};
}

bool CommonDDE::ActivateDDE(bool Client, const QString& Service_Name, const QString& Topic_Name, qint32 DDE_TimeOut) {
  module_->ServiceName = Service_Name;
  module_->TopicName = Topic_Name;
  module_->TimeOutMs = DDE_TimeOut > 0 ? static_cast<std::uint32_t>(DDE_TimeOut) : 0u;
  module_->ClientMode = Client;
  return module_->InitializeDDEML(Client);
}

bool CommonDDE::ActivateConversation() {
  const bool ok = module_->ConnectConversation() != 0;
  isConnected_ = ok;
  if (ok) emit Connect(); else emit Disconnect();
  return ok;
}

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

void CommonDDE::showConnectWindow() {
  if (!formConnect_ || workEnded_) return;
  module_->setQuietRepeats(true);
  formConnect_->showTopmost();
}

bool CommonDDE::executeStartUp(const std::optional<QStringList>& commands) {
  startUpCommands_ = commands;
  return module_->ExecuteCommands(module_->ServiceName, kSystemTopic, commands);
}

qint32 CommonDDE::Count() const {
  if (!collectionAlive_) kv::raise(kv::err::ObjectVariableNotSet);
  return static_cast<qint32>(items_.size());
}

qint32 CommonDDE::TimeOut() const { return static_cast<qint32>(module_->TimeOutMs); }

void CommonDDE::setTimeOut(qint32 ms) { module_->TimeOutMs = ms > 0 ? static_cast<std::uint32_t>(ms) : 0u; }

void CommonDDE::stopAdvise(const QString& key) {
  if (SingleRate* item = find(key)) item->CloseLink();
}

void CommonDDE::removeItem(const QString& key) {
  SingleRate* item = find(key);
  if (!item) return;
  item->CloseLink();
  take(item);
}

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
  const int startMode = qEnvironmentVariableIsSet("DBUS_STARTER_BUS_TYPE") ? 1 : 0;
  return {QStringLiteral("KMDDEAPI"), kMajor, kMinor, kRevision, startMode,
          programPathWithoutExtension(exe.absolutePath(), exe.fileName())};
}

void CommonDDE::EndWork() {
  workEnded_ = true;
  if (formConnect_) {
    formConnect_->timerSend->stop();
    formConnect_->tmrReturn->stop();
    formConnect_->hideQuietly();
  }
  if (collectionAlive_) Clear();
  for (SingleRate* item : std::as_const(items_)) take(item);
  collectionAlive_ = false;
  if (formConnect_) formConnect_->deleteLater();
  formConnect_ = nullptr;
  module_->OwnerObject = nullptr;
}

void CommonDDE::SetTransID(const QString& ItemStr, qint32 Trans_ID) {
  if (SingleRate* item = find(ItemStr)) item->setStringHendler(Trans_ID);
}

void CommonDDE::Clear() {
  if (!collectionAlive_ || items_.isEmpty()) return;
  while (!items_.isEmpty()) {
    SingleRate* first = items_.first();
    first->DeactivateLink();
    take(first);
  }
  module_->DisconnectConversation();
}

void CommonDDE::reinitAllItems(const std::optional<QList<Link>>& links) {
  if (workEnded_) return;
  Clear();
  if (ReactivateChannel()) {
    pendingLinks_ = links;
    if (formConnect_) formConnect_->timerSend->start();
    return;
  }
  const QString text = QStringLiteral("Error activate DDE Channel. For Details See Error Log.");
  log_->storeMessageToLog(text);
  emit SendMessage(text);
}

bool CommonDDE::ReactivateChannel() {
  if (workEnded_) return false;
  if (module_->InstanceId() == 0) {
    if (module_->TopicName.isEmpty() || module_->ServiceName.isEmpty()) {
      const QString text = QStringLiteral("Error activate DDE - Service Name And (Or) Topic Name Empty.");
      log_->storeMessageToLog(text);
      emit SendMessage(text);
    } else {
      if (!ActivateDDE(module_->ClientMode, module_->ServiceName, module_->TopicName,
                       static_cast<qint32>(module_->TimeOutMs)))
        return false;
      if (startUpCommands_ && !startUpCommands_->isEmpty()) executeStartUp(startUpCommands_);
    }
  }
  return ActivateConversation();
}

void CommonDDE::ReactivateItems() {
  if (workEnded_) return;
  log_->storeMessageToLog(QStringLiteral("Start Reactivate Items"));
  const QList<QPointer<SingleRate>> all(items_.cbegin(), items_.cend());
  for (const auto& item : all) {
    if (item) item->InitLink(2);
  }
}

void CommonDDE::formConnect_StartConnect() {
  if (workEnded_ || !formConnect_ || attempting_) return;
  // The attempt waits for the server inside the module; the object may be released
  // meanwhile, so the module is held here and the object checked after each wait.
  QPointer<CommonDDE> self(this);
  const std::shared_ptr<DdeModule> module = module_;
  const std::shared_ptr<ServiceLog> log = log_;
  attempting_ = true;
  auto ended = [&] {
    if (!self) return true;
    if (workEnded_ || !formConnect_) {
      attempting_ = false;
      return true;
    }
    return false;
  };
  try {
    formConnect_->lblErrorDescription->setText(QStringLiteral("Connecting..."));
    QString error;
    const bool ok = module->ExecuteCommandsQuiet(module->ServiceName, kSystemTopic, startUpCommands_, error);
    if (ended()) return;
    if (!ok) {
      attempting_ = false;
      isConnected_ = false;
      formConnect_->lblErrorDescription->setText(error);
      PostedMessage(error);
      showConnectWindow();
      return;
    }
    const bool restored = module->ReconnectConversation();
    if (ended()) return;
    if (restored) {
      attempting_ = false;
      emit Connect();
      isConnected_ = true;
      module->setQuietRepeats(false);
      if (formConnect_) formConnect_->hideQuietly();
      // Items that never got their advise loop start again on the restored conversation.
      const QList<QPointer<SingleRate>> all(items_.cbegin(), items_.cend());
      for (const auto& item : all) {
        if (item && !item->FlagStop() && item->TransactionID() == 0 && item->StringHendler() == 0 &&
            !item->isArmed() && !item->isStarting())
          item->InitLink(item->LinkMode());
      }
      return;
    }
    module->DisconnectConversation();
    const bool opened = module->ConnectConversation() != 0;
    if (ended()) return;
    attempting_ = false;
    if (opened) {
      isConnected_ = true;
      ReactivateItems();
      emit Connect();
      module->setQuietRepeats(false);
      if (formConnect_) formConnect_->hideQuietly();
      return;
    }
    formConnect_->lblErrorDescription->setText(QStringLiteral("Reconnect Failed"));
    isConnected_ = false;
    PostedMessage(QStringLiteral("Reconnect Failed"));
    showConnectWindow();
  } catch (const std::exception& e) {
    if (self) attempting_ = false;
    log->storeErrorToLog(5, QStringLiteral("Error Start Connect. ") + QString::fromUtf8(e.what()));
  }
}

void CommonDDE::formConnect_StartStore() {
  try {
    if (!isConnected_ || module_->ConversationHandle() == 0) {
      if (formConnect_ && !workEnded_) formConnect_->timerSend->start();  // try again shortly
      return;
    }
    if (!pendingLinks_) return;
    storingLinks_ = std::move(pendingLinks_);
    pendingLinks_.reset();
    for (const Link& link : std::as_const(*storingLinks_)) {
      if (workEnded_) break;
      Add(link.first, link.second, 2, -1);
    }
  } catch (const std::exception& e) {
    log_->storeErrorToLog(5, QStringLiteral("Error Start Store. ") + QString::fromUtf8(e.what()));
  }
}

void CommonDDE::formConnect_ExitConnect() {
  Clear();
  module_->DisconnectConversation();
  module_->UninitializeDDEML();
  module_->setQuietRepeats(false);
  emit Disconnect();
  if (formConnect_) formConnect_->hideQuietly();
}

}  // namespace kv::kmdde
