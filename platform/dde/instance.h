#pragma once
// A DDE instance: the client side of conversations (connect, synchronous and
// asynchronous transactions, advise loops, abandon, reconnect that restores the
// advise loops, disconnect notices) and, through the name service, a service of
// its own. Everything runs on the owner's thread; nothing blocks the event loop:
// synchronous transactions wait in a local event loop, like the modal loop of the
// classic library, so callbacks and other work keep being dispatched meanwhile.

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "dde/ddeml.h"
#include "kv_dde_export.h"

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;
class QDBusMessage;

namespace kv::dde {

class ClientEndpoint;
class InstanceServer;

// What the callback receives.
struct Transaction {
  std::uint32_t type = 0;
  std::uint32_t format = CF_TEXT;
  HCONV conv = 0;
  HSZ hsz1 = 0;  // topic
  HSZ hsz2 = 0;  // item (service on XTYP_CONNECT)
  QString str1;  // text of hsz1
  QString str2;  // text of hsz2
  bool hasData = false;
  QByteArray data;
  std::uint32_t transactionId = 0;
  // A server callback answering XTYP_REQUEST puts its data here.
  mutable std::optional<QByteArray> replyData;
};

using Callback = std::function<std::uint32_t(const Transaction&)>;

class KV_DDE_EXPORT Instance : public QObject {
  Q_OBJECT
 public:
  explicit Instance(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  ~Instance() override;

  // DMLERR_NO_ERROR on success. An instance initialised again is first uninitialised.
  std::uint32_t initialize(Callback callback, std::uint32_t afCmd = 0);
  bool uninitialize();
  std::uint32_t id() const { return id_; }
  // The last error, cleared by reading (as the classic call does).
  std::uint32_t getLastError();
  std::uint32_t peekLastError() const { return lastError_; }

  // String handles: case-insensitive atoms with reference counts.
  HSZ createStringHandle(const QString& text);
  bool freeStringHandle(HSZ hsz);
  QString queryString(HSZ hsz) const;

  // Registers or unregisters a service of this instance (DNS_REGISTER / DNS_UNREGISTER).
  bool nameService(HSZ service, std::uint32_t flags);

  HCONV connect(HSZ service, HSZ topic);
  bool disconnect(HCONV conv);
  // Opens the conversation again with the same partner and restores its advise loops;
  // the old handle is released. 0 when the partner cannot be reached (the old handle
  // stays).
  HCONV reconnect(HCONV conv);
  // The same without waiting: `done` gets the new handle (0 on failure) and the error
  // code, always, once the partner answered or the time-out ran out. False (and
  // nothing reported) when the call cannot even start.
  using ConnectDone = std::function<void(HCONV conv, std::uint32_t error)>;
  bool connectAsync(HSZ service, HSZ topic, ConnectDone done);
  bool reconnectAsync(HCONV conv, ConnectDone done);
  bool enableCallback(HCONV conv, std::uint32_t cmd);
  bool isAlive(HCONV conv) const;
  // Whether the conversation has an advise loop of the item (started, or being restored
  // by a reconnect).
  bool isAdvised(HCONV conv, const QString& item) const;

  // The classic client transaction. timeout TIMEOUT_ASYNC starts an asynchronous
  // transaction: the result is an empty array, *result its identifier, and the end
  // arrives as XTYP_XACT_COMPLETE (with data on success). Otherwise the call waits up
  // to timeoutMs; nullopt on failure (getLastError tells why). Request data comes
  // back as the result; other types give an empty array on success.
  std::optional<QByteArray> clientTransaction(const QByteArray& data, HCONV conv, HSZ item, std::uint32_t format,
                                              std::uint32_t type, std::uint32_t timeout,
                                              std::uint32_t* result = nullptr);

  // An asynchronous request whose end goes to `done` (error code, data) instead of
  // the callback. Returns the transaction identifier, 0 on an immediate failure.
  using Done = std::function<void(std::uint32_t error, const QByteArray& data)>;
  std::uint32_t requestAsync(HCONV conv, HSZ item, std::uint32_t format, std::uint32_t timeoutMs, Done done);
  // Any transaction type, its end going to `done`. With endWhenDropped an abandoned
  // transaction (the conversation closed meanwhile) still ends, as DMLERR_NOTPROCESSED.
  std::uint32_t transactAsync(HCONV conv, HSZ item, std::uint32_t type, const QByteArray& data,
                              std::uint32_t format, std::uint32_t timeoutMs, Done done, bool endWhenDropped = false);

  // Drops a pending asynchronous transaction; identifier 0 drops every one of the
  // conversation. An abandoned transaction never reports its end.
  bool abandonTransaction(HCONV conv, std::uint32_t transactionId);
  bool isPending(std::uint32_t transactionId) const { return pending_.contains(transactionId); }

  QDBusConnection connection() const { return bus_; }
  QString clientPath() const { return path_; }

 private:
  friend class ClientEndpoint;
  friend class InstanceServer;
  struct Conv {
    HCONV handle = 0;
    QString service;
    QString topic;
    QString peer;  // unique bus name of the server
    std::uint32_t serverConv = 0;
    bool alive = false;
    bool callbacks = true;
    QSet<QString> advised;  // lower-cased item -> restored on reconnect
    QHash<QString, QString> spelling;
  };
  struct Pending {
    HCONV conv = 0;
    std::uint32_t type = 0;
    QString item;
    QDBusPendingCallWatcher* watcher = nullptr;
    Done done;
    bool sync = false;  // a wait that must end even when dropped
  };
  struct Atom {
    QString text;
    int refs = 0;
  };

  bool handleClientMessage(const QDBusMessage& message);
  bool dispatchClientMessage(const QDBusMessage& message);
  void serverVanished(const QString& peer);
  void conversationLost(HCONV handle);
  std::uint32_t deliver(const Transaction& t);
  QDBusMessage connectCall(const QString& service, const QString& topic) const;
  HCONV adoptConversation(const QString& service, const QString& topic, const QDBusMessage& reply,
                          std::uint32_t serial, std::uint32_t* error);
  HCONV openConversation(const QString& service, const QString& topic, std::uint32_t* error);
  void openConversationAsync(const QString& service, const QString& topic, ConnectDone done);
  bool checkConnect(HSZ service, HSZ topic, QString* s, QString* t);
  std::optional<Conv> checkReconnect(HCONV conv);
  void takeOver(const Conv& old, HCONV h);
  std::uint32_t startCall(Conv& conv, std::uint32_t type, const QString& item, const QByteArray& data,
                          std::uint32_t format, std::uint32_t timeoutMs, Done done);
  std::uint32_t mapError(const QDBusMessage& reply, std::uint32_t type) const;
  void setError(std::uint32_t code) { lastError_ = code; }
  HSZ atomFor(const QString& text);

  QDBusConnection bus_;
  QString path_;
  std::uint32_t id_ = 0;
  std::uint32_t afCmd_ = 0;
  Callback callback_;
  std::uint32_t lastError_ = 0;
  ClientEndpoint* endpoint_ = nullptr;
  QDBusServiceWatcher* watcher_ = nullptr;
  HCONV nextConv_ = 1;
  std::uint32_t nextTransaction_ = 1;
  HSZ nextAtom_ = 0xC000;
  QHash<HCONV, Conv> convs_;
  QHash<QString, HCONV> byPeer_;  // peer + "#" + server conversation -> handle
  QHash<std::uint32_t, Pending> pending_;
  QHash<HSZ, Atom> atoms_;
  QHash<QString, HSZ> atomByText_;      // lower-cased text -> handle
  QHash<QString, HSZ> atomBySpelling_;  // texts as asked for -> handle
  std::map<QString, std::unique_ptr<InstanceServer>> services_;
  QStringList lastAdviseItems_;  // of the last advise batch: the texts the next one reuses
  int syncDepth_ = 0;
};

}  // namespace kv::dde
