/*
 * Runs the client side of DDE-style conversations over D-Bus and, through the name service, hosts
 * services whose every transaction goes to the same callback. Connecting sends a Connect call that
 * carries this instance's object path. The first argument of the reply is the server's
 * conversation number, kept in a Conv under a local handle and indexed by peer plus that number,
 * so that incoming AdvData and Disconnected calls find their conversation. Transactions go out as
 * asynchronous calls tracked in pending_ by identifier; each ends either in a Done function or,
 * when there is none, as XTYP_XACT_COMPLETE to the callback. Synchronous transactions wait in a
 * local event loop, one at a time. A service watcher marks conversations lost when their server
 * leaves the bus, and initialize must come before most calls.
 */
#include "dde/instance.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QEventLoop>
#include <QVarLengthArray>

#include <algorithm>
#include <atomic>
#include <climits>

#include "dde/protocol.h"
#include "dde/server.h"

namespace kv::dde {

namespace {

// Limit for both synchronous and asynchronous connects; a server silent for 10 s yields a
// non-reply message, which adoptConversation turns into DMLERR_NO_CONV_ESTABLISHED.
constexpr int kConnectTimeoutMs = 10000;
// Two minutes, used where the caller gives no limit: TIMEOUT_ASYNC transactions and the advise
// restarts of a reconnect.
constexpr std::uint32_t kAsyncTimeoutMs = 120000;
// Shared by all instances in the process and atomic, so each initialisation gets a distinct serial
// even across threads; the pre-increment starts at 1, keeping id_ 0 free to mean "not
// initialised".
std::atomic<std::uint32_t> g_instanceSerial{0};

// Qt takes int time-outs, so larger values saturate; for example 3000000000 becomes 2147483647
// rather than wrapping negative.
int clampTimeout(std::uint32_t ms) { return ms > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms); }

// Waits for a call's reply in a local event loop (other work goes on meanwhile).
QDBusMessage waitForReply(QDBusConnection bus, const QDBusMessage& call, int timeoutMs) {
  QDBusPendingCall pc = bus.asyncCall(call, timeoutMs);
  // isFinished is checked again after connecting the watcher, so a reply that arrived in between
  // does not leave the loop waiting for a signal already past.
  if (!pc.isFinished()) {
    QDBusPendingCallWatcher w(pc);
    QEventLoop loop;
    QObject::connect(&w, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    if (!w.isFinished()) loop.exec();
  }
  // On a time-out or bus failure this is an error message, which callers treat as no answer.
  return pc.reply();
}

// Example: peer ":1.42" and server conversation 3 give ":1.42#3"; the peer is part of the key
// because two servers may number their conversations alike.
QString peerKey(const QString& peer, std::uint32_t serverConv) {
  return peer + QLatin1Char('#') + QString::number(serverConv);
}

}  // namespace

// Receives advise data and disconnect notices for one instance.
class ClientEndpoint : public QDBusVirtualObject {
 public:
  // The owning instance is the QObject parent, yet uninitialize deletes the endpoint itself after
  // unregistering the path.
  explicit ClientEndpoint(Instance* owner) : QDBusVirtualObject(owner), owner_(owner) {}
  // Every call to the client path goes to the owner; the return value tells the bus whether the
  // message was taken.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    return owner_->handleClientMessage(message);
  }
  // Describes the two methods dispatchClientMessage accepts, with the same signatures it checks
  // ("uay" and "u").
  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.korvane.Dde.Client\">"
        "<method name=\"AdvData\"><arg direction=\"in\" type=\"u\"/><arg direction=\"in\" type=\"ay\"/>"
        "<arg direction=\"out\" type=\"ay\"/></method>"
        "<method name=\"Disconnected\"><arg direction=\"in\" type=\"u\"/></method>"
        "</interface>");
  }

 private:
  Instance* owner_;
};

// The service of an instance in server mode: every transaction goes to the callback.
class InstanceServer : public Server {
 public:
  // name_ is kept because XTYP_CONNECT reports the service name in hsz2.
  InstanceServer(Instance* owner, const QString& name)
      : Server(name, owner->bus_, nullptr), owner_(owner), name_(name) {}

