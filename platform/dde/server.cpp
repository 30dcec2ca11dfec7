/*
 * Serves one DDE service on a D-Bus connection. A virtual object at the service's path hands each
 * incoming message to dispatch, which matches member and signature, calls the protected hooks and
 * replies, either at once or later through a shared Reply. Conversations are keyed by an id that
 * only the opening client may use, and a service watcher ends them when that client's bus name
 * goes. postAdvise gathers updates into one pending batch per conversation. A queued flush sends
 * each batch as a packed AdvData call, and the next batch waits until that call is answered.
 */
#include "dde/server.h"

#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QMetaObject>
#include <QPointer>

#include "components/dbus.h"
#include "dde/ddeml.h"
#include "dde/protocol.h"

namespace kv::dde {

namespace {
// After 30 s without an answer the reply is invalid, so every update in that batch counts as not
// processed and the conversation can send again.
constexpr int kAdviseCallTimeoutMs = 30000;
}

// Routes the messages of the server's object path to the server.
class ServerEndpoint : public QDBusVirtualObject {
 public:
  // Parented to the server, so Qt deletes it with the server if unregisterService has not already
  // done so.
  explicit ServerEndpoint(Server* server) : QDBusVirtualObject(server), server_(server) {}
  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    return server_->handle(message);
  }
  // Hand-written to match the signatures dispatch checks; a change to one needs the same change to
  // the other.
  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.korvane.Dde.Server\">"
        "<method name=\"Connect\"><arg direction=\"in\" type=\"s\"/><arg direction=\"in\" type=\"o\"/>"
        "<arg direction=\"out\" type=\"u\"/></method>"
        "<method name=\"Disconnect\"><arg direction=\"in\" type=\"u\"/></method>"
        "<method name=\"Request\"><arg direction=\"in\" type=\"u\"/><arg direction=\"in\" type=\"s\"/>"
        "<arg direction=\"in\" type=\"u\"/><arg direction=\"out\" type=\"ay\"/></method>"
        "<method name=\"Poke\"><arg direction=\"in\" type=\"u\"/><arg direction=\"in\" type=\"s\"/>"
        "<arg direction=\"in\" type=\"u\"/><arg direction=\"in\" type=\"ay\"/><arg direction=\"out\" type=\"u\"/></method>"
        "<method name=\"Execute\"><arg direction=\"in\" type=\"u\"/><arg direction=\"in\" type=\"u\"/>"
        "<arg direction=\"in\" type=\"ay\"/><arg direction=\"out\" type=\"u\"/></method>"
        "<method name=\"AdvStart\"><arg direction=\"in\" type=\"u\"/><arg direction=\"in\" type=\"s\"/>"
        "<arg direction=\"in\" type=\"u\"/><arg direction=\"out\" type=\"b\"/></method>"
        "<method name=\"AdvStop\"><arg direction=\"in\" type=\"u\"/><arg direction=\"in\" type=\"s\"/>"
        "<arg direction=\"out\" type=\"b\"/></method>"
        "</interface>");
  }

 private:
  Server* server_;
};

// Shared by every copy of a Reply, so whichever copy answers first sets answered for all of them.
struct Server::Reply::State {
  QDBusConnection bus{QString()};
  QDBusMessage call;
  bool answered = false;
  bool execute = false;
};

// Each of answer, ack and fail sends at most one reply per call; later calls on any copy do
// nothing.
void Server::Reply::answer(const QByteArray& data) const {
  if (!state_ || state_->answered) return;
  state_->answered = true;
  state_->bus.send(state_->call.createReply(QVariant::fromValue(data)));
}

void Server::Reply::ack(std::uint32_t ack) const {
  if (!state_ || state_->answered) return;
  state_->answered = true;
  state_->bus.send(state_->call.createReply(QVariant::fromValue(static_cast<uint>(ack))));
}

void Server::Reply::fail(std::uint32_t code) const {
  if (!state_ || state_->answered) return;
  state_->answered = true;
  // The error's message is the decimal code, which the client turns back into a number.
  state_->bus.send(state_->call.createErrorReply(QString::fromLatin1(protocol::kErrorName), QString::number(code)));
}

