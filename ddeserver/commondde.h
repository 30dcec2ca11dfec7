#pragma once
// CommonDDE: the public class of the DDE server. A client initialises DDE, sends
// start-up commands, opens the main conversation, subscribes link items and receives
// values and status through the object's events. Each object owns its own DDE
// module (instance, conversation), its link items and its lost-connection window.

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QStringList>
#include <QVariantList>

#include <cstdint>
#include <memory>
#include <optional>

#include "automation/value.h"
#include "components/dbus.h"
#include "ddemodule.h"
#include "noneconnection.h"
#include "kv_kmdde_export.h"

namespace kv::kmdde {

class SingleRate;
class ServiceLog;

class KV_KMDDE_EXPORT CommonDDE : public QObject, public DdeOwner, public kv::com::AsyncMember, public kv::com::CoalescedEvents {
  Q_OBJECT
  Q_PROPERTY(qint32 Count READ Count)
  Q_PROPERTY(qint32 TimeOut READ TimeOut WRITE setTimeOut)
  Q_PROPERTY(bool NotSendEqu READ NotSendEqu WRITE setNotSendEqu)
  Q_PROPERTY(QString NewEnum READ NewEnum)
  Q_PROPERTY(QVariantList GetVersion READ GetVersion)
 public:
  using Link = QPair<QString, qint32>;

  explicit CommonDDE(std::shared_ptr<ServiceLog> log = nullptr, QDBusConnection bus = QDBusConnection::sessionBus(),
                     QObject* parent = nullptr);
  ~CommonDDE() override;

  // The members of the class, in the order of its interface.
  Q_INVOKABLE QString Add(const QString& LinkItem, qint32 LinkID, qint16 Link_Mode = 2, qint32 Time_Out = -1);
  Q_INVOKABLE void GetInitValue(const QString& Link_Item, const QString& Link_Value, qint16 is_Error,
                                const QString& Err_Descr, qint16 Replay = 0);
  Q_INVOKABLE qint32 SetNew_Value(const QString& Link_Item, const QString& Link_Value, qint16 is_Error,
                                  const QString& Err_Descr);
  Q_INVOKABLE QVariant PostedMessage(const QString& New_Message);
  Q_INVOKABLE bool ActivateDDE(bool Client, const QString& Service_Name = QStringLiteral("REUTER"),
                               const QString& Topic_Name = QStringLiteral("IDN"), qint32 DDE_TimeOut = 30000);
  Q_INVOKABLE bool ActivateConversation();
  Q_INVOKABLE bool DeActivateDDE();
  Q_INVOKABLE void ConversationTerminate();
  Q_INVOKABLE bool DDEPerference(const kv::Value& ArrayOfCommand);
  qint32 Count() const;
  qint32 TimeOut() const;
  void setTimeOut(qint32 ms);
  bool NotSendEqu() const { return notSendEqu_; }
  void setNotSendEqu(bool on) { notSendEqu_ = on; }
  Q_INVOKABLE void StopAdvise(const kv::Value& vntIndexKey);
  Q_INVOKABLE void Remove(const kv::Value& vntIndexKey);
  QString NewEnum() const { return lastLinkItem_; }
  QVariantList GetVersion() const;
  Q_INVOKABLE void EndWork();
  Q_INVOKABLE void SetTransID(const QString& ItemStr, qint32 Trans_ID);
  Q_INVOKABLE void Clear();
  Q_INVOKABLE void ReinitAllItems(const kv::Value& NewArray);

  // Called over the bus, the members that wait for the DDE server (ActivateConversation,
  // DDEPerference, ReinitAllItems) answer when their wait ends instead of waiting in a
  // nested event loop, so one client's wait never holds up another's.
  bool invokeAsync(const QString& name, const std::vector<kv::Value>& args, Done done, Fail fail) override;
  void activateConversationAsync(std::function<void(bool)> done);
  void executeStartUpAsync(const std::optional<QStringList>& commands, std::function<void(bool)> done);
  void reinitAllItemsAsync(const std::optional<QList<Link>>& links, std::function<void()> done);

