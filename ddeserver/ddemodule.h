#pragma once
// The DDE conversation layer of the DDE server: one DDE instance, the main
// conversation, the start of link items, executes on conversations of their own,
// the service name in server mode, and the callback that reports back to the owner.
// Each CommonDDE object owns one module, so callbacks always reach the object they
// belong to.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "dde/instance.h"
#include "kv_kmdde_export.h"

namespace kv::kmdde {

class ServiceLog;

// What the module reports to (implemented by CommonDDE).
class DdeOwner {
 public:
  virtual ~DdeOwner() = default;
  virtual void reportMessage(const QString& text) = 0;  // PostedMessage
  virtual void reportInitValue(const QString& item, const QString& value, std::int16_t isError,
                               const QString& errorText, std::int16_t replay) = 0;  // GetInitValue
  virtual std::int32_t reportNewValue(const QString& item, const QString& value, std::int16_t isError,
                                      const QString& errorText) = 0;  // SetNew_Value
  virtual void reportTerminate() = 0;                                  // ConversationTerminate
  virtual void reportTransaction(const QString& item, std::int32_t id) = 0;  // SetTransID
};

// The outcome of one link start.
struct LinkStart {
  std::uint32_t transactionId = 0;  // the advise start, 0 when none
  QString value;
  QString errorText;
  int retry = 0;           // 1 time-out, -1 quick retry, 0 none
  bool delivered = false;  // a one-shot value reached the owner
  // The failure's own log entry; the link item writes it (once per change of state).
  std::uint32_t logCode = 0;
  QString logText;
};

class KV_KMDDE_EXPORT DdeModule {
 public:
  explicit DdeModule(std::shared_ptr<ServiceLog> log, QDBusConnection bus = QDBusConnection::sessionBus());
  ~DdeModule();

  DdeOwner* OwnerObject = nullptr;
  QString ServiceName;
  QString TopicName;
  bool ClientMode = true;
  std::uint32_t TimeOutMs = 30000;
  std::uint32_t NameServiceResult = 0;

  std::uint32_t InstanceId() const { return instance_->id(); }
  kv::dde::HCONV ConversationHandle() const { return conv_; }
  bool StartBusy() const { return startBusy_; }
  kv::dde::Instance& instance() { return *instance_; }

  bool InitializeDDEML(bool client);
  bool RegisterServiceName(bool reg);
  bool UninitializeDDEML();
  kv::dde::HSZ CreateStringHandle(const QString& text);
  bool FreeStringHandle(kv::dde::HSZ h);
  bool CreateServiceHandle();
  kv::dde::HCONV ConnectConversation();
  bool EnableCallbacks();
  bool DisconnectConversation();
  bool ReconnectConversation();
  // The waiting members without a wait: the outcome goes to `done` (always called, once
  // the server answered or the time-out ran out), so waits of different objects never
  // hold each other up.
  void ConnectConversationAsync(std::function<void(kv::dde::HCONV)> done);
  void ReconnectConversationAsync(std::function<void(bool)> done);

  // Starts one link: the start value is requested without blocking and, for link
  // mode 2, the advise loop follows. Returns the start's identifier while it runs
  // (its outcome goes to `done`), or 0 with the outcome in *now.
  using LinkDone = std::function<void(const LinkStart&)>;
  std::uint32_t StartItemLink(const QString& item, kv::dde::HCONV conv, const QString& errorText,
                              std::int16_t linkMode, LinkDone done, LinkStart* now);
  // Drops a start still under way (its outcome is never reported).
  void CancelStart(std::uint32_t startId);

  // Abandons one asynchronous transaction of the main conversation; identifier 0
  // abandons nothing.
  bool AbandonTransaction(std::uint32_t transactionId, const QString& item);
  // Ends the advise loop of an item on the main conversation.
  void StopAdviseLoop(const QString& item);

  // Runs each command on a conversation of its own. nullopt = no commands.
  bool ExecuteCommands(const QString& service, const QString& topic, const std::optional<QStringList>& commands);
  bool ExecuteCommandsQuiet(const QString& service, const QString& topic, const std::optional<QStringList>& commands,
                            QString& errorText);
  using CommandsDone = std::function<void(bool ok, const QString& errorText)>;
  void ExecuteCommandsAsync(const QString& service, const QString& topic, const std::optional<QStringList>& commands,
                            std::function<void(bool)> done);
  void ExecuteCommandsQuietAsync(const QString& service, const QString& topic,
                                 const std::optional<QStringList>& commands, CommandsDone done);

  static QString ReadDataHandle(const QByteArray& data);
  QString QueryStringHandle(kv::dde::HSZ h);
  static QString DdeErrorText(std::uint32_t code);

  std::uint32_t DdeCallback(const kv::dde::Transaction& t);

  // While set, a log entry equal to the previous one is not written again (a retry
  // cycle logs once per change of state).
  void setQuietRepeats(bool on);

 private:
  void report(std::uint32_t code, const QString& logText, const QString& postedText);
  void post(const QString& text);
  void logError(std::int32_t number, const QString& text);
  LinkStart finishStart(const QString& item, kv::dde::HSZ h, std::int16_t linkMode, const QString& errorIn,
                        std::uint32_t error, const QByteArray& data);
  bool runCommands(const QString& service, const QString& topic, const std::optional<QStringList>& commands,
                   bool quiet, QString* errorText);
  struct CommandRun;
  void runCommandsAsync(const QString& service, const QString& topic, const std::optional<QStringList>& commands,
                        bool quiet, CommandsDone done);
  void nextCommand(const std::shared_ptr<CommandRun>& run);
  void commandFailure(std::uint32_t code, const QString& text, bool quiet, QString* errorText);
  static QString connectFailureText(std::uint32_t code);
  static QString commandFailureText(const QString& command, std::uint32_t code);
  static QByteArray commandBlock(const QString& command);
  bool beginConnect(kv::dde::HSZ* service, kv::dde::HSZ* topic);
  kv::dde::HCONV endConnect(kv::dde::HCONV c, std::uint32_t code, kv::dde::HSZ service, kv::dde::HSZ topic);
  bool endReconnect(kv::dde::HCONV c, std::uint32_t code);
  void dropStart(bool notify);
  // The main conversation was ended by its server (a reconnect may bring it back).
  bool conversationLost() const;

  std::shared_ptr<ServiceLog> log_;
  std::unique_ptr<kv::dde::Instance> instance_;
  kv::dde::HCONV conv_ = 0;
  kv::dde::HSZ serviceHandle_ = 0;
  kv::dde::HSZ topicHandle_ = 0;
  bool startBusy_ = false;
  std::uint32_t startId_ = 0;
  kv::dde::HSZ startHandle_ = 0;
  LinkDone startDone_;
  bool quietRepeats_ = false;
  bool dying_ = false;
  QString lastLogged_;
};

}  // namespace kv::kmdde
