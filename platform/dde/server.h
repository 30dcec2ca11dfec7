#pragma once
// The server end of DDE conversations: a service name on the session bus, topics,
// requests answered now or later (delayed replies, so a slow answer never stalls
// other conversations), executes, pokes, advise loops with batched updates and
// per-update acknowledgements, and disconnect notices in both directions.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <memory>

#include "dde/protocol.h"
#include "kv_dde_export.h"

class QDBusServiceWatcher;

namespace kv::dde {

class ServerEndpoint;

class KV_DDE_EXPORT Server : public QObject {
  Q_OBJECT
 public:
  // The answer to one request or execute. Copies share the call; the first answer
  // wins and later ones are ignored. A reply never answered ends in the caller's
  // time-out.
  class KV_DDE_EXPORT Reply {
   public:
    Reply() = default;
    void answer(const QByteArray& data) const;  // request data
    void ack(std::uint32_t ack) const;          // execute acknowledgement
    void fail(std::uint32_t code) const;        // a DMLERR code
    bool isAnswered() const;

   private:
    friend class Server;
    struct State;
    std::shared_ptr<State> state_;
  };

  explicit Server(const QString& serviceName, QDBusConnection bus = QDBusConnection::sessionBus(),
                  QObject* parent = nullptr);
  ~Server() override;

  const QString& serviceName() const { return service_; }
  QDBusConnection connection() const { return bus_; }

  // Claims the service's bus name; false when the bus is unreachable or another
  // process serves the name.
  bool registerService();
  void unregisterService();
  bool isRegistered() const { return registered_; }

  // Sends a new value of an item to every conversation on the topic that advises it.
  // Updates are batched per conversation and sent once per event-loop turn; while a
  // batch to a conversation is not yet answered, the next one waits and keeps only
  // the latest value of each item (a later value replaces a waiting one in place), so
  // what waits is bounded by the number of items and the last value always goes out.
  // present = false sends an update without data; it is never replaced, and no value
  // replaces one that waits before it. False when no conversation advises the item.
  bool postAdvise(const QString& topic, const QString& item, const QByteArray& data, bool present = true);
  bool isAdvised(const QString& topic, const QString& item) const;

  // Ends every conversation and tells the clients.
  void disconnectAll();
  int conversationCount() const { return static_cast<int>(convs_.size()); }
  int adviseCount() const;

  std::uint64_t acknowledged() const { return acked_; }
  std::uint64_t notProcessed() const { return notProcessed_; }
  // Updates replaced by a later value of the same item before they went out.
  std::uint64_t coalesced() const { return coalesced_; }

 signals:
  void conversationStarted(const QString& topic);
  void conversationEnded(const QString& topic);
  // One per update whose acknowledgement came back (DDE_FACK or 0).
  void adviseAcknowledged(const QString& topic, const QString& item, std::uint32_t ack);

 protected:
  // Hooks for the service. Topics and items compare without regard to case.
  virtual bool acceptConnect(const QString& topic);
  virtual void request(const QString& topic, const QString& item, std::uint32_t format, const Reply& reply);
  virtual void execute(const QString& topic, const QByteArray& command, std::uint32_t format, const Reply& reply);
  virtual std::uint32_t poke(const QString& topic, const QString& item, std::uint32_t format,
                             const QByteArray& data);
  virtual bool adviseStart(const QString& topic, const QString& item, std::uint32_t format);
  virtual void adviseStop(const QString& topic, const QString& item);

 private:
  friend class ServerEndpoint;
  struct Conversation {
    std::uint32_t id = 0;
    QString client;      // unique bus name of the client
    QString clientPath;  // object path of the client instance
    QString topic;
    QSet<QString> advised;  // lower-cased items
    qsizetype lastBatch = 0;  // updates in the last batch sent (the next one reserves as much)
  };
  struct Batch : protocol::AdviseBatch {
    std::uint64_t serial = 0;  // never reused: positions noted for another batch do not apply
  };
  // A conversation on an advise loop, and where its replaceable value waits: in the
  // pending batch `batch` at position `at` (-1: none, so a later value goes after).
  struct Adviser {
    std::uint32_t conv = 0;
    std::uint64_t batch = 0;
    qsizetype at = -1;
  };

  bool handle(const QDBusMessage& message);
  bool dispatch(const QDBusMessage& message);
  Conversation* callerConversation(const QDBusMessage& message, std::uint32_t conv);
  void replyError(const QDBusMessage& message, std::uint32_t code);
  void endConversation(std::uint32_t id, bool tellClient);
  void clientVanished(const QString& client);
  void flush();
  void send(std::uint32_t conv);
  Batch& batchFor(std::uint32_t conv);
  void dropAdviser(const QString& key, std::uint32_t conv);
  static QString key(const QString& topic, const QString& item);
  // The key folded into a buffer kept for lookups, so that an update allocates nothing
  // to find its advise loops; valid until the next call.
  const QString& lookupKey(const QString& topic, const QString& item);

  QString service_;
  QDBusConnection bus_;
  QString path_;
  bool registered_ = false;
  ServerEndpoint* endpoint_ = nullptr;
  QDBusServiceWatcher* watcher_ = nullptr;
  std::uint32_t nextConv_ = 1;
  QHash<std::uint32_t, Conversation> convs_;
  QHash<QString, QList<Adviser>> advisers_;  // key(topic, item) -> conversations
  QHash<std::uint32_t, Batch> pending_;
  std::uint64_t nextBatch_ = 1;
  QString keyBuffer_;
  QSet<std::uint32_t> inFlight_;  // conversations whose last batch is not answered yet
  bool flushQueued_ = false;
  std::uint64_t acked_ = 0;
  std::uint64_t notProcessed_ = 0;
  std::uint64_t coalesced_ = 0;
};

}  // namespace kv::dde
