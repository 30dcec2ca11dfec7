#include "components/dbus.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <dbus/dbus.h>
#include <sys/prctl.h>
#include <map>
#include <sys/types.h>
#include <unistd.h>

#include "components/component.h"
#include "system/privatefile.h"

namespace kv::com {

const char kAutomationInterface[] = "org.korvane.Automation";
const char kFactoryInterface[] = "org.korvane.Automation.Factory";
const char kErrorName[] = "org.korvane.Automation.Error";

// ---- names --------------------------------------------------------------------------

QString busNameFor(const QString& progId) {
  QStringList parts = progId.trimmed().split(QLatin1Char('.'), Qt::SkipEmptyParts);
  for (QString& p : parts) {
    for (QChar& c : p)
      if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('_') && c != QLatin1Char('-')) c = QLatin1Char('_');
    if (p.at(0).isDigit()) p.prepend(QLatin1Char('_'));
  }
  if (parts.isEmpty()) parts << QStringLiteral("_");
  if (parts.size() == 1) parts = QStringList{QStringLiteral("org"), QStringLiteral("korvane")} + parts;
  return parts.join(QLatin1Char('.'));
}

// ---- encoding -----------------------------------------------------------------------

namespace {

constexpr quint8 kVersion = 1;

void put(QDataStream& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) out << quint8('E');
        else if constexpr (std::is_same_v<T, NullTag>) out << quint8('N');
        else if constexpr (std::is_same_v<T, bool>) out << quint8('b') << x;
        else if constexpr (std::is_same_v<T, std::uint8_t>) out << quint8('y') << quint8(x);
        else if constexpr (std::is_same_v<T, std::int16_t>) out << quint8('h') << qint16(x);
        else if constexpr (std::is_same_v<T, std::int32_t>) out << quint8('i') << qint32(x);
        else if constexpr (std::is_same_v<T, std::int64_t>) out << quint8('x') << qint64(x);
        else if constexpr (std::is_same_v<T, float>) out << quint8('f') << x;
        else if constexpr (std::is_same_v<T, double>) out << quint8('d') << x;
        else if constexpr (std::is_same_v<T, Currency>) out << quint8('c') << qint64(x.scaled);
        else if constexpr (std::is_same_v<T, Date>) out << quint8('t') << x.serial;
        else if constexpr (std::is_same_v<T, QString>) out << quint8('s') << x;
        else if constexpr (std::is_same_v<T, ObjectRef>) {
          if (!x.isNothing())
            raise(err::TypeMismatch, QStringLiteral("Type mismatch: an object cannot be passed to another process"));
          out << quint8('o');
        } else {
          const Array& a = *x;
          out << quint8('a') << qint32(a.dims());
          for (int d = 1; d <= a.dims(); ++d) out << qint32(a.lbound(d)) << qint32(a.ubound(d));
          for (const Value& c : a.cells()) put(out, c);
        }
      },
      v.raw());
}

// Reading one message: every value takes at least one byte, so the cells that the
// arrays read so far have announced and not yet delivered can never be more than the
// bytes left. Checking that before each allocation bounds what a message can make the
// reader allocate by its own size (and by kMaxMessageCells), however the arrays nest.
struct Reader {
  QDataStream& in;
  qint64 announced = 0;  // cells announced by the open arrays, not read yet
  qint64 cells = 0;      // cells allocated so far

  qint64 left() const { return in.device() ? in.device()->bytesAvailable() : 0; }

  void announce(qint64 n) {
    if (n < 0 || in.status() != QDataStream::Ok || announced + n > left())
      raise(err::TypeMismatch, QStringLiteral("Malformed value: bad array bounds"));
    if (cells + n > kMaxMessageCells)
      raise(err::OutOfMemory, QStringLiteral("Message refused: it holds more than %1 values").arg(kMaxMessageCells));
    announced += n;
    cells += n;
  }

  Value take(int depth) {
    if (depth > 64) raise(err::TypeMismatch, QStringLiteral("Malformed value: nesting too deep"));
    --announced;  // this value was announced by its array or by the message's count
    quint8 tag = 0;
    in >> tag;
    switch (tag) {
      case 'E': return Value();
      case 'N': return Value::null();
      case 'b': { bool b; in >> b; return Value(b); }
      case 'y': { quint8 b; in >> b; return Value(static_cast<std::uint8_t>(b)); }
      case 'h': { qint16 i; in >> i; return Value(static_cast<std::int16_t>(i)); }
      case 'i': { qint32 i; in >> i; return Value(static_cast<std::int32_t>(i)); }
      case 'x': { qint64 i; in >> i; return Value(static_cast<std::int64_t>(i)); }
      case 'f': { float f; in >> f; return Value(f); }
      case 'd': { double d; in >> d; return Value(d); }
      case 'c': { qint64 s; in >> s; return Value(Currency::fromScaled(s)); }
      case 't': { double s; in >> s; return Value(Date::fromSerial(s)); }
      case 's': { QString s; in >> s; return Value(s); }
      case 'o': return Value::nothing();
      case 'a': {
        qint32 dims = 0;
        in >> dims;
        if (dims == 0) return Value(Array());
        if (dims < 0 || dims > 2) raise(err::TypeMismatch, QStringLiteral("Malformed value: bad array"));
        qint32 b[4] = {0, 0, 0, 0};
        for (int d = 0; d < dims; ++d) in >> b[2 * d] >> b[2 * d + 1];
        const qint64 n1 = qint64(b[1]) - b[0] + 1, n2 = dims == 2 ? qint64(b[3]) - b[2] + 1 : 1;
        if (n1 < 0 || n2 < 0 || n1 > left() || n2 > left())
          raise(err::TypeMismatch, QStringLiteral("Malformed value: bad array bounds"));
        announce(n1 * n2);
        Array a = dims == 1 ? Array(b[0], b[1]) : Array(b[0], b[1], b[2], b[3]);
        for (Value& c : a.cells()) c = take(depth + 1);
        return Value(std::move(a));
      }
      default: raise(err::TypeMismatch, QStringLiteral("Malformed value: unknown tag %1").arg(tag));
    }
  }
};

}  // namespace