 protected:
  // Any non-zero callback answer accepts; with no callback, or an uninitialised instance, deliver
  // returns 0 and every connect is refused.
  bool acceptConnect(const QString& topic) override {
    Transaction t;
    t.type = XTYP_CONNECT;
    t.str1 = topic;
    t.str2 = name_;
    t.hsz1 = owner_->atomFor(topic);
    t.hsz2 = owner_->atomFor(name_);
    return owner_->deliver(t) != 0;
  }
  bool adviseStart(const QString& topic, const QString& item, std::uint32_t format) override {
    // The advise loop starts only when the callback returns non-zero.
    return owner_->deliver(make(XTYP_ADVSTART, topic, item, format)) != 0;
  }
  void adviseStop(const QString& topic, const QString& item) override {
    // The callback's answer is ignored, and the format is always CF_TEXT because a stop carries
    // none.
    owner_->deliver(make(XTYP_ADVSTOP, topic, item, CF_TEXT));
  }
  void request(const QString& topic, const QString& item, std::uint32_t format, const Reply& reply) override {
    // The callback answers by filling replyData, which is mutable so it can be set on a const
    // Transaction; without it the request fails with DMLERR_NOTPROCESSED whatever the callback
    // returns.
    Transaction t = make(XTYP_REQUEST, topic, item, format);
    owner_->deliver(t);
    if (t.replyData) reply.answer(*t.replyData); else reply.fail(DMLERR_NOTPROCESSED);
  }
  void execute(const QString& topic, const QByteArray& command, std::uint32_t format, const Reply& reply) override {
    Transaction t = make(XTYP_EXECUTE, topic, QString(), format);
    t.hasData = true;
    t.data = command;
    const std::uint32_t answer = owner_->deliver(t);
    // Only the DDE_FACK bit counts: 0x8000 acknowledges, while 0 or any value lacking that bit
    // fails.
    if (answer & DDE_FACK) reply.ack(DDE_FACK); else reply.fail(DMLERR_NOTPROCESSED);
  }
  std::uint32_t poke(const QString& topic, const QString& item, std::uint32_t format, const QByteArray& data) override {
    Transaction t = make(XTYP_POKE, topic, item, format);
    t.hasData = true;
    t.data = data;
    // The callback's answer goes back to the server base unchanged.
    return owner_->deliver(t);
  }

 private:
  // Handles come from atomFor, which reuses an existing atom without adding a reference; an empty
  // item, as on execute, gives handle 0.
  Transaction make(std::uint32_t type, const QString& topic, const QString& item, std::uint32_t format) {
    Transaction t;
    t.type = type;
    t.format = format;
    t.str1 = topic;
    t.str2 = item;
    t.hsz1 = owner_->atomFor(topic);
    t.hsz2 = item.isEmpty() ? 0 : owner_->atomFor(item);
    return t;
  }
  Instance* owner_;
  QString name_;
};

Instance::Instance(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(bus) {
  // Only unregistrations are watched; adoptConversation adds each conversation's peer, and
  // disconnect removes it once no conversation uses it.
  watcher_ = new QDBusServiceWatcher(this);
  watcher_->setConnection(bus_);
  watcher_->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
  QObject::connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &Instance::serverVanished);
}

Instance::~Instance() {
  // Uninitialising here closes every conversation and drops the registered services with the
  // object.
  if (id_) uninitialize();
}

std::uint32_t Instance::initialize(Callback callback, std::uint32_t afCmd) {
  // Initialising again first closes all conversations and services of the previous session.
  if (id_) uninitialize();
  if (!bus_.isConnected()) {
    lastError_ = DMLERR_SYS_ERROR;
    return DMLERR_SYS_ERROR;
  }
  const std::uint32_t serial = ++g_instanceSerial;
  // The third instance initialised in the process, for example, gets "/dde/client/3"; servers send
  // advise data and disconnect notices to this path.
  path_ = QStringLiteral("/dde/client/%1").arg(serial);
  endpoint_ = new ClientEndpoint(this);
  if (!bus_.registerVirtualObject(path_, endpoint_)) {
    delete endpoint_;
    endpoint_ = nullptr;
    lastError_ = DMLERR_SYS_ERROR;
    return DMLERR_SYS_ERROR;
  }
  callback_ = std::move(callback);
  afCmd_ = afCmd;
  // id_ is set only after registration succeeds, so a failure leaves the instance uninitialised; a
  // failed attempt still uses up its serial.
  id_ = serial;
  lastError_ = DMLERR_NO_ERROR;
  return DMLERR_NO_ERROR;
}

bool Instance::uninitialize() {
  // Nothing to undo; the call fails with DMLERR_DLL_NOT_INITIALIZED.
  if (!id_) {
    lastError_ = DMLERR_DLL_NOT_INITIALIZED;
    return false;
  }
  // A copy of the keys, because disconnect erases from convs_; this runs while id_ is still set,
  // since disconnect refuses otherwise, and it ends every pending wait.
  const auto handles = convs_.keys();
  for (HCONV h : handles) disconnect(h);
  // Destroys the InstanceServer objects, ending this instance's services.
  services_.clear();
  bus_.unregisterObject(path_);
  delete endpoint_;
  endpoint_ = nullptr;
  atoms_.clear();
  atomByText_.clear();
  atomBySpelling_.clear();
  callback_ = nullptr;
  // lastError_ is left as it was; only success is reported.
  id_ = 0;
  return true;
}

// Reading clears the error: after a failure, the first call gives its code and a second gives 0.
std::uint32_t Instance::getLastError() { return std::exchange(lastError_, DMLERR_NO_ERROR); }