// A default-constructed Reply has no call behind it and counts as answered.
bool Server::Reply::isAnswered() const { return !state_ || state_->answered; }

Server::Server(const QString& serviceName, QDBusConnection bus, QObject* parent)
    : QObject(parent), service_(serviceName), bus_(bus), path_(protocol::serverPathForService(serviceName)) {
  // Only client names are watched, and only from Connect onward, so a vanished client ends just
  // its own conversations.
  watcher_ = new QDBusServiceWatcher(this);
  watcher_->setConnection(bus_);
  watcher_->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
  connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &Server::clientVanished);
}

// Ends the open conversations with a notice to each client before the name is released.
Server::~Server() { unregisterService(); }

bool Server::registerService() {
  if (registered_) return true;
  if (!bus_.isConnected()) return false;
  // The object is exported before the name is claimed so that no call reaches the name before
  // something is there to answer it; a failed claim undoes the export.
  endpoint_ = new ServerEndpoint(this);
  if (!bus_.registerVirtualObject(path_, endpoint_)) {
    delete endpoint_;
    endpoint_ = nullptr;
    return false;
  }
  const QString name = protocol::busNameForService(service_);
  // Not the toolkit's registerService, whose wait never ends when the bus goes first.
  if (!kv::com::ownBusName(bus_, name)) {
    bus_.unregisterObject(path_);
    delete endpoint_;
    endpoint_ = nullptr;
    return false;
  }
  registered_ = true;
  return true;
}

void Server::unregisterService() {
  if (!registered_) return;
  // Conversations end first so that each client is told while the service still holds its name and
  // object.
  disconnectAll();
  bus_.unregisterService(protocol::busNameForService(service_));
  bus_.unregisterObject(path_);
  delete endpoint_;
  endpoint_ = nullptr;
  registered_ = false;
}

namespace {

// Topics and items are ASCII as a rule: folded here without the Unicode tables into
// `out` (room for both and the separator); false when one of them is not ASCII.
bool foldAscii(const QString& topic, const QString& item, QChar* out) {
  // The lambda captures out by reference, so the topic's pass leaves it after the separator for
  // the item's pass: "Topic", "Item" gives "topic\nitem".
  const auto fold = [&out](const QString& s) {
    for (const QChar c : s) {
      const char16_t u = c.unicode();
      // Stops part-way through the buffer; the caller then discards what was written and uses the
      // Unicode fallback.
      if (u >= 0x80) return false;
      *out++ = QChar(u >= u'A' && u <= u'Z' ? static_cast<char16_t>(u + 32) : u);
    }
    return true;
  };
  if (!fold(topic)) return false;
  *out++ = QLatin1Char('\n');
  return fold(item);
}

}  // namespace

QString Server::key(const QString& topic, const QString& item) {
  QString k(topic.size() + 1 + item.size(), Qt::Uninitialized);
  // Allocates each time; the ASCII path only avoids the Unicode case tables.
  if (foldAscii(topic, item, k.data())) return k;
  return topic.toLower() + QLatin1Char('\n') + item.toLower();
}

const QString& Server::lookupKey(const QString& topic, const QString& item) {
  // Reuses the member string's capacity; the returned reference changes on the next call.
  keyBuffer_.resize(topic.size() + 1 + item.size());  // the buffer is not shared: no allocation once it is large enough
  if (!foldAscii(topic, item, keyBuffer_.data())) keyBuffer_ = key(topic, item);
  return keyBuffer_;
}

bool Server::isAdvised(const QString& topic, const QString& item) const {
  return !advisers_.value(key(topic, item)).isEmpty();
}

int Server::adviseCount() const {
  int n = 0;
  for (const auto& list : advisers_) n += static_cast<int>(list.size());
  return n;
}