namespace {

// The events [from, to) as encodeValues writes them for the list (name, array of the
// arguments, name, array ...), without making the arrays.
QByteArray encodeEvents(const std::vector<std::pair<QString, std::vector<Value>>>& events, std::size_t from,
                        std::size_t to) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_6_0);
  out << kVersion << quint32(2 * (to - from));
  for (std::size_t i = from; i < to; ++i) {
    const auto& [name, args] = events[i];
    out << quint8('s') << name << quint8('a');
    if (args.empty()) {
      out << qint32(0);
      continue;
    }
    out << qint32(1) << qint32(0) << qint32(args.size() - 1);
    for (const Value& v : args) put(out, v);
  }
  return bytes;
}

}  // namespace

QByteArray encodeValues(const std::vector<Value>& values) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_6_0);
  out << kVersion << quint32(values.size());
  for (const Value& v : values) put(out, v);
  return bytes;
}

std::vector<Value> decodeValues(const QByteArray& bytes) {
  if (bytes.size() > kMaxMessageBytes)
    raise(err::OutOfMemory, QStringLiteral("Message refused: it is larger than %1 bytes").arg(kMaxMessageBytes));
  QDataStream in(bytes);
  in.setVersion(QDataStream::Qt_6_0);
  quint8 version = 0;
  quint32 n = 0;
  in >> version >> n;
  if (version != kVersion) raise(err::TypeMismatch, QStringLiteral("Malformed value list"));
  Reader reader{in};
  reader.announce(n);
  std::vector<Value> out;
  out.reserve(n);
  for (quint32 i = 0; i < n; ++i) out.push_back(reader.take(0));
  if (in.status() != QDataStream::Ok) raise(err::TypeMismatch, QStringLiteral("Malformed value list: truncated"));
  return out;
}

namespace {

QDBusMessage errorReply(const QDBusMessage& call, int number, const QString& description) {
  return call.createErrorReply(QString::fromLatin1(kErrorName), QStringLiteral("%1: %2").arg(number).arg(description));
}

[[noreturn]] void raiseFromReply(const QDBusMessage& reply, const QString& what) {
  if (reply.errorName() == QLatin1String(kErrorName)) {
    const QString msg = reply.errorMessage();
    const int colon = msg.indexOf(QLatin1String(": "));
    bool ok = false;
    const int number = colon > 0 ? msg.left(colon).toInt(&ok) : 0;
    if (ok) raise(number, msg.mid(colon + 2));
    raise(err::InvalidProcedureCall, msg);
  }
  // Time-outs, a vanished server and bus failures.
  raise(462, QStringLiteral("%1: the remote server is not available (%2: %3)")
                 .arg(what, reply.errorName(), reply.errorMessage()));
}

}  // namespace

// ---- server -------------------------------------------------------------------------

class DBusServer::Tree : public QDBusVirtualObject {
 public:
  struct Served {
    QString owner;
    std::shared_ptr<QObject> object;
    std::unique_ptr<SignalRelay> relay;
    QMetaObject::Connection gone;  // the object's end, by whatever path
  };
  // The events of one object on their way to its client.
  struct Outbox {
    QString owner;
    std::vector<std::pair<QString, std::vector<Value>>> events;
    QHash<QString, std::size_t> latest;  // key -> position of the waiting event with it
    quint64 sent = 0;                    // messages sent
    quint64 taken = 0;                   // of those, taken by the client
    bool acking = false;                 // the client tells what it took
    QElapsedTimer since;                 // the last message sent or taken
    bool holding() const { return acking && taken < sent; }
  };