HSZ Instance::atomFor(const QString& text) {
  // Texts come back spelled as before (the items of every advise batch): the spelling
  // is looked up as it is before the case-folded key.
  if (const auto seen = atomBySpelling_.constFind(text); seen != atomBySpelling_.constEnd()) return *seen;
  // Atoms fold case: "Price" and then "PRICE" give one handle, whose text stays "Price", the first
  // spelling seen.
  const QString key = text.toLower();
  const auto it = atomByText_.constFind(key);
  HSZ h = 0;
  if (it != atomByText_.constEnd()) {
    h = *it;
  } else {
    // Handles count up from 0xC000 and are not handed out again after a free, since nextAtom_ only
    // grows.
    h = nextAtom_++;
    // A new atom starts with one reference, while a known atom found here gets none added.
    atoms_.insert(h, Atom{text, 1});
    atomByText_.insert(key, h);
  }
  // Records this spelling so the next identical text takes the fast path above.
  atomBySpelling_.insert(text, h);
  return h;
}

HSZ Instance::createStringHandle(const QString& text) {
  if (!id_) {
    lastError_ = DMLERR_DLL_NOT_INITIALIZED;
    return 0;
  }
  const QString key = text.toLower();
  const auto it = atomByText_.constFind(key);
  // An existing atom gains a reference: creating "A" and then "a" leaves one handle with refs 2,
  // which then needs two frees.
  if (it != atomByText_.constEnd()) {
    ++atoms_[*it].refs;
    return *it;
  }
  return atomFor(text);
}

bool Instance::freeStringHandle(HSZ hsz) {
  auto it = atoms_.find(hsz);
  if (!id_ || it == atoms_.end()) {
    lastError_ = id_ ? DMLERR_INVALIDPARAMETER : DMLERR_DLL_NOT_INITIALIZED;
    return false;
  }
  // At zero the folded key, every spelling that maps to the handle, and the atom itself are
  // dropped; queryString then returns "".
  if (--it->refs <= 0) {
    atomByText_.remove(it->text.toLower());
    // A scan over all spellings, because several spellings can point at one handle.
    atomBySpelling_.removeIf([hsz](const auto& entry) { return entry.value() == hsz; });
    atoms_.erase(it);
  }
  return true;
}

// An unknown handle yields the default Atom's empty text, which connect, the name service and
// transactions treat as invalid.
QString Instance::queryString(HSZ hsz) const { return atoms_.value(hsz).text; }

bool Instance::nameService(HSZ service, std::uint32_t flags) {
  if (!id_) {
    lastError_ = DMLERR_DLL_NOT_INITIALIZED;
    return false;
  }
  const QString name = queryString(service);
  if (flags & DNS_UNREGISTER) {
    // Handle 0 clears every service; an unknown handle gives an empty name, erases nothing and
    // still returns true.
    if (service == 0) services_.clear(); else services_.erase(name.toLower());
    return true;
  }
  // Registering needs DNS_REGISTER and a handle with text.
  if (!(flags & DNS_REGISTER) || name.isEmpty()) {
    lastError_ = DMLERR_INVALIDPARAMETER;
    return false;
  }
  // A service already registered under any casing of the name succeeds without creating a second
  // server.
  if (services_.count(name.toLower())) return true;
  auto server = std::make_unique<InstanceServer>(this, name);
  // On failure the unique_ptr destroys the server object, and the error is DMLERR_DLL_USAGE.
  if (!server->registerService()) {
    lastError_ = DMLERR_DLL_USAGE;
    return false;
  }
  services_.emplace(name.toLower(), std::move(server));
  return true;
}

QDBusMessage Instance::connectCall(const QString& service, const QString& topic) const {
  QDBusMessage call = QDBusMessage::createMethodCall(protocol::busNameForService(service),
                                                     protocol::serverPathForService(service),
                                                     QString::fromLatin1(protocol::kServerInterface),
                                                     QStringLiteral("Connect"));
  // The object path tells the server where to send AdvData and Disconnected calls for this
  // conversation.
  call << topic << QVariant::fromValue(QDBusObjectPath(path_));
  // A service with an activation file is started by the bus on first contact.
  call.setAutoStartService(true);
  return call;
}

HCONV Instance::adoptConversation(const QString& service, const QString& topic, const QDBusMessage& reply,
                                  std::uint32_t serial, std::uint32_t* error) {
  // Answered means an ordinary reply with at least one argument; errors, time-outs and empty
  // replies are all not answered.
  const bool answered = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
  // The serial taken before the wait differs from id_ if the instance was uninitialised, or
  // initialised again, during the wait; a connect started at id 2 and finishing at id 5 is
  // rejected.
  if (!id_ || id_ != serial) {  // uninitialised while waiting
    if (answered) {
      // The server opened a conversation nobody will use: end it.
      QDBusMessage bye = QDBusMessage::createMethodCall(reply.service(), protocol::serverPathForService(service),
                                                        QString::fromLatin1(protocol::kServerInterface),
                                                        QStringLiteral("Disconnect"));
      bye << reply.arguments().constFirst();
      bye.setAutoStartService(false);
      // Sent without waiting; the reply to this disconnect is not used.
      bus_.asyncCall(bye);
    }
    *error = DMLERR_DLL_NOT_INITIALIZED;
    return 0;
  }
  if (!answered) {
    *error = DMLERR_NO_CONV_ESTABLISHED;
    return 0;
  }
  Conv c;
  // Conversation handles start at 1, so 0 keeps meaning none.
  c.handle = nextConv_++;
  c.service = service;
  c.topic = topic;
  // The reply's sender is the server's unique name, so later calls reach the same process and the
  // watcher sees it leave.
  c.peer = reply.service();
  c.serverConv = reply.arguments().constFirst().toUInt();
  c.alive = true;
  convs_.insert(c.handle, c);
  byPeer_.insert(peerKey(c.peer, c.serverConv), c.handle);
  watcher_->addWatchedService(c.peer);
  return c.handle;
}