bool Server::postAdvise(const QString& topic, const QString& item, const QByteArray& data, bool present) {
  const auto it = advisers_.find(lookupKey(topic, item));
  if (it == advisers_.end() || it->isEmpty()) return false;
  for (Adviser& a : *it) {
    Batch& b = batchFor(a.conv);
    // Replaces in place only when this adviser's replaceable slot belongs to the batch now
    // waiting: posting X=1 then X=2 before a flush puts X=1 at position 0 and overwrites it with
    // X=2, and coalesced_ becomes 1. A slot noted for an earlier batch has an old serial and is
    // ignored.
    if (present && a.batch == b.serial && a.at >= 0) {
      b.items[a.at] = item;
      b.data[a.at] = data;
      ++coalesced_;
      continue;
    }
    // An update without data is never replaced, and a later value goes after it.
    a.batch = b.serial;
    a.at = present ? b.items.size() : -1;
    b.items.append(item);
    b.data.append(data);
    b.present.append(present);
  }
  // At most one flush is queued per event-loop turn, however many updates arrive before it runs.
  if (!flushQueued_) {
    flushQueued_ = true;
    QMetaObject::invokeMethod(this, &Server::flush, Qt::QueuedConnection);
  }
  return true;
}

// The batch waiting for a conversation, a new one (room for as many updates as the last
// one had) when none waits.
Server::Batch& Server::batchFor(std::uint32_t conv) {
  if (const auto b = pending_.find(conv); b != pending_.end()) return *b;
  // Serials start at 1, so the batch 0 of a newly added Adviser never matches a real batch.
  Batch& b = pending_[conv];
  b.serial = nextBatch_++;
  if (const auto c = convs_.constFind(conv); c != convs_.constEnd() && c->lastBatch > 0) {
    b.items.reserve(c->lastBatch);
    b.data.reserve(c->lastBatch);
    b.present.reserve(c->lastBatch);
  }
  return b;
}

void Server::flush() {
  flushQueued_ = false;
  // The keys are copied because send erases entries from pending_; a conversation that is still in
  // flight keeps its batch, which goes out from the answer handler.
  const auto ready = pending_.keys();
  for (std::uint32_t conv : ready)
    if (!inFlight_.contains(conv)) send(conv);
}

// Sends the waiting batch of a conversation; the next one goes when this one is answered.
void Server::send(std::uint32_t id) {
  const auto waiting = pending_.find(id);
  if (waiting == pending_.end()) return;
  // The batch leaves pending_ before the conversation is checked, so a batch for an ended
  // conversation is simply dropped.
  const Batch batch = std::move(*waiting);
  pending_.erase(waiting);
  const auto conv = convs_.find(id);
  if (conv == convs_.end() || batch.items.isEmpty()) return;
  conv->lastBatch = batch.items.size();
  QDBusMessage call = QDBusMessage::createMethodCall(conv->client, conv->clientPath,
                                                     QString::fromLatin1(protocol::kClientInterface),
                                                     QStringLiteral("AdvData"));
  call << static_cast<uint>(conv->id) << protocol::packAdvise(batch);
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(call, kAdviseCallTimeoutMs), this);
  inFlight_.insert(id);
  // Topic and items are copied into the handler because the conversation and batch may be gone
  // when the answer arrives.
  const QString topic = conv->topic;
  const QStringList items = batch.items;
  connect(w, &QDBusPendingCallWatcher::finished, this, [this, w, id, topic, items] {
    w->deleteLater();
    inFlight_.remove(id);
    QDBusPendingReply<QByteArray> reply = *w;
    const QByteArray acks = reply.isValid() ? reply.value() : QByteArray();
    const QPointer<Server> self(this);  // a handler may end the server
    for (qsizetype i = 0; i < items.size() && self; ++i) {
      // A byte of 1 means DDE_FACK; any other byte, or no byte when the answer is short or
      // missing, counts as 0.
      const std::uint32_t ack = i < acks.size() && acks[i] == 1 ? DDE_FACK : 0u;
      if (ack & DDE_FACK) ++acked_; else ++notProcessed_;
      emit adviseAcknowledged(topic, items[i], ack);
    }
    // What came meanwhile goes at once (the conversation may have ended in a handler).
    if (self && pending_.contains(id) && !inFlight_.contains(id)) send(id);
  });
}

void Server::dropAdviser(const QString& key, std::uint32_t conv) {
  const auto a = advisers_.find(key);
  if (a == advisers_.end()) return;
  // An emptied list is erased so that postAdvise and isAdvised see the item as not advised.
  a->removeIf([conv](const Adviser& x) { return x.conv == conv; });
  if (a->isEmpty()) advisers_.erase(a);
}