  Tree(DBusServer* server, QDBusConnection bus) : server_(server), bus_(bus) {
    static int instances = 0;
    instance_ = QStringLiteral("p%1_%2").arg(QCoreApplication::applicationPid()).arg(++instances);
    watcher_ = new QDBusServiceWatcher(server);
    watcher_->setConnection(bus);
    watcher_->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, server,
                     [this](const QString& name) { releaseOwner(name); });
    takeTimer_.setSingleShot(true);
    QObject::connect(&takeTimer_, &QTimer::timeout, server, [this] { takeTimedOut(); });
  }

  ~Tree() override {
    for (auto& [path, s] : objects_) QObject::disconnect(s.gone);
    objects_.clear();
    delete watcher_;
  }

  // Every object goes, without the idle timer of a release.
  void releaseAll() {
    while (!objects_.empty()) {
      Served s = std::move(objects_.begin()->second);
      objects_.erase(objects_.begin());
      QObject::disconnect(s.gone);
      s.relay.reset();
      s.object.reset();
    }
  }

  QString introspect(const QString& path) const override {
    if (path == QLatin1String("/factory"))
      return QStringLiteral("<interface name=\"%1\"><method name=\"Create\"><arg type=\"s\" direction=\"out\"/></method></interface>")
          .arg(QString::fromLatin1(kFactoryInterface));
    if (path.startsWith(QLatin1String("/objects/")))
      return QStringLiteral(
                 "<interface name=\"%1\">"
                 "<method name=\"Invoke\"><arg type=\"i\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
                 "<arg type=\"ay\" direction=\"in\"/><arg type=\"as\" direction=\"in\"/><arg type=\"ay\" direction=\"out\"/></method>"
                 "<method name=\"MemberKind\"><arg type=\"s\" direction=\"in\"/><arg type=\"i\" direction=\"out\"/></method>"
                 "<method name=\"Release\"/>"
                 "<method name=\"EventsTaken\"><arg type=\"u\" direction=\"in\"/></method>"
                 "<signal name=\"Event\"><arg type=\"s\"/><arg type=\"ay\"/></signal>"
                 "<signal name=\"Events\"><arg type=\"ay\"/></signal>"
                 "</interface>")
          .arg(QString::fromLatin1(kAutomationInterface));
    return {};
  }

  // No failure of any kind leaves a call: it goes back to the caller as an error.
  bool handleMessage(const QDBusMessage& msg, const QDBusConnection& connection) override {
    if (msg.type() != QDBusMessage::MethodCallMessage) return false;
    try {
      return dispatch(msg, connection);
    } catch (const AutomationError& e) {
      connection.send(errorReply(msg, e.number(), e.description()));
    } catch (const std::bad_alloc&) {
      connection.send(errorReply(msg, err::OutOfMemory, AutomationError::standardDescription(err::OutOfMemory)));
    } catch (const std::exception& e) {
      connection.send(errorReply(msg, err::InvalidProcedureCall, QString::fromUtf8(e.what())));
    } catch (...) {
      connection.send(errorReply(msg, err::InvalidProcedureCall, QStringLiteral("Invalid procedure call")));
    }
    return true;
  }

  bool dispatch(const QDBusMessage& msg, const QDBusConnection& connection) {
    if (msg.path() == QLatin1String("/factory")) {
      if (msg.member() != QLatin1String("Create")) return false;
      connection.send(create(msg));
      return true;
    }
    auto it = objects_.find(msg.path());
    if (it == objects_.end()) {
      connection.send(errorReply(msg, err::ObjectVariableNotSet, QStringLiteral("Object variable not set: no object at %1").arg(msg.path())));
      return true;
    }
    // Only the client that created the object may use it.
    if (it->second.owner != msg.service()) {
      connection.send(errorReply(msg, 70, QStringLiteral("Permission denied")));
      return true;
    }
    const QString member = msg.member();
    if (member == QLatin1String("Release")) {
      release(msg.path());
      connection.send(msg.createReply());
    } else if (member == QLatin1String("MemberKind")) {
      const QString name = msg.arguments().value(0).toString();
      int kind = 0;
      try {
        kind = static_cast<int>(com::memberKind(it->second.object.get(), name));
      } catch (const AutomationError&) {
      }
      connection.send(msg.createReply(QVariantList{kind}));
    } else if (member == QLatin1String("Invoke")) {
      invokeMember(msg, connection, it->second.object);
    } else if (member == QLatin1String("EventsTaken")) {
      eventsTaken(msg.path(), msg.arguments().value(0).toUInt());
      if (msg.isReplyRequired()) connection.send(msg.createReply());
    } else {
      return false;
    }
    return true;
  }

  QDBusMessage create(const QDBusMessage& msg) {
    QObject* raw = nullptr;
    try {
      raw = server_->factory_ ? server_->factory_() : nullptr;
    } catch (const AutomationError& e) {
      return errorReply(msg, err::CannotCreateObject, e.description());
    } catch (const std::exception& e) {
      return errorReply(msg, err::CannotCreateObject, QString::fromUtf8(e.what()));
    }
    if (!raw) return errorReply(msg, err::CannotCreateObject, QStringLiteral("Cannot create object '%1'").arg(server_->progId_));
    const QString path = QStringLiteral("/objects/%1/o%2").arg(instance_).arg(++counter_);
    Served s;
    s.owner = msg.service();
    s.object = adoptObject(raw);
    const QString owner = s.owner;
    const CoalescedEvents* coalescing = dynamic_cast<const CoalescedEvents*>(raw);
    s.relay = std::make_unique<SignalRelay>(raw, [this, path, owner, coalescing](QObject*, const QMetaMethod& sig, void** a) {
      // An event that cannot be sent is dropped; the emitter never sees the failure.
      try {
        std::vector<Value> args = SignalRelay::arguments(sig, a);
        for (Value& v : args)
          if (v.isObject()) v = Value::nothing();  // objects stay in this process
        const QString name = QString::fromLatin1(sig.name());
        const QString key = coalescing ? coalescing->eventKey(name, args) : QString();
        queueEvent(path, owner, name, std::move(args), key);
      } catch (...) {
      }
    });
    // An object that goes by any other path than a release (its parent, its own
    // deleteLater) leaves the table before its memory does.
    s.gone = QObject::connect(raw, &QObject::destroyed, server_, [this, path] { forget(path); });
    objects_.emplace(path, std::move(s));
    watcher_->addWatchedService(owner);
    return msg.createReply(QVariantList{path});
  }

  void invokeMember(const QDBusMessage& msg, const QDBusConnection& connection, std::shared_ptr<QObject> object) {
    const QVariantList in = msg.arguments();
    Invocation c;
    try {
      if (in.size() != 4) raise(err::WrongArgumentCount, QStringLiteral("Malformed call"));
      c.kind = static_cast<InvokeKind>(std::clamp(in[0].toInt(), 0, 2));
      c.name = in[1].toString();
      std::vector<Value> values = decodeValues(in[2].toByteArray());
      const QStringList names = in[3].toStringList();
      if (c.kind == InvokeKind::Put) {
        if (values.empty()) raise(err::WrongArgumentCount, QStringLiteral("Malformed call"));
        c.value = values.back();
        values.pop_back();
      }
      if (static_cast<std::size_t>(names.size()) > values.size()) raise(err::WrongArgumentCount, QStringLiteral("Malformed call"));
      const std::size_t positional = values.size() - names.size();
      c.args.assign(values.begin(), values.begin() + positional);
      for (int i = 0; i < names.size(); ++i) c.named.push_back(NamedArg{names[i], values[positional + i]});
    } catch (const AutomationError& e) {
      connection.send(errorReply(msg, e.number(), e.description()));
      return;
    }
    // Members that complete later answer through a delayed reply, whatever form the call
    // takes (positional or named arguments, a call or a property get of the method).
    std::vector<std::size_t> namedAt;
    std::optional<std::vector<Value>> positional;
    auto* async = dynamic_cast<AsyncMember*>(object.get());
    if (async) positional = positionalArguments(object.get(), c, &namedAt);
    if (positional) {
      QDBusMessage call = msg;
      QDBusConnection conn = connection;
      const bool started = async->invokeAsync(
          c.name, *positional,
          [call, conn, c, namedAt](const Value& result, const std::vector<Value>& byRef) mutable {
            // Back in the caller's order: its positional arguments, then its named ones.
            std::vector<Value> out{result};
            for (std::size_t i = 0; i < c.args.size(); ++i) out.push_back(i < byRef.size() ? byRef[i] : c.args[i]);
            for (std::size_t j = 0; j < c.named.size(); ++j)
              out.push_back(j < namedAt.size() && namedAt[j] < byRef.size() ? byRef[namedAt[j]] : c.named[j].value);
            try {
              conn.send(call.createReply(QVariantList{encodeValues(out)}));
            } catch (const AutomationError& e) {
              conn.send(errorReply(call, e.number(), e.description()));
            } catch (...) {
              conn.send(errorReply(call, err::OutOfMemory, AutomationError::standardDescription(err::OutOfMemory)));
            }
          },
          [call, conn](int number, const QString& description) mutable { conn.send(errorReply(call, number, description)); });
      if (started) return;
    }
    try {
      Value r = com::invoke(object.get(), c);
      std::vector<Value> out{r};
      out.insert(out.end(), c.args.begin(), c.args.end());
      for (const NamedArg& na : c.named) out.push_back(na.value);
      for (std::size_t i = 1; i < out.size(); ++i)
        if (out[i].isObject()) out[i] = Value::nothing();
      connection.send(msg.createReply(QVariantList{encodeValues(out)}));
    } catch (const AutomationError& e) {
      connection.send(errorReply(msg, e.number(), e.description()));
    }
  }

  // Events go out once per event-loop turn and object: a single one as "Event", more as
  // one "Events" message (name and arguments of each, in order), so a burst of events
  // (an advise batch of hundreds of values) costs the bus one message, not hundreds.
  // A client that tells when it has taken them (EventsTaken) gets the next message only
  // then; meanwhile an event with a key replaces the waiting one with that key.
  void queueEvent(const QString& path, const QString& owner, const QString& name, std::vector<Value> args,
                  const QString& key) {
    Outbox& o = outboxes_[path];
    o.owner = owner;
    if (key.isEmpty()) {
      o.latest.clear();  // nothing is merged across this event
    } else if (const auto slot = o.latest.constFind(key); slot != o.latest.constEnd()) {
      o.events[*slot] = {name, std::move(args)};
      ++coalesced_;
      return;
    } else {
      o.latest.insert(key, o.events.size());
    }
    o.events.push_back({name, std::move(args)});
    if (o.holding()) {
      armTakeTimeout();
      return;
    }
    scheduleFlush();
  }

  void scheduleFlush() {
    if (flushQueued_) return;
    flushQueued_ = true;
    QMetaObject::invokeMethod(server_, [this] { flushEvents(); }, Qt::QueuedConnection);
  }

  void flushEvents() {
    flushQueued_ = false;
    for (auto& [path, o] : outboxes_)
      if (!o.events.empty() && !o.holding()) send(path, o);
  }

  // The client has taken `count` more messages; what waits for it goes now.
  void eventsTaken(const QString& path, quint32 count) {
    auto it = outboxes_.find(path);
    if (it == outboxes_.end()) return;
    Outbox& o = it->second;
    o.acking = true;
    o.taken = std::min(o.taken + count, o.sent);
    o.since.restart();
    if (!o.events.empty() && !o.holding()) send(path, o);
  }

  // A client that said it takes events but has not answered for a while (a message
  // lost, or a handler that does not return) gets what waits anyway.
  void armTakeTimeout() {
    if (!takeTimer_.isActive()) takeTimer_.start(kTakeTimeoutMs);
  }

  void takeTimedOut() {
    bool waiting = false;
    for (auto& [path, o] : outboxes_) {
      if (o.events.empty() || !o.holding()) continue;
      if (o.since.elapsed() >= kTakeTimeoutMs) {
        o.taken = o.sent;
        send(path, o);
      } else {
        waiting = true;
      }
    }
    if (waiting) armTakeTimeout();
  }

  void send(const QString& path, Outbox& o) {
    const auto events = std::exchange(o.events, {});
    o.latest.clear();
    if (!objects_.count(path)) return;  // released meanwhile
    o.since.restart();
    try {
      if (events.size() == 1) {
        QDBusMessage ev = QDBusMessage::createTargetedSignal(o.owner, path, QString::fromLatin1(kAutomationInterface),
                                                             QStringLiteral("Event"));
        ev << events.front().first << encodeValues(events.front().second);
        if (bus_.send(ev)) ++o.sent;
        return;
      }
      // A message closes at kEventsPerMessage events or at a quarter of the values a
      // reader accepts, so that events carrying large arrays still arrive.
      for (std::size_t from = 0; from < events.size();) {
        qint64 weight = 0;
        std::size_t to = from;
        for (; to < events.size() && to - from < kEventsPerMessage; ++to) {
          qint64 w = 2;
          for (const Value& v : events[to].second) w += cellCount(v);
          if (to > from && weight + w > kMaxMessageCells / 4) break;
          weight += w;
        }
        QDBusMessage ev = QDBusMessage::createTargetedSignal(o.owner, path, QString::fromLatin1(kAutomationInterface),
                                                             QStringLiteral("Events"));
        ev << encodeEvents(events, from, to);
        if (bus_.send(ev)) ++o.sent;
        from = to;
      }
    } catch (...) {
    }
  }

  static qint64 cellCount(const Value& v) {
    if (!v.isArray()) return 1;
    qint64 n = 1;
    for (const Value& c : v.toArray().cells()) n += cellCount(c);
    return n;
  }

  // Takes an object out of the table; it is deleted (unless it is going already) only
  // once it is no longer in the table.
  void release(const QString& path) {
    auto it = objects_.find(path);
    if (it == objects_.end()) return;
    Served s = std::move(it->second);
    objects_.erase(it);
    outboxes_.erase(path);
    QObject::disconnect(s.gone);
    s.relay.reset();
    s.object.reset();
    afterRelease();
  }

  void forget(const QString& path) {
    auto it = objects_.find(path);
    if (it == objects_.end()) return;
    Served s = std::move(it->second);
    objects_.erase(it);
    outboxes_.erase(path);
    s.relay.reset();
    afterRelease();
  }

  void releaseOwner(const QString& owner) {
    QStringList paths;
    for (const auto& [path, s] : objects_)
      if (s.owner == owner) paths << path;
    for (const QString& path : paths) release(path);
    watcher_->removeWatchedService(owner);
    if (paths.isEmpty()) afterRelease();
  }

  void afterRelease() {
    emit server_->objectReleased();
    if (objects_.empty() && server_->idleExitMs_ > 0) {
      QTimer::singleShot(server_->idleExitMs_, server_, [this] {
        if (objects_.empty()) QCoreApplication::quit();
      });
    }
  }

  DBusServer* server_;
  QDBusConnection bus_;
  QString instance_;
  int counter_ = 0;
  QDBusServiceWatcher* watcher_ = nullptr;
  std::map<QString, Served> objects_;
  static constexpr std::size_t kEventsPerMessage = 1000;
  static constexpr int kTakeTimeoutMs = 1000;
  std::map<QString, Outbox> outboxes_;
  QTimer takeTimer_;
  quint64 coalesced_ = 0;
  bool flushQueued_ = false;
};