HCONV Instance::openConversation(const QString& service, const QString& topic, std::uint32_t* error) {
  // Captured before the wait, because the local loop can run uninitialize or initialize meanwhile.
  const std::uint32_t serial = id_;
  const QDBusMessage reply = waitForReply(bus_, connectCall(service, topic), kConnectTimeoutMs);
  return adoptConversation(service, topic, reply, serial, error);
}

void Instance::openConversationAsync(const QString& service, const QString& topic, ConnectDone done) {
  const std::uint32_t serial = id_;
  // The watcher is a child of the instance, and the lambda checks the serial itself because the
  // instance may be reinitialised before the reply comes.
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(connectCall(service, topic), kConnectTimeoutMs), this);
  QObject::connect(w, &QDBusPendingCallWatcher::finished, this, [this, w, service, topic, serial, done] {
    // deleteLater, because the watcher is still emitting the signal that runs this lambda.
    w->deleteLater();
    std::uint32_t error = DMLERR_NO_ERROR;
    const HCONV h = adoptConversation(service, topic, w->reply(), serial, &error);
    // lastError_ is set only on failure; done gets the code in every case.
    if (!h) lastError_ = error;
    done(h, error);
  });
}

// Both handles must name existing atoms; otherwise the connect fails with
// DMLERR_NO_CONV_ESTABLISHED and nothing is sent.
bool Instance::checkConnect(HSZ service, HSZ topic, QString* s, QString* t) {
  if (!id_) {
    lastError_ = DMLERR_DLL_NOT_INITIALIZED;
    return false;
  }
  *s = queryString(service);
  *t = queryString(topic);
  if (s->isEmpty() || t->isEmpty()) {
    lastError_ = DMLERR_NO_CONV_ESTABLISHED;
    return false;
  }
  return true;
}

HCONV Instance::connect(HSZ service, HSZ topic) {
  QString s, t;
  if (!checkConnect(service, topic, &s, &t)) return 0;
  std::uint32_t error = 0;
  // Waits up to kConnectTimeoutMs in a local event loop, so callbacks keep being dispatched
  // meanwhile.
  const HCONV h = openConversation(s, t, &error);
  if (!h) lastError_ = error;
  return h;
}

bool Instance::connectAsync(HSZ service, HSZ topic, ConnectDone done) {
  QString s, t;
  if (!checkConnect(service, topic, &s, &t)) return false;
  openConversationAsync(s, t, std::move(done));
  // True only means the call went out; the outcome arrives through done.
  return true;
}

bool Instance::disconnect(HCONV conv) {
  auto it = convs_.find(conv);
  if (!id_ || it == convs_.end()) {
    lastError_ = id_ ? DMLERR_NO_CONV_ESTABLISHED : DMLERR_DLL_NOT_INITIALIZED;
    return false;
  }
  // Pending transactions are dropped first, so synchronous waits on this conversation end with
  // DMLERR_NOTPROCESSED instead of outliving it.
  abandonTransaction(conv, 0);
  // A copy, since erasing invalidates the iterator.
  const Conv c = *it;
  convs_.erase(it);
  // A lost conversation already left byPeer_ and has no server to notify.
  if (c.alive) {
    byPeer_.remove(peerKey(c.peer, c.serverConv));
    QDBusMessage call = QDBusMessage::createMethodCall(c.peer, protocol::serverPathForService(c.service),
                                                       QString::fromLatin1(protocol::kServerInterface),
                                                       QStringLiteral("Disconnect"));
    call << static_cast<uint>(c.serverConv);
    // No auto-start, so a server that has gone is not launched again merely to hear a disconnect.
    call.setAutoStartService(false);
    bus_.asyncCall(call);
  }
  bool peerUsed = false;
  for (const auto& other : std::as_const(convs_)) {
    if (other.peer == c.peer) peerUsed = true;
  }
  // The peer stops being watched only when no remaining conversation, alive or lost, uses it.
  if (!peerUsed) watcher_->removeWatchedService(c.peer);
  return true;
}