void Server::disconnectAll() {
  // The ids are copied first because endConversation erases from convs_.
  const auto ids = convs_.keys();
  for (auto id : ids) endConversation(id, true);
}

void Server::endConversation(std::uint32_t id, bool tellClient) {
  auto it = convs_.find(id);
  if (it == convs_.end()) return;
  // Copied before the erase, which invalidates the iterator; its waiting batch and in-flight mark
  // go with it.
  const Conversation conv = *it;
  convs_.erase(it);
  pending_.remove(id);
  inFlight_.remove(id);
  // advised holds lower-cased items, and key folds them again, so they land on the same key that
  // AdvStart used.
  for (const QString& item : conv.advised) dropAdviser(key(conv.topic, item), id);
  if (tellClient) {
    QDBusMessage note = QDBusMessage::createMethodCall(conv.client, conv.clientPath,
                                                       QString::fromLatin1(protocol::kClientInterface),
                                                       QStringLiteral("Disconnected"));
    note << static_cast<uint>(id);
    // The notice must not start a client that has already left; its answer is ignored.
    note.setAutoStartService(false);
    bus_.asyncCall(note);
  }
  // The watch is per client name, so it stays while that client has any other conversation.
  bool clientLeft = true;
  for (const auto& c : std::as_const(convs_)) {
    if (c.client == conv.client) clientLeft = false;
  }
  if (clientLeft) watcher_->removeWatchedService(conv.client);
  emit conversationEnded(conv.topic);
}

void Server::clientVanished(const QString& client) {
  // The ids are gathered first because endConversation erases from convs_; the client is not told
  // because its name is gone.
  QList<std::uint32_t> gone;
  for (const auto& c : std::as_const(convs_)) {
    if (c.client == client) gone.append(c.id);
  }
  for (auto id : gone) endConversation(id, false);
}

void Server::replyError(const QDBusMessage& message, std::uint32_t code) {
  bus_.send(message.createErrorReply(QString::fromLatin1(protocol::kErrorName), QString::number(code)));
}

// The conversation named in a call, provided the caller is the client that opened it.
Server::Conversation* Server::callerConversation(const QDBusMessage& message, std::uint32_t conv) {
  auto it = convs_.find(conv);
  // Comparing the sender with the opening client stops one client from using another's
  // conversation id. The pointer is into the hash, so any change to convs_ invalidates it.
  if (it == convs_.end() || it->client != message.service()) return nullptr;
  return &*it;
}

bool Server::handle(const QDBusMessage& message) {
  // No failure of a hook leaves the call: the caller gets an error instead.
  try {
    // A hook that throws gets DMLERR_SYS_ERROR as the reply, and the message still counts as
    // handled.
    return dispatch(message);
  } catch (...) {
    replyError(message, DMLERR_SYS_ERROR);
    return true;
  }
}