DBusServer::DBusServer(const QString& progId, Factory factory, QObject* parent)
    : QObject(parent), progId_(progId), factory_(std::move(factory)) {}

DBusServer::~DBusServer() = default;

bool DBusServer::start(QDBusConnection bus) {
  if (!bus.isConnected()) {
    error_ = QStringLiteral("Not connected to the session bus: %1").arg(bus.lastError().message());
    return false;
  }
  tree_ = std::make_unique<Tree>(this, bus);
  if (!bus.registerVirtualObject(QStringLiteral("/factory"), tree_.get(), QDBusConnection::SingleNode) ||
      !bus.registerVirtualObject(QStringLiteral("/objects"), tree_.get(), QDBusConnection::SubPath)) {
    error_ = QStringLiteral("Cannot register the objects of %1").arg(progId_);
    return false;
  }
  const QString name = busNameFor(progId_);
  if (!bus.registerService(name)) {
    error_ = QStringLiteral("Cannot own the bus name %1: %2").arg(name, bus.lastError().message());
    return false;
  }
  // The connection stops reading while the messages it received and not yet released
  // pass its limit; the toolkit misses the restart when the last one is released in
  // this (the objects') thread, and the connection stays deaf for good. Room for
  // several messages of the largest size a call may carry keeps it from coming to that
  // (and the check of quitWhenBusGone ends a server that comes to it all the same).
  setReceiveLimit(bus, 4 * kMaxMessageBytes);
  if (idleExitMs_ > 0) quitWhenBusGone(bus, this, busCheckIntervalMs_, busCheckTimeoutMs_);
  return true;
}