std::optional<Instance::Conv> Instance::checkReconnect(HCONV conv) {
  const auto it = convs_.constFind(conv);
  if (!id_ || it == convs_.constEnd()) {
    lastError_ = id_ ? DMLERR_NO_CONV_ESTABLISHED : DMLERR_DLL_NOT_INITIALIZED;
    return std::nullopt;
  }
  // A copy, so the old state survives while the new conversation opens and the old one is erased.
  return *it;
}

// The new conversation takes over the old one's advise loops; the old one is closed.
void Instance::takeOver(const Conv& old, HCONV h) {
  // Each advised item is restarted with its remembered spelling and marked advised before the
  // reply, so isAdvised holds during the restore; a failed restart removes the item.
  Conv& fresh = convs_[h];
  fresh.callbacks = old.callbacks;
  for (const QString& item : old.advised) {
    const QString spelled = old.spelling.value(item, item);
    fresh.advised.insert(item);
    fresh.spelling.insert(item, spelled);
    startCall(fresh, XTYP_ADVSTART, spelled, {}, CF_TEXT, kAsyncTimeoutMs,
              [this, h, item](std::uint32_t err, const QByteArray&) {
                if (err && convs_.contains(h)) convs_[h].advised.remove(item);
              });
  }
  // Checked first because, on the asynchronous path, the old handle may already have been
  // disconnected.
  if (convs_.contains(old.handle)) disconnect(old.handle);
}

HCONV Instance::reconnect(HCONV conv) {
  const auto old = checkReconnect(conv);
  if (!old) return 0;
  std::uint32_t error = 0;
  const HCONV h = openConversation(old->service, old->topic, &error);
  // On failure the old handle and its advise loops stay untouched.
  if (!h) {
    lastError_ = error;
    return 0;
  }
  takeOver(*old, h);
  return h;
}

bool Instance::reconnectAsync(HCONV conv, ConnectDone done) {
  const auto old = checkReconnect(conv);
  if (!old) return false;
  // The old state is copied into the lambda, because the old entry can change before the connect
  // finishes.
  openConversationAsync(old->service, old->topic, [this, old = *old, done](HCONV h, std::uint32_t error) {
    if (h) takeOver(old, h);
    done(h, error);
  });
  return true;
}

bool Instance::enableCallback(HCONV conv, std::uint32_t cmd) {
  if (!id_) {
    lastError_ = DMLERR_DLL_NOT_INITIALIZED;
    return false;
  }
  // Every command except EC_DISABLE enables, EC_ENABLEALL (0) among them.
  const bool on = cmd != EC_DISABLE;
  if (conv == 0) {
    // Handle 0 sets every conversation; transactions without a conversation, such as a service's
    // XTYP_CONNECT, are not gated, because deliver checks the flag only when t.conv is set.
    for (auto& c : convs_) c.callbacks = on;
    return true;
  }
  auto it = convs_.find(conv);
  if (it == convs_.end()) {
    lastError_ = DMLERR_INVALIDPARAMETER;
    return false;
  }
  it->callbacks = on;
  return true;
}

bool Instance::isAlive(HCONV conv) const {
  const auto it = convs_.constFind(conv);
  // A conversation whose server left stays in convs_ but is not alive until it is disconnected or
  // reconnected.
  return it != convs_.constEnd() && it->alive;
}

bool Instance::isAdvised(HCONV conv, const QString& item) const {
  const auto it = convs_.constFind(conv);
  // The item is folded to match the lower-cased keys of advised.
  return it != convs_.constEnd() && it->advised.contains(item.toLower());
}

std::uint32_t Instance::mapError(const QDBusMessage& reply, std::uint32_t type) const {
  if (reply.type() == QDBusMessage::ReplyMessage) return DMLERR_NO_ERROR;
  const QString name = reply.errorName();
  // The protocol's own error carries the code as decimal text: "16393" yields 0x4009; text that
  // does not parse becomes DMLERR_NOTPROCESSED.
  if (name == QLatin1String(protocol::kErrorName)) {
    bool ok = false;
    const std::uint32_t code = reply.errorMessage().toUInt(&ok);
    return ok ? code : DMLERR_NOTPROCESSED;
  }
  if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
      name == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
      name == QLatin1String("org.freedesktop.DBus.Error.TimedOut"))
    return timeoutErrorFor(type);
  // Any other bus error, such as an unknown peer or method, counts as the conversation being gone.
  return DMLERR_NO_CONV_ESTABLISHED;
}