  // Over the bus, a value (SetNewValue with is_Error 1) still waiting for a client that
  // has not taken the previous events is replaced by a later value of the same item;
  // errors and every other event always go out, in order.
  QString eventKey(const QString& name, const std::vector<kv::Value>& args) const override;

  // Typed forms of the Variant members (the Variant members convert and call these).
  bool executeStartUp(const std::optional<QStringList>& commands);
  void stopAdvise(const QString& key);
  void removeItem(const QString& key);
  void reinitAllItems(const std::optional<QList<Link>>& links);
  // Reads a command list / a link table from a Variant; throws 13 on a wrong shape.
  static std::optional<QStringList> commandsFrom(const kv::Value& value);
  static std::optional<QList<Link>> linksFrom(const kv::Value& value);

  // Inspection for the server and its tests.
  bool isConnected() const { return isConnected_; }
  bool workEnded() const { return workEnded_; }
  SingleRate* item(const QString& key) const;
  QStringList keys() const;
  DdeModule& module() { return *module_; }
  frmNoneConnection* connectWindow() const { return formConnect_; }
  // Element 5 of GetVersion for a program file in a folder.
  static QString programPathWithoutExtension(const QString& folder, const QString& fileName);

  static constexpr int kMajor = 2, kMinor = 0, kRevision = 6;

 signals:
  void InitItem(const QString& New_Link);
  void SetNewValue(qint32 Link_ID, const QString& Link_Item, const QString& New_Value, qint16 is_Error,
                   const QString& Error_Descr);
  void SendMessage(const QString& MessageText);
  void Disconnect();
  void Connect();
  void EndLinks();

 private:
  // DdeOwner
  void reportMessage(const QString& text) override { PostedMessage(text); }
  void reportInitValue(const QString& item, const QString& value, std::int16_t isError, const QString& errorText,
                       std::int16_t replay) override {
    GetInitValue(item, value, isError, errorText, replay);
  }
  std::int32_t reportNewValue(const QString& item, const QString& value, std::int16_t isError,
                              const QString& errorText) override {
    return SetNew_Value(item, value, isError, errorText);
  }
  void reportTerminate() override { ConversationTerminate(); }
  void reportTransaction(const QString& item, std::int32_t id) override { SetTransID(item, id); }

  void formConnect_StartConnect();
  void formConnect_StartStore();
  void formConnect_ExitConnect();
  bool ReactivateChannel();
  void ReactivateChannelAsync(std::function<void(bool)> done);
  bool channelNamesMissing();
  void connectedOrNot(bool ok);
  void storeLinksOrDrop(bool reactivated, const std::optional<QList<Link>>& links);
  void attemptFailed(const QString& text);
  void attemptSucceeded(bool restored);
  void ReactivateItems();
  void showConnectWindow();

  SingleRate* find(const QString& key) const;
  SingleRate* at(const kv::Value& indexOrKey) const;
  void take(SingleRate* item);
  QString versionText() const;

  std::shared_ptr<ServiceLog> log_;
  // Shared so that a reconnect attempt waiting inside the module outlives this object's
  // release during the wait.
  std::shared_ptr<DdeModule> module_;
  // The collection: items in order, looked up by key without regard to case.
  bool collectionAlive_ = true;
  QList<SingleRate*> items_;
  QHash<QString, SingleRate*> index_;                // lower-cased key -> item
  mutable QHash<QString, SingleRate*> bySpelling_;   // keys as looked up -> item
  QString lastLinkItem_;
  std::optional<QStringList> startUpCommands_;
  std::optional<QList<Link>> pendingLinks_;
  std::optional<QList<Link>> storingLinks_;
  bool isConnected_ = false;
  bool notSendEqu_ = false;
  bool workEnded_ = false;
  bool attempting_ = false;  // a reconnect attempt is under way
  QPointer<frmNoneConnection> formConnect_;
};

}  // namespace kv::kmdde