void setReceiveLimit(QDBusConnection bus, qint64 bytes) {
  if (auto* connection = static_cast<DBusConnection*>(bus.internalPointer()))
    dbus_connection_set_max_received_size(connection, static_cast<long>(bytes));
}

void quitWhenBusGone(QDBusConnection bus, QObject* context, int checkIntervalMs, int checkTimeoutMs) {
  auto* watch = new QTimer(context);
  QObject::connect(watch, &QTimer::timeout, context, [bus] {
    if (!bus.isConnected()) QCoreApplication::quit();
  });
  watch->start(1000);
  // A connection that no longer reads never sees the bus's answer (nor, when its thread
  // is stuck, its own time-out): the wait is timed here.
  auto* check = new QTimer(context);
  auto sent = std::make_shared<QElapsedTimer>();  // valid while a check waits
  QObject::connect(check, &QTimer::timeout, context, [bus, context, sent, checkTimeoutMs]() mutable {
    auto lost = [](const QString& why) {
      QTextStream(stderr) << QCoreApplication::applicationName() << ": the session bus no longer answers (" << why
                          << "); ending\n";
      QCoreApplication::quit();
    };
    if (!bus.isConnected()) return;
    if (sent->isValid()) {
      if (sent->elapsed() > checkTimeoutMs) lost(QStringLiteral("no answer in %1 ms").arg(sent->elapsed()));
      return;
    }
    sent->start();
    const QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                          QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
    auto* call = new QDBusPendingCallWatcher(bus.asyncCall(m, checkTimeoutMs), context);
    QObject::connect(call, &QDBusPendingCallWatcher::finished, context, [call, sent, lost] {
      call->deleteLater();
      sent->invalidate();
      const QString error = call->error().name();
      if (error == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
          error == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
          error == QLatin1String("org.freedesktop.DBus.Error.TimedOut") ||
          error == QLatin1String("org.freedesktop.DBus.Error.Disconnected"))
        lost(error);
    });
  });
  check->start(checkIntervalMs);
}