std::uint32_t Instance::startCall(Conv& conv, std::uint32_t type, const QString& item, const QByteArray& data,
                                  std::uint32_t format, std::uint32_t timeoutMs, Done done) {
  QString member;
  // Every method starts with the server's conversation number, followed by the arguments of its
  // type.
  QList<QVariant> args{QVariant::fromValue(static_cast<uint>(conv.serverConv))};
  switch (type) {
    case XTYP_REQUEST:
      member = QStringLiteral("Request");
      args << item << QVariant::fromValue(static_cast<uint>(format));
      break;
    case XTYP_POKE:
      member = QStringLiteral("Poke");
      args << item << QVariant::fromValue(static_cast<uint>(format)) << QVariant::fromValue(data);
      break;
    case XTYP_EXECUTE:
      member = QStringLiteral("Execute");
      args << QVariant::fromValue(static_cast<uint>(format)) << QVariant::fromValue(data);
      break;
    case XTYP_ADVSTART:
      member = QStringLiteral("AdvStart");
      args << item << QVariant::fromValue(static_cast<uint>(format));
      break;
    case XTYP_ADVSTOP:
      member = QStringLiteral("AdvStop");
      args << item;
      // The advise is forgotten when the stop is sent, not when it is answered, so a reconnect
      // does not restore a loop that is being stopped.
      conv.advised.remove(item.toLower());
      break;
    default:
      // Unsupported types return 0, which callers read as no transaction.
      lastError_ = DMLERR_INVALIDPARAMETER;
      return 0;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(conv.peer, protocol::serverPathForService(conv.service),
                                                     QString::fromLatin1(protocol::kServerInterface), member);
  call.setArguments(args);
  // No auto-start: a conversation's server that has left is not restarted by a transaction.
  call.setAutoStartService(false);
  // Identifiers count up from 1, leaving 0 for failure.
  const std::uint32_t id = nextTransaction_++;
  // Every call goes out at once, its time-out counted from now.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, clampTimeout(timeoutMs)), this);
  Pending p;
  p.conv = conv.handle;
  p.type = type;
  p.item = item;
  p.watcher = watcher;
  p.done = std::move(done);
  pending_.insert(id, std::move(p));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, id] {
    auto it = pending_.find(id);
    // Abandoning erases the entry and disconnects the watcher; the lookup also covers a reply that
    // comes anyway.
    if (it == pending_.end()) return;  // abandoned
    // The entry is moved out and erased before done runs, so done may start or abandon
    // transactions without touching it.
    Pending p = std::move(*it);
    pending_.erase(it);
    p.watcher->deleteLater();
    const QDBusMessage reply = p.watcher->reply();
    const std::uint32_t err = mapError(reply, p.type);
    QByteArray payload;
    // Only a successful request carries data, taken from the first reply argument.
    if (!err && p.type == XTYP_REQUEST && !reply.arguments().isEmpty())
      payload = reply.arguments().constFirst().toByteArray();
    auto c = convs_.find(p.conv);
    // The advise is recorded only on success and only while the conversation still exists, under
    // the folded item plus its original spelling for reconnects.
    if (!err && p.type == XTYP_ADVSTART && c != convs_.end()) {
      c->advised.insert(p.item.toLower());
      c->spelling.insert(p.item.toLower(), p.item);
    }
    // A done function takes the result, and no XTYP_XACT_COMPLETE goes to the callback.
    if (p.done) {
      p.done(err, payload);
      return;
    }
    if (c == convs_.end()) return;
    Transaction t;
    t.type = XTYP_XACT_COMPLETE;
    t.conv = p.conv;
    t.str1 = c->topic;
    t.hsz1 = atomFor(c->topic);
    t.str2 = p.item;
    t.hsz2 = p.item.isEmpty() ? 0 : atomFor(p.item);
    t.hasData = err == DMLERR_NO_ERROR;
    // Non-request transactions report the text "1" as data; on failure hasData is false, and
    // transactionId lets the client match the identifier returned when it started.
    t.data = p.type == XTYP_REQUEST ? payload : QByteArray("1");
    t.transactionId = id;
    deliver(t);
  });
  return id;
}

std::optional<QByteArray> Instance::clientTransaction(const QByteArray& data, HCONV conv, HSZ item,
                                                      std::uint32_t format, std::uint32_t type,
                                                      std::uint32_t timeout, std::uint32_t* result) {
  if (!id_) {
    lastError_ = DMLERR_DLL_NOT_INITIALIZED;
    return std::nullopt;
  }
  auto it = convs_.find(conv);
  if (it == convs_.end() || !it->alive) {
    lastError_ = DMLERR_NO_CONV_ESTABLISHED;
    return std::nullopt;
  }
  const QString itemText = queryString(item);
  // Only an execute may name no item.
  if (type != XTYP_EXECUTE && itemText.isEmpty()) {
    lastError_ = DMLERR_INVALIDPARAMETER;
    return std::nullopt;
  }
  if (timeout == TIMEOUT_ASYNC) {
    // Asynchronous transactions use the two-minute limit; the empty array together with *result
    // tells the caller it started.
    const std::uint32_t id = startCall(*it, type, itemText, data, format, kAsyncTimeoutMs, nullptr);
    if (!id) return std::nullopt;
    if (result) *result = id;
    return QByteArray();
  }
  // Only one synchronous wait at a time: a callback running inside the local loop that tries
  // another gets DMLERR_REENTRANCY, though asynchronous transactions still work.
  if (syncDepth_ > 0) {
    lastError_ = DMLERR_REENTRANCY;
    return std::nullopt;
  }
  ++syncDepth_;
  QEventLoop loop;
  bool finished = false;
  std::uint32_t error = DMLERR_NO_ERROR;
  QByteArray answer;
  const std::uint32_t id =
      startCall(*it, type, itemText, data, format, timeout, [&](std::uint32_t err, const QByteArray& bytes) {
        finished = true;
        error = err;
        answer = bytes;
        loop.quit();
      });
  if (!id) {
    --syncDepth_;
    return std::nullopt;
  }
  // Marking the entry as a wait makes abandonTransaction call done, so the loop still ends if the
  // conversation closes meanwhile.
  if (pending_.contains(id)) pending_[id].sync = true;
  if (!finished) loop.exec();
  --syncDepth_;
  // A loop that ended without done having run counts as not processed.
  if (!finished) error = DMLERR_NOTPROCESSED;
  if (error) {
    lastError_ = error;
    return std::nullopt;
  }
  // On success every type reports DDE_FACK through *result.
  if (result) *result = DDE_FACK;
  return answer;
}