bool Server::dispatch(const QDBusMessage& message) {
  if (message.type() != QDBusMessage::MethodCallMessage) return false;
  // Messages that are not method calls, or that name another interface, return false and are left
  // to the connection; a call with no interface is accepted.
  if (message.interface() != QLatin1String(protocol::kServerInterface) && !message.interface().isEmpty()) return false;
  const QString member = message.member();
  const QList<QVariant> args = message.arguments();
  const QString sig = message.signature();

  // Signatures are checked before args are read, so every index used below exists and has the
  // expected type.
  if (member == QLatin1String("Connect") && sig == QLatin1String("so")) {
    const QString topic = args[0].toString();
    if (!acceptConnect(topic)) {
      replyError(message, DMLERR_NO_CONV_ESTABLISHED);
      return true;
    }
    Conversation c;
    c.id = nextConv_++;
    c.client = message.service();
    c.clientPath = qvariant_cast<QDBusObjectPath>(args[1]).path();
    c.topic = topic;
    convs_.insert(c.id, c);
    watcher_->addWatchedService(c.client);
    // The id reaches the client before conversationStarted runs any slot.
    bus_.send(message.createReply(QVariant::fromValue(static_cast<uint>(c.id))));
    emit conversationStarted(topic);
    return true;
  }

  if (sig.isEmpty() || args.isEmpty()) return false;
  // Every other method starts with the conversation id. Ids start at 1, so a 0 from a first
  // argument that is not a number finds no conversation.
  const std::uint32_t id = args[0].toUInt();
  Conversation* conv = callerConversation(message, id);
  if (!conv) {
    replyError(message, DMLERR_NO_CONV_ESTABLISHED);
    return true;
  }

  if (member == QLatin1String("Disconnect") && sig == QLatin1String("u")) {
    endConversation(id, false);
    bus_.send(message.createReply());
    return true;
  }
  if (member == QLatin1String("Request") && sig == QLatin1String("usu")) {
    // A delayed reply keeps the connection from answering by itself, so the hook may answer
    // through Reply now or later.
    message.setDelayedReply(true);
    Reply reply;
    reply.state_ = std::make_shared<Reply::State>();
    reply.state_->bus = bus_;
    reply.state_->call = message;
    request(conv->topic, args[1].toString(), args[2].toUInt(), reply);
    return true;
  }
  if (member == QLatin1String("Execute") && sig == QLatin1String("uuay")) {
    message.setDelayedReply(true);
    Reply reply;
    reply.state_ = std::make_shared<Reply::State>();
    reply.state_->bus = bus_;
    reply.state_->call = message;
    reply.state_->execute = true;
    // The wire order is (conv, format, command), while the hook takes the command before the
    // format.
    execute(conv->topic, args[2].toByteArray(), args[1].toUInt(), reply);
    return true;
  }
  if (member == QLatin1String("Poke") && sig == QLatin1String("usuay")) {
    const std::uint32_t ack = poke(conv->topic, args[1].toString(), args[2].toUInt(), args[3].toByteArray());
    // An ack without DDE_FACK becomes a DMLERR_NOTPROCESSED error rather than a reply carrying
    // that ack.
    if (ack & DDE_FACK) {
      bus_.send(message.createReply(QVariant::fromValue(static_cast<uint>(ack))));
    } else {
      replyError(message, DMLERR_NOTPROCESSED);
    }
    return true;
  }
  if (member == QLatin1String("AdvStart") && sig == QLatin1String("usu")) {
    const QString item = args[1].toString();
    // The topic is copied before the hook runs because the hook may end this conversation and
    // leave conv dangling.
    const QString topic = conv->topic;
    if (!adviseStart(topic, item, args[2].toUInt())) {
      replyError(message, DMLERR_NOTPROCESSED);
      return true;
    }
    conv = callerConversation(message, id);  // the hook may have changed the table
    // Starting an item that is already advised, in any case, calls the hook again but adds no
    // second adviser.
    if (conv && !conv->advised.contains(item.toLower())) {
      conv->advised.insert(item.toLower());
      advisers_[key(topic, item)].append(Adviser{id});
    }
    bus_.send(message.createReply(QVariant::fromValue(true)));
    return true;
  }
  if (member == QLatin1String("AdvStop") && sig == QLatin1String("us")) {
    const QString item = args[1].toString();
    // Only an advised item is dropped and passed to adviseStop; the reply says whether it was
    // advised.
    const bool was = conv->advised.remove(item.toLower());
    if (was) {
      dropAdviser(key(conv->topic, item), id);
      adviseStop(conv->topic, item);
    }
    bus_.send(message.createReply(QVariant::fromValue(was)));
    return true;
  }
  // A known member called with the wrong signature also ends here.
  replyError(message, DMLERR_INVALIDPARAMETER);
  return true;
}

// By default every topic is accepted, while requests, executes, pokes and advise starts are all
// refused.
bool Server::acceptConnect(const QString&) { return true; }

void Server::request(const QString&, const QString&, std::uint32_t, const Reply& reply) {
  reply.fail(DMLERR_NOTPROCESSED);
}

void Server::execute(const QString&, const QByteArray&, std::uint32_t, const Reply& reply) {
  reply.fail(DMLERR_NOTPROCESSED);
}

std::uint32_t Server::poke(const QString&, const QString&, std::uint32_t, const QByteArray&) { return 0; }

bool Server::adviseStart(const QString&, const QString&, std::uint32_t) { return false; }

void Server::adviseStop(const QString&, const QString&) {}

}  // namespace kv::dde