int DBusServer::objectCount() const { return tree_ ? static_cast<int>(tree_->objects_.size()) : 0; }

void DBusServer::close() {
  if (!tree_) return;
  QDBusConnection bus = tree_->bus_;
  bus.unregisterObject(QStringLiteral("/factory"));
  bus.unregisterObject(QStringLiteral("/objects"), QDBusConnection::UnregisterTree);
  tree_->releaseAll();
  QCoreApplication::sendPostedEvents();  // the table's own queued work, while it is there
  tree_.reset();
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The connection's own object lives in its thread: a blocking call to it returns once
  // that thread has handled everything posted to it before.
  if (QObject* connection = bus.interface(); connection && connection->thread() != QThread::currentThread())
    QMetaObject::invokeMethod(connection, [] {}, Qt::BlockingQueuedConnection);
}

quint64 DBusServer::coalescedEvents() const { return tree_ ? tree_->coalesced_ : 0; }

// ---- client -------------------------------------------------------------------------

RemoteObject::RemoteObject(QDBusConnection bus, QString service, QString path, QObject* parent)
    : QObject(parent), bus_(bus), service_(std::move(service)), path_(std::move(path)) {
  bus_.connect(service_, path_, QString::fromLatin1(kAutomationInterface), QStringLiteral("Event"), this,
               SLOT(onEvent(QString, QByteArray)));
  bus_.connect(service_, path_, QString::fromLatin1(kAutomationInterface), QStringLiteral("Events"), this,
               SLOT(onEvents(QByteArray)));
}

RemoteObject::~RemoteObject() {
  bus_.disconnect(service_, path_, QString::fromLatin1(kAutomationInterface), QStringLiteral("Event"), this,
                  SLOT(onEvent(QString, QByteArray)));
  bus_.disconnect(service_, path_, QString::fromLatin1(kAutomationInterface), QStringLiteral("Events"), this,
                  SLOT(onEvents(QByteArray)));
  QDBusMessage m = QDBusMessage::createMethodCall(service_, path_, QString::fromLatin1(kAutomationInterface),
                                                  QStringLiteral("Release"));
  m.setAutoStartService(false);
  m.setDelayedReply(false);
  bus_.send(m);  // no wait: the server also notices when this client leaves
}

MemberKind RemoteObject::memberKind(const QString& name) {
  const QString key = name.toLower();
  if (auto it = kinds_.find(key); it != kinds_.end()) return it.value();
  QDBusMessage m = QDBusMessage::createMethodCall(service_, path_, QString::fromLatin1(kAutomationInterface),
                                                  QStringLiteral("MemberKind"));
  m << name;
  const QDBusMessage reply = bus_.call(m, QDBus::Block, timeoutMs_);
  if (reply.type() != QDBusMessage::ReplyMessage) raiseFromReply(reply, name);
  const auto kind = static_cast<MemberKind>(reply.arguments().value(0).toInt());
  kinds_.insert(key, kind);
  return kind;
}