std::uint32_t Instance::requestAsync(HCONV conv, HSZ item, std::uint32_t format, std::uint32_t timeoutMs, Done done) {
  // A request whose end goes to done instead of the callback.
  return transactAsync(conv, item, XTYP_REQUEST, {}, format, timeoutMs, std::move(done));
}

std::uint32_t Instance::transactAsync(HCONV conv, HSZ item, std::uint32_t type, const QByteArray& data,
                                      std::uint32_t format, std::uint32_t timeoutMs, Done done, bool endWhenDropped) {
  if (!id_) {
    lastError_ = DMLERR_DLL_NOT_INITIALIZED;
    return 0;
  }
  auto it = convs_.find(conv);
  if (it == convs_.end() || !it->alive) {
    lastError_ = DMLERR_NO_CONV_ESTABLISHED;
    return 0;
  }
  const QString itemText = queryString(item);
  if (type != XTYP_EXECUTE && itemText.isEmpty()) {
    lastError_ = DMLERR_INVALIDPARAMETER;
    return 0;
  }
  const std::uint32_t id = startCall(*it, type, itemText, data, format, timeoutMs, std::move(done));
  // endWhenDropped reuses the sync flag, so an abandon reports DMLERR_NOTPROCESSED to done.
  if (id && endWhenDropped) pending_[id].sync = true;
  return id;
}

bool Instance::abandonTransaction(HCONV conv, std::uint32_t transactionId) {
  if (!id_) {
    lastError_ = DMLERR_DLL_NOT_INITIALIZED;
    return false;
  }
  QList<std::uint32_t> drop;
  if (transactionId == 0) {
    // Identifier 0 collects every pending transaction of the conversation.
    for (auto it = pending_.cbegin(); it != pending_.cend(); ++it) {
      if (it->conv == conv) drop.append(it.key());
    }
  } else {
    const auto it = pending_.constFind(transactionId);
    // With conversation 0, an identifier matches whichever conversation owns it.
    if (it == pending_.constEnd() || (conv != 0 && it->conv != conv)) {
      lastError_ = DMLERR_UNFOUND_QUEUE_ID;
      return false;
    }
    drop.append(transactionId);
  }
  for (auto id : drop) {
    // Looked up again, because a done run for an earlier entry may have removed this one.
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    Pending p = std::move(*it);
    pending_.erase(it);
    // Disconnecting the watcher from this instance stops the finished lambda from ever running, so
    // its reply is discarded.
    p.watcher->disconnect(this);
    p.watcher->deleteLater();
    // A synchronous wait must still end; an asynchronous one never reports.
    if (p.sync && p.done) p.done(DMLERR_NOTPROCESSED, {});
  }
  return true;
}

void Instance::conversationLost(HCONV handle) {
  auto it = convs_.find(handle);
  // A second loss of the same conversation is ignored, so XTYP_DISCONNECT is delivered once.
  if (it == convs_.end() || !it->alive) return;
  it->alive = false;
  // The entry stays in convs_ so the client can still reconnect or disconnect it; only incoming
  // calls stop being matched to it.
  byPeer_.remove(peerKey(it->peer, it->serverConv));
  Transaction t;
  t.type = XTYP_DISCONNECT;
  t.conv = handle;
  deliver(t);
}

void Instance::serverVanished(const QString& peer) {
  QList<HCONV> lost;
  // Handles are collected first, because conversationLost runs callbacks that may change convs_.
  for (const auto& c : std::as_const(convs_)) {
    if (c.peer == peer && c.alive) lost.append(c.handle);
  }
  for (HCONV h : lost) conversationLost(h);
}

std::uint32_t Instance::deliver(const Transaction& t) {
  // 0 stands for refusal or not processed wherever the answer is used.
  if (!id_ || !callback_) return 0;
  if (t.conv) {
    const auto it = convs_.constFind(t.conv);
    // A conversation whose callbacks are disabled has its transactions answered 0 without the
    // callback seeing them.
    if (it != convs_.constEnd() && !it->callbacks) return 0;
  }
  return callback_(t);
}