Value RemoteObject::invoke(Invocation& c) {
  std::vector<Value> values = c.args;
  QStringList names;
  for (const NamedArg& na : c.named) {
    values.push_back(na.value);
    names << na.name;
  }
  if (c.kind == InvokeKind::Put) values.push_back(c.value);
  QDBusMessage m = QDBusMessage::createMethodCall(service_, path_, QString::fromLatin1(kAutomationInterface),
                                                  QStringLiteral("Invoke"));
  m << static_cast<int>(c.kind) << c.name << encodeValues(values) << names;
  const QDBusMessage reply = bus_.call(m, QDBus::Block, timeoutMs_);
  if (reply.type() != QDBusMessage::ReplyMessage) raiseFromReply(reply, c.name);
  std::vector<Value> out = decodeValues(reply.arguments().value(0).toByteArray());
  if (out.empty()) return Value();
  // Write back what the server's by-reference parameters left.
  for (std::size_t i = 0; i < c.args.size() && i + 1 < out.size(); ++i) c.args[i] = out[i + 1];
  for (std::size_t i = 0; i < c.named.size() && 1 + c.args.size() + i < out.size(); ++i)
    c.named[i].value = out[1 + c.args.size() + i];
  return out[0];
}

void RemoteObject::onEvent(const QString& name, const QByteArray& args) {
  eventsTaken();
  std::vector<Value> values;
  try {
    values = decodeValues(args);
  } catch (...) {
    return;  // a malformed or oversized event is dropped
  }
  QPointer<RemoteObject> self(this);
  if (handler_) handler_(name, values);
  if (self) emit automationEvent(name, values);
}

void RemoteObject::onEvents(const QByteArray& batch) {
  eventsTaken();
  std::vector<Value> flat;
  try {
    flat = decodeValues(batch);
  } catch (...) {
    return;  // a malformed or oversized batch is dropped
  }
  QPointer<RemoteObject> self(this);
  for (std::size_t i = 0; i + 1 < flat.size() && self; i += 2) {
    if (!flat[i].isString() || !flat[i + 1].isArray()) return;
    Array& a = flat[i + 1].toArray();  // this message's own: the arguments move out
    std::vector<Value> args = a.dims() == 1 ? std::move(a.cells()) : std::vector<Value>();
    const QString name = flat[i].toString();
    if (handler_) handler_(name, args);
    if (self) emit automationEvent(name, args);
  }
}

// Tells the server that this client has taken the events sent so far off its queue, so
// that it sends the next message (which waits here, at most one, while these are
// handled).
void RemoteObject::eventsTaken() {
  QDBusMessage m = QDBusMessage::createMethodCall(service_, path_, QString::fromLatin1(kAutomationInterface),
                                                  QStringLiteral("EventsTaken"));
  m << quint32(1);
  m.setAutoStartService(false);
  bus_.send(m);
}

namespace {

QDBusMessage callFactory(const QString& service, QDBusConnection& bus, int timeoutMs) {
  QDBusMessage m = QDBusMessage::createMethodCall(service, QStringLiteral("/factory"), QString::fromLatin1(kFactoryInterface),
                                                  QStringLiteral("Create"));
  return bus.call(m, QDBus::Block, timeoutMs);
}

bool serviceUnknown(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ErrorMessage &&
         (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
          reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"));
}

std::shared_ptr<RemoteObject> fromReply(const QString& progId, const QString& service, const QDBusMessage& reply,
                                        QDBusConnection& bus, int timeoutMs) {
  if (reply.type() != QDBusMessage::ReplyMessage) {
    QString why = reply.errorMessage();
    if (reply.errorName() == QLatin1String(kErrorName)) {
      const int colon = why.indexOf(QLatin1String(": "));
      if (colon > 0) why = why.mid(colon + 2);
    }
    raise(err::CannotCreateObject, QStringLiteral("Cannot create object '%1': %2").arg(progId, why));
  }
  const QString path = reply.arguments().value(0).toString();
  // Address the object by the server's unique name, so that a restarted server
  // never receives calls meant for the old one.
  QString owner = service;
  if (!reply.service().isEmpty()) owner = reply.service();
  auto obj = std::make_shared<RemoteObject>(bus, owner, path);
  obj->setTimeoutMs(timeoutMs);
  return obj;
}

}  // namespace

std::shared_ptr<RemoteObject> createRemote(const QString& progId, QDBusConnection bus, int timeoutMs) {
  if (!bus.isConnected())
    raise(err::CannotCreateObject, QStringLiteral("Cannot create object '%1': no session bus").arg(progId));
  const QString service = busNameFor(progId);
  return fromReply(progId, service, callFactory(service, bus, timeoutMs), bus, timeoutMs);
}

std::shared_ptr<RemoteObject> createRemote(const ClassInfo& info, QDBusConnection bus, int timeoutMs) {
  if (!bus.isConnected())
    raise(err::CannotCreateObject, QStringLiteral("Cannot create object '%1': no session bus").arg(info.progId));
  const QString service = busNameFor(info.progId);
  QDBusMessage reply = callFactory(service, bus, timeoutMs);
  if (serviceUnknown(reply) && !info.exec.isEmpty()) {
    // The executable comes from the activation file of a registered class, never
    // from the caller; it is started without a shell.
    QStringList parts = QProcess::splitCommand(info.exec);
    QProcess server;
    if (!parts.isEmpty()) {
      server.setProgram(parts.takeFirst());
      server.setArguments(parts);
    }
    // Like a bus-activated server, it does not share this process's output; its error
    // output goes to the servers' log.
    server.setStandardInputFile(QProcess::nullDevice());
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(serverErrorLog(), QIODevice::Append);
    if (!server.program().isEmpty() && server.startDetached()) {
      QElapsedTimer clock;
      clock.start();
      while (clock.elapsed() < 15000 && !bus.interface()->isServiceRegistered(service).value()) QThread::msleep(50);
      reply = callFactory(service, bus, timeoutMs);
    }
  }
  return fromReply(info.progId, service, reply, bus, timeoutMs);
}

QString serverErrorLog() {
  const QString path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                       QStringLiteral("/Korvane/Logs/Servers.log");
  kv::sys::appendPrivate(path, {});  // created for the user alone before anyone writes to it
  return path;
}

bool ensureSessionBus() {
  static PrivateBus* own = nullptr;
  if (own) return true;
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
    QDBusConnection probe = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("kv-probe"));
    const bool ok = probe.isConnected();
    QDBusConnection::disconnectFromBus(QStringLiteral("kv-probe"));
    if (ok) return true;
  }
  own = new PrivateBus;  // stopped when the application object goes
  if (own->start(Registry::instance().servicePaths())) {
    qAddPostRoutine([] {
      delete own;
      own = nullptr;
    });
    return true;
  }
  delete own;
  own = nullptr;
  return false;
}

// ---- activation files and the private bus ---------------------------------------------

QString writeServiceFile(const QString& folder, const QString& progId, const QString& exec, const QString& clsid) {
  QDir().mkpath(folder);
  const QString name = busNameFor(progId);
  const QString path = QDir(folder).absoluteFilePath(name + QStringLiteral(".service"));
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Text)) return {};
  QString text = QStringLiteral("[D-BUS Service]\n# ProgID=%1\n").arg(progId);
  if (!clsid.isEmpty()) text += QStringLiteral("# CLSID=%1\n").arg(clsid);
  text += QStringLiteral("Name=%1\nExec=%2\n").arg(name, exec);
  f.write(text.toUtf8());
  return f.commit() ? path : QString();
}

PrivateBus::~PrivateBus() { stop(); }

bool PrivateBus::start(const QStringList& serviceDirs, bool exportEnv) {
  stop();
  const QString dir = QDir::tempPath() + QStringLiteral("/kv-bus-%1-%2").arg(QCoreApplication::applicationPid()).arg(quintptr(this), 0, 16);
  QDir().mkpath(dir);
  configPath_ = dir + QStringLiteral("/session.conf");
  QString conf = QStringLiteral(
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n  <type>session</type>\n  <keep_umask/>\n  <listen>unix:tmpdir=%1</listen>\n").arg(QDir::tempPath().toHtmlEscaped());
  for (const QString& s : serviceDirs) conf += QStringLiteral("  <servicedir>%1</servicedir>\n").arg(QDir(s).absolutePath().toHtmlEscaped());
  conf += QStringLiteral(
      // Messages reach their addressee only: eavesdropping is not allowed (no rule
      // allows it) and no client may become a monitor.
      "  <policy context=\"default\">\n    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
      "    <allow own=\"*\"/>\n"
      "    <deny send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus.Monitoring\"/>\n"
      "  </policy>\n</busconfig>\n");
  QFile f(configPath_);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    error_ = QStringLiteral("Cannot write %1").arg(configPath_);
    return false;
  }
  f.write(conf.toUtf8());
  f.close();
  daemon_ = std::make_unique<QProcess>();
  // The daemon goes when this process goes, however it ends. In a process group of its
  // own, it and the servers it starts are out of reach of a terminal's Ctrl-C: they
  // stay until their clients have ended, and go when the bus is stopped.
  daemon_->setChildProcessModifier([] {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::setpgid(0, 0);
  });
  daemon_->setStandardInputFile(QProcess::nullDevice());
  // The servers it starts write their error output where the daemon does.
  daemon_->setStandardErrorFile(serverErrorLog(), QIODevice::Append);
  daemon_->start(QStringLiteral("dbus-daemon"), {QStringLiteral("--nofork"), QStringLiteral("--config-file=") + configPath_,
                                                  QStringLiteral("--print-address=1")});
  QByteArray out;
  QElapsedTimer clock;
  clock.start();
  while (!out.contains('\n') && clock.elapsed() < 15000 && daemon_->state() != QProcess::NotRunning) {
    daemon_->waitForReadyRead(500);
    out += daemon_->readAllStandardOutput();
  }
  if (!out.contains('\n')) {
    // What the daemon said of it is at the end of the servers' log.
    QString said;
    QFile log(serverErrorLog());
    if (log.open(QIODevice::ReadOnly)) {
      log.seek(std::max<qint64>(0, log.size() - 2000));
      said = QString::fromLocal8Bit(log.readAll()).trimmed().section(QLatin1Char('\n'), -3);
    }
    error_ = daemon_->state() == QProcess::NotRunning
                 ? QStringLiteral("dbus-daemon ended at its start (exit code %1): %2").arg(daemon_->exitCode()).arg(said)
                 : QStringLiteral("dbus-daemon did not start: %1").arg(daemon_->errorString());
    stop();
    return false;
  }
  address_ = QString::fromLocal8Bit(out.left(out.indexOf('\n'))).trimmed();
  if (exportEnv) qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toLocal8Bit());
  return true;
}

void PrivateBus::stop() {
  if (daemon_) {
    if (daemon_->state() != QProcess::NotRunning) {
      daemon_->terminate();
      if (!daemon_->waitForFinished(3000)) daemon_->kill();
      daemon_->waitForFinished(1000);
    }
    daemon_.reset();
  }
  if (!configPath_.isEmpty()) {
    QFile::remove(configPath_);
    QDir().rmdir(QFileInfo(configPath_).absolutePath());
    configPath_.clear();
  }
}

}  // namespace kv::com