bool Instance::handleClientMessage(const QDBusMessage& message) {
  // A failing callback never leaves the call: the updates count as not processed.
  try {
    return dispatchClientMessage(message);
  } catch (...) {
    // An exception from a callback becomes an error reply with DMLERR_SYS_ERROR, and true tells
    // the bus the message is handled.
    bus_.send(message.createErrorReply(QString::fromLatin1(protocol::kErrorName), QString::number(DMLERR_SYS_ERROR)));
    return true;
  }
}

bool Instance::dispatchClientMessage(const QDBusMessage& message) {
  // Other message types and unknown members or signatures return false, leaving them to the bus.
  if (message.type() != QDBusMessage::MethodCallMessage) return false;
  const QList<QVariant> args = message.arguments();
  const QString sig = message.signature();
  if (message.member() == QLatin1String("AdvData") && sig == QLatin1String("uay")) {
    // An unknown sender or conversation gives 0; the batch is still unpacked and answered, with
    // every acknowledgement 0.
    const HCONV h = byPeer_.value(peerKey(message.service(), args[0].toUInt()), 0);
    protocol::AdviseBatch batch;
    // The previous batch's items are passed along so this batch can reuse their texts; a failed
    // unpack leaves them unchanged.
    if (!protocol::unpackAdvise(args[1].toByteArray(), batch, lastAdviseItems_)) {
      bus_.send(message.createErrorReply(QString::fromLatin1(protocol::kErrorName), QString::number(DMLERR_INVALIDPARAMETER)));
      return true;
    }
    lastAdviseItems_ = batch.items;  // the next batch's items share these texts
    const QStringList& items = batch.items;
    const QList<QByteArray>& data = batch.data;
    const QList<bool>& present = batch.present;
    // One acknowledgement byte per item: 1 when the callback returned DDE_FACK.
    QByteArray acks(items.size(), 0);
    QString topic;
    HSZ topicAtom = 0;
    QVarLengthArray<HSZ, 256> atoms;
    // Atoms are made only for a known conversation, so an unknown one also skips the duplicate
    // check below.
    if (h) {
      topic = convs_.value(h).topic;
      topicAtom = atomFor(topic);
      atoms.reserve(items.size());
      for (const QString& item : items) atoms.append(atomFor(item));
    }
    // A value followed in the same batch by a later value of the item (and no update
    // without data between them) was replaced before it could be taken: only the
    // latest goes to the callback, and the replaced one shares its acknowledgement.
    // Atoms fold case, so items whose atoms all differ are all different.
    QList<qsizetype> replacedBy;
    if (!atoms.isEmpty()) {
      QVarLengthArray<HSZ, 256> sorted = atoms;
      // A sorted copy finds any repeated handle cheaply; the backwards scan runs only when one
      // exists.
      std::sort(sorted.begin(), sorted.end());
      if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        replacedBy.fill(-1, items.size());
        QHash<QString, qsizetype> later;
        // Walking back, later holds the next data-bearing index of each item text, and an update
        // without data clears it. Example: items A, B, A, all with data, give replacedBy [2, -1,
        // -1]. The matching uses exact text, so "a" and "A" are both delivered.
        for (qsizetype i = items.size() - 1; i >= 0; --i) {
          const bool hasData = i < present.size() ? present[i] : true;
          if (!hasData) {
            later.remove(items[i]);
            continue;
          }
          const auto it = later.constFind(items[i]);
          if (it != later.constEnd()) replacedBy[i] = *it;
          else later.insert(items[i], i);
        }
      }
    }
    for (qsizetype i = 0; i < items.size(); ++i) {
      // The conversation is checked for every item because a callback may disconnect it partway
      // through a batch.
      if (!h || (!replacedBy.isEmpty() && replacedBy[i] >= 0) || !convs_.contains(h)) continue;
      Transaction t;
      t.type = XTYP_ADVDATA;
      t.conv = h;
      t.hsz1 = topicAtom;
      t.str1 = topic;
      t.str2 = items[i];
      t.hsz2 = atoms_.contains(atoms[i]) ? atoms[i] : atomFor(items[i]);  // a callback may have freed it
      // Items beyond the presence list count as carrying data.
      t.hasData = i < present.size() ? present[i] : true;
      if (t.hasData && i < data.size()) t.data = data[i];
      acks[i] = (deliver(t) & DDE_FACK) ? 1 : 0;
    }
    for (qsizetype i = replacedBy.size() - 1; i >= 0; --i)
      if (replacedBy[i] >= 0) acks[i] = acks[replacedBy[i]];
    // The reply is the byte array of acknowledgements, one per item in batch order.
    bus_.send(message.createReply(QVariant(acks)));
    return true;
  }
  if (message.member() == QLatin1String("Disconnected") && sig == QLatin1String("u")) {
    const HCONV h = byPeer_.value(peerKey(message.service(), args[0].toUInt()), 0);
    // The server gets its reply before the callback runs conversationLost.
    bus_.send(message.createReply());
    if (h) conversationLost(h);
    return true;
  }
  return false;
}

}  // namespace kv::dde
