#include "components/dbus.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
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
#include <QtEndian>

#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dbus/dbus.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <map>
#include <sys/types.h>
#include <unistd.h>

#include "components/component.h"
#include "system/privatefile.h"
#include "system/handover.h"
#include "system/procstat.h"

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
//
// The bytes are those QDataStream (version Qt_6_0, big-endian) writes for the same
// fields: a version byte and a count, then per value a tag byte and its data; texts as a
// byte length and UTF-16 (0xFFFFFFFF for a null text), Single as a Double. They are
// written and read here directly, a field at a time, without a stream and its device.

namespace {

constexpr quint8 kVersion = 1;

// A call of `method` to the bus itself (its daemon), arguments to be added.
QDBusMessage busDaemonCall(const QString& method) {
  return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                        QStringLiteral("org.freedesktop.DBus"), method);
}

// The bus's error names of a call that had no answer in time.
bool isNoReply(const QString& errorName) {
  return errorName == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.TimedOut");
}

class Writer {
 public:
  explicit Writer(qsizetype reserve = 0) : bytes_(std::max<qsizetype>(reserve, 64), Qt::Uninitialized) {}
  // The bytes written; more than a reader accepts are refused here, as the reader
  // would refuse them once it had read them all.
  QByteArray take() {
    if (size_ > kMaxMessageBytes)
      raise(err::OutOfMemory, QStringLiteral("Message refused: it is larger than %1 bytes").arg(kMaxMessageBytes));
    bytes_.truncate(size_);
    return std::move(bytes_);
  }

  void tag(char t) { *room(1) = t; }
  template <class T>
  void number(T v) {
    qToBigEndian<T>(v, room(sizeof(T)));
  }
  void real(double d) { number(std::bit_cast<quint64>(d)); }
  void text(const QString& s) {
    if (s.isNull()) {
      number(quint32(0xffffffffu));
      return;
    }
    number(quint32(s.size() * 2));
    qToBigEndian<char16_t>(s.constData(), s.size(), room(s.size() * 2));
  }

  void value(const Value& v) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) tag('E');
          else if constexpr (std::is_same_v<T, NullTag>) tag('N');
          else if constexpr (std::is_same_v<T, bool>) { tag('b'); number(quint8(x ? 1 : 0)); }
          else if constexpr (std::is_same_v<T, std::uint8_t>) { tag('y'); number(quint8(x)); }
          else if constexpr (std::is_same_v<T, std::int16_t>) { tag('h'); number(qint16(x)); }
          else if constexpr (std::is_same_v<T, std::int32_t>) { tag('i'); number(qint32(x)); }
          else if constexpr (std::is_same_v<T, std::int64_t>) { tag('x'); number(qint64(x)); }
          else if constexpr (std::is_same_v<T, float>) { tag('f'); real(double(x)); }
          else if constexpr (std::is_same_v<T, double>) { tag('d'); real(x); }
          else if constexpr (std::is_same_v<T, Currency>) { tag('c'); number(qint64(x.scaled)); }
          else if constexpr (std::is_same_v<T, Date>) { tag('t'); real(x.serial); }
          else if constexpr (std::is_same_v<T, QString>) { tag('s'); text(x); }
          else if constexpr (std::is_same_v<T, ObjectRef>) {
            if (!x.isNothing())
              raise(err::TypeMismatch, QStringLiteral("Type mismatch: an object cannot be passed to another process"));
            tag('o');
          } else {
            const Array& a = *x;
            tag('a');
            number(qint32(a.dims()));
            for (int d = 1; d <= a.dims(); ++d) {
              number(qint32(a.lbound(d)));
              number(qint32(a.ubound(d)));
            }
            for (const Value& c : a.cells()) value(c);
          }
        },
        v.raw());
  }

  // A 1-D array of `args` with lower bound 0, as a Value holding that Array is written.
  void list(const std::vector<Value>& args) {
    tag('a');
    if (args.empty()) {
      number(qint32(0));
      return;
    }
    number(qint32(1));
    number(qint32(0));
    number(qint32(args.size() - 1));
    for (const Value& v : args) value(v);
  }

 private:
  // Room for n more bytes at the end, the buffer doubled when it runs out.
  char* room(qsizetype n) {
    if (size_ + n > bytes_.size()) bytes_.resize(std::max(2 * bytes_.size(), size_ + n));
    char* at = bytes_.data() + size_;
    size_ += n;
    return at;
  }
  QByteArray bytes_;  // its size is the room; size_ is what was written
  qsizetype size_ = 0;
};

// Reading one message: every value takes at least one byte, so the cells that the
// arrays read so far have announced and not yet delivered can never be more than the
// bytes left. Checking that before each allocation bounds what a message can make the
// reader allocate by its own size (and by kMaxMessageCells), however the arrays nest.
class Reader {
 public:
  // Checks the size, the version and the count of values announced.
  explicit Reader(const QByteArray& bytes) : p_(bytes.constData()), end_(bytes.constData() + bytes.size()) {
    if (bytes.size() > kMaxMessageBytes)
      raise(err::OutOfMemory, QStringLiteral("Message refused: it is larger than %1 bytes").arg(kMaxMessageBytes));
    const quint8 version = left() > 0 ? number<quint8>() : 0;
    if (version != kVersion) raise(err::TypeMismatch, QStringLiteral("Malformed value list"));
    count_ = number<quint32>();
    announce(count_);
  }
  quint32 count() const { return count_; }
  qint64 left() const { return end_ - p_; }

  void announce(qint64 n) {
    if (n < 0 || announced_ + n > left())
      raise(err::TypeMismatch, QStringLiteral("Malformed value: bad array bounds"));
    if (cells_ + n > kMaxMessageCells)
      raise(err::OutOfMemory, QStringLiteral("Message refused: it holds more than %1 values").arg(kMaxMessageCells));
    announced_ += n;
    cells_ += n;
  }

  template <class T>
  T number() {
    if (left() < static_cast<qint64>(sizeof(T))) truncated();
    const T v = qFromBigEndian<T>(p_);
    p_ += sizeof(T);
    return v;
  }
  double real() { return std::bit_cast<double>(number<quint64>()); }

  // A text already read and the bytes it was read from (length included).
  struct TextMemo {
    QByteArrayView raw;
    QString text;
  };
  // The next value when it is a text, into `out`; a text whose bytes are those `memo`
  // was read from shares memo's text (memo then holds the one read). False, and nothing
  // read, when the next value is not a text.
  bool takeText(QString& out, TextMemo& memo) {
    if (left() < 1 || p_[0] != 's') return false;
    --announced_;
    ++p_;
    const char* at = p_;
    if (left() >= 4 && !memo.raw.isEmpty()) {
      const quint32 n = qFromBigEndian<quint32>(p_);
      const qint64 size = n == 0xffffffffu ? 4 : 4 + qint64(n);
      if (size <= left() && QByteArrayView(p_, size) == memo.raw) {
        p_ += size;
        out = memo.text;
        return true;
      }
    }
    out = text();
    memo.raw = QByteArrayView(at, p_ - at);
    memo.text = out;
    return true;
  }
  QString text() {
    const quint32 n = number<quint32>();
    if (n == 0xffffffffu) return QString();
    if (n == 0) return QString(QLatin1String(""));
    if (n % 2) raise(err::TypeMismatch, QStringLiteral("Malformed value: bad text"));
    if (n > left()) truncated();
    QString s(n / 2, Qt::Uninitialized);
    qFromBigEndian<char16_t>(p_, n / 2, s.data());
    p_ += n;
    return s;
  }

  // The next value; `depth` counts the arrays around it.
  Value take(int depth) {
    if (depth > 64) raise(err::TypeMismatch, QStringLiteral("Malformed value: nesting too deep"));
    --announced_;  // this value was announced by its array or by the message's count
    const quint8 tag = number<quint8>();
    switch (tag) {
      case 'E': return Value();
      case 'N': return Value::null();
      case 'b': return Value(number<quint8>() != 0);
      case 'y': return Value(static_cast<std::uint8_t>(number<quint8>()));
      case 'h': return Value(static_cast<std::int16_t>(number<qint16>()));
      case 'i': return Value(static_cast<std::int32_t>(number<qint32>()));
      case 'x': return Value(static_cast<std::int64_t>(number<qint64>()));
      case 'f': return Value(static_cast<float>(real()));
      case 'd': return Value(real());
      case 'c': return Value(Currency::fromScaled(number<qint64>()));
      case 't': return Value(Date::fromSerial(real()));
      case 's': return Value(text());
      case 'o': return Value::nothing();
      case 'a': {
        const Bounds b = bounds();
        if (b.dims == 0) return Value(Array());
        Array a = b.dims == 1 ? Array(b.b[0], b.b[1]) : Array(b.b[0], b.b[1], b.b[2], b.b[3]);
        for (Value& c : a.cells()) c = take(depth + 1);
        return Value(std::move(a));
      }
      default: raise(err::TypeMismatch, QStringLiteral("Malformed value: unknown tag %1").arg(tag));
    }
  }

  // The next value when it is a 1-D array (its cells, in order, into `cells`); false,
  // and nothing read, when it is not.
  bool takeList(std::vector<Value>& cells) {
    if (left() < 5 || p_[0] != 'a' || qFromBigEndian<qint32>(p_ + 1) != 1) return false;
    --announced_;
    ++p_;
    const Bounds b = bounds();
    cells.reserve(static_cast<std::size_t>(b.cells));
    for (qint64 i = 0; i < b.cells; ++i) cells.push_back(take(1));
    return true;
  }

 private:
  struct Bounds {
    qint32 dims = 0;
    qint32 b[4] = {0, 0, 0, 0};
    qint64 cells = 0;
  };
  // An array's dimensions and bounds, its cells announced.
  Bounds bounds() {
    Bounds r;
    r.dims = number<qint32>();
    if (r.dims == 0) return r;
    if (r.dims < 0 || r.dims > 2) raise(err::TypeMismatch, QStringLiteral("Malformed value: bad array"));
    for (int d = 0; d < r.dims; ++d) {
      r.b[2 * d] = number<qint32>();
      r.b[2 * d + 1] = number<qint32>();
    }
    const qint64 n1 = qint64(r.b[1]) - r.b[0] + 1, n2 = r.dims == 2 ? qint64(r.b[3]) - r.b[2] + 1 : 1;
    if (n1 < 0 || n2 < 0 || n1 > left() || n2 > left())
      raise(err::TypeMismatch, QStringLiteral("Malformed value: bad array bounds"));
    r.cells = n1 * n2;
    announce(r.cells);
    return r;
  }
  [[noreturn]] static void truncated() {
    raise(err::TypeMismatch, QStringLiteral("Malformed value list: truncated"));
  }

  const char* p_;
  const char* end_;
  quint32 count_ = 0;
  qint64 announced_ = 0;  // cells announced by the open arrays, not read yet
  qint64 cells_ = 0;      // cells allocated so far
};

// The events [from, to) as encodeValues writes them for the list (name, array of the
// arguments, name, array ...), without making the arrays.
QByteArray encodeEvents(const std::vector<std::pair<QString, std::vector<Value>>>& events, std::size_t from,
                        std::size_t to, qsizetype reserve) {
  Writer out(reserve);
  out.number(kVersion);
  out.number(quint32(2 * (to - from)));
  for (std::size_t i = from; i < to; ++i) {
    out.tag('s');
    out.text(events[i].first);
    out.list(events[i].second);
  }
  return out.take();
}

// One event of a batch as the client delivers it. A pair that is not a name and an
// argument list ends the delivery (valid false); arguments of any other shape than a
// list arrive as none.
struct BatchEvent {
  QString name;
  std::vector<Value> args;
  bool valid = true;
};

// A batch as encodeEvents writes it, read whole before anything is delivered (a
// malformed batch delivers nothing). Names repeat from event to event: a name spelled
// as the one before it shares that one's text.
std::vector<BatchEvent> decodeEvents(const QByteArray& bytes) {
  Reader in(bytes);
  const quint32 n = in.count();
  std::vector<BatchEvent> out;
  out.reserve(n / 2);
  Reader::TextMemo name;
  for (quint32 i = 0; i + 1 < n; i += 2) {
    BatchEvent& e = out.emplace_back();
    if (!in.takeText(e.name, name)) {
      in.take(0);
      e.valid = false;
    }
    if (!in.takeList(e.args) && !in.take(0).isArray()) e.valid = false;
  }
  if (n % 2) in.take(0);  // a name without its arguments is read and left out
  return out;
}

}  // namespace

QByteArray encodeValues(const std::vector<Value>& values) {
  Writer out(16 + 16 * static_cast<qsizetype>(values.size()));
  out.number(kVersion);
  out.number(quint32(values.size()));
  for (const Value& v : values) out.value(v);
  return out.take();
}

std::vector<Value> decodeValues(const QByteArray& bytes) {
  Reader in(bytes);
  std::vector<Value> out;
  out.reserve(in.count());
  for (quint32 i = 0; i < in.count(); ++i) out.push_back(in.take(0));
  return out;
}

namespace {

QDBusMessage errorReply(const QDBusMessage& call, int number, const QString& description) {
  return call.createErrorReply(QString::fromLatin1(kErrorName), QStringLiteral("%1: %2").arg(number).arg(description));
}

// Sends the answer to a call, unless the caller asked for none (a release, a call sent
// without waiting): the bus would refuse it and write a line into the servers' log.
void answer(const QDBusConnection& connection, const QDBusMessage& call, const QDBusMessage& reply) {
  if (call.isReplyRequired()) connection.send(reply);
}

// What a message's arguments hold, roughly, in bytes (texts counted as UTF-16).
qint64 argumentBytes(const QDBusMessage& msg) {
  qint64 n = 0;
  for (const QVariant& a : msg.arguments()) {
    switch (a.metaType().id()) {
      case QMetaType::QByteArray: n += a.toByteArray().size(); break;
      case QMetaType::QString: n += 2 * a.toString().size(); break;
      case QMetaType::QStringList:
        for (const QString& s : a.toStringList()) n += 2 * s.size();
        break;
      default: break;
    }
  }
  return n;
}

// After a large message the allocator keeps most of what its values took (freed small
// pieces it holds for reuse rather than give back: 200 MB after one message of 127 MiB
// of short texts). Once such a message has been handled (its event and values gone),
// the free memory goes back to the system. Two threads hold the message: the one that
// handles it (here, until its handling has ended) and the connection's, which read it,
// handed it over and lets go of it once back in its event loop; either may be the last
// (a loaded machine holds the connection's thread back). The memory is given back
// after both: queued here, then queued to the connection's thread.
constexpr qint64 kGiveBackAfterBytes = 4 * 1024 * 1024;

void giveBackMemoryLater(QObject* context, const QDBusConnection& connection) {
#if defined(__GLIBC__)
  QMetaObject::invokeMethod(context, [bus = connection] {
    // The connection's own object lives in the connection's thread.
    if (QObject* reader = bus.interface()) QMetaObject::invokeMethod(reader, [] { ::malloc_trim(0); }, Qt::QueuedConnection);
    else ::malloc_trim(0);
  }, Qt::QueuedConnection);
#else
  Q_UNUSED(context)
  Q_UNUSED(connection)
#endif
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
  throw AutomationError(462, QStringLiteral("%1: the remote server is not available (%2: %3)")
                                .arg(what, reply.errorName(), reply.errorMessage()),
                        reply.errorName());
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
    // Key -> where the waiting event with that key stands: in batch `batch` (the one
    // being filled, or an earlier one, which no longer counts) at position `at`. Kept
    // from batch to batch, so that a steady stream of keys allocates nothing.
    struct Slot {
      quint64 batch = 0;
      std::size_t at = 0;
    };
    QHash<QString, Slot> keyed;
    quint64 batch = 1;         // the batch being filled
    std::size_t barrier = 0;   // events before this position are not replaced (an event without a key)
    std::size_t lastSize = 0;  // events in the last batch sent
    qsizetype lastBytes = 0;   // size of the last message sent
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
    if (argumentBytes(msg) >= kGiveBackAfterBytes) giveBackMemoryLater(server_, connection);
    try {
      return dispatch(msg, connection);
    } catch (const AutomationError& e) {
      answer(connection, msg, errorReply(msg, e.number(), e.description()));
    } catch (const std::bad_alloc&) {
      answer(connection, msg, errorReply(msg, err::OutOfMemory, AutomationError::standardDescription(err::OutOfMemory)));
    } catch (const std::exception& e) {
      answer(connection, msg, errorReply(msg, err::InvalidProcedureCall, QString::fromUtf8(e.what())));
    } catch (...) {
      answer(connection, msg, errorReply(msg, err::InvalidProcedureCall, QStringLiteral("Invalid procedure call")));
    }
    return true;
  }

  bool dispatch(const QDBusMessage& msg, const QDBusConnection& connection) {
    if (msg.path() == QLatin1String("/factory")) {
      if (msg.member() != QLatin1String("Create")) return false;
      answer(connection, msg, create(msg));
      return true;
    }
    auto it = objects_.find(msg.path());
    if (it == objects_.end()) {
      answer(connection, msg, errorReply(msg, err::ObjectVariableNotSet, QStringLiteral("Object variable not set: no object at %1").arg(msg.path())));
      return true;
    }
    // Only the client that created the object may use it.
    if (it->second.owner != msg.service()) {
      answer(connection, msg, errorReply(msg, 70, QStringLiteral("Permission denied")));
      return true;
    }
    const QString member = msg.member();
    // What waited for this client goes before the answer to its call: no answer
    // overtakes events raised before the call (a client that sees a stopped server
    // answer again has taken what it sent meanwhile). A client's word that it took
    // events has no answer and keeps the pace of the events.
    if (member != QLatin1String("EventsTaken")) flushWaiting(msg.path());
    if (member == QLatin1String("Release")) {
      release(msg.path());
      answer(connection, msg, msg.createReply());
    } else if (member == QLatin1String("MemberKind")) {
      const QString name = msg.arguments().value(0).toString();
      int kind = 0;
      try {
        kind = static_cast<int>(com::memberKind(it->second.object.get(), name));
      } catch (const AutomationError&) {
      }
      answer(connection, msg, msg.createReply(QVariantList{kind}));
    } else if (member == QLatin1String("Invoke")) {
      invokeMember(msg, connection, it->second.object);
    } else if (member == QLatin1String("EventsTaken")) {
      eventsTaken(msg.path(), msg.arguments().value(0).toUInt());
      answer(connection, msg, msg.createReply());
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
    // The object's outbox lives as long as its entry in the table (both go together).
    Outbox* box = &outboxes_.try_emplace(path).first->second;
    box->owner = owner;
    // Each signal's name and parameter types are looked up once.
    struct Signature {
      QString name;
      std::vector<QMetaType> types;
    };
    s.relay = std::make_unique<SignalRelay>(raw, [this, box, coalescing, signatures = QHash<int, Signature>()](
                                                     QObject*, const QMetaMethod& sig, void** a) mutable {
      // An event that cannot be sent is dropped; the emitter never sees the failure.
      try {
        auto known = signatures.constFind(sig.methodIndex());
        if (known == signatures.constEnd())
          known = signatures.insert(sig.methodIndex(),
                                    Signature{QString::fromLatin1(sig.name()), SignalRelay::parameterTypes(sig)});
        std::vector<Value> args = SignalRelay::arguments(known->types, a);
        for (Value& v : args)
          if (v.isObject()) v = Value::nothing();  // objects stay in this process
        const QString key = coalescing ? coalescing->eventKey(known->name, args) : QString();
        queueEvent(*box, known->name, std::move(args), key);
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
      answer(connection, msg, errorReply(msg, e.number(), e.description()));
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
              answer(conn, call, call.createReply(QVariantList{encodeValues(out)}));
            } catch (const AutomationError& e) {
              answer(conn, call, errorReply(call, e.number(), e.description()));
            } catch (...) {
              answer(conn, call, errorReply(call, err::OutOfMemory, AutomationError::standardDescription(err::OutOfMemory)));
            }
          },
          [call, conn](int number, const QString& description) mutable { answer(conn, call, errorReply(call, number, description)); });
      if (started) return;
    }
    try {
      Value r = com::invoke(object.get(), c);
      std::vector<Value> out{r};
      out.insert(out.end(), c.args.begin(), c.args.end());
      for (const NamedArg& na : c.named) out.push_back(na.value);
      for (std::size_t i = 1; i < out.size(); ++i)
        if (out[i].isObject()) out[i] = Value::nothing();
      answer(connection, msg, msg.createReply(QVariantList{encodeValues(out)}));
    } catch (const AutomationError& e) {
      answer(connection, msg, errorReply(msg, e.number(), e.description()));
    }
  }

  // Events go out once per event-loop turn and object: a single one as "Event", more as
  // one "Events" message (name and arguments of each, in order), so a burst of events
  // (an advise batch of hundreds of values) costs the bus one message, not hundreds.
  // A client that tells when it has taken them (EventsTaken) gets the next message only
  // then; meanwhile an event with a key replaces the waiting one with that key.
  void queueEvent(Outbox& o, const QString& name, std::vector<Value> args, const QString& key) {
    if (key.isEmpty()) {
      o.barrier = o.events.size() + 1;  // nothing is merged across this event
    } else {
      Outbox::Slot& slot = o.keyed[key];
      if (slot.batch == o.batch && slot.at >= o.barrier) {
        o.events[slot.at] = {name, std::move(args)};
        ++coalesced_;
        return;
      }
      slot = {o.batch, o.events.size()};
    }
    if (o.events.empty()) o.events.reserve(o.lastSize);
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

  void flushWaiting(const QString& path) {
    auto it = outboxes_.find(path);
    if (it != outboxes_.end() && !it->second.events.empty()) send(path, it->second);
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
    o.lastSize = events.size();
    ++o.batch;
    o.barrier = 0;
    // Keys that come and go would pile up: past a few batches' worth they start afresh.
    if (static_cast<std::size_t>(o.keyed.size()) > 4 * std::max<std::size_t>(o.lastSize, 256)) o.keyed.clear();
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
        const QByteArray bytes = encodeEvents(events, from, to, o.lastBytes);
        o.lastBytes = bytes.size();
        ev << bytes;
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
  if (QString why; !ownBusName(bus, name, &why)) {
    error_ = QStringLiteral("Cannot own the bus name %1: %2").arg(name, why);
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

bool ownBusName(QDBusConnection bus, const QString& name, QString* error, int timeoutMs) {
  const auto fail = [error](const QString& why) {
    if (error) *error = why;
    return false;
  };
  QDBusMessage m = busDaemonCall(QStringLiteral("RequestName"));
  m << name << uint(DBUS_NAME_FLAG_DO_NOT_QUEUE);
  const QDBusPendingCall call = bus.asyncCall(m, timeoutMs);
  // A bus that holds still (its daemon stopped) still has the request, and would give
  // the name to this connection once it reads it: the name is let go after it, in the
  // order the bus reads them, so that it is not taken when this says it is not.
  const auto noAnswer = [&] {
    QDBusMessage release = busDaemonCall(QStringLiteral("ReleaseName"));
    release << name;
    bus.send(release);
    return fail(QStringLiteral("the bus did not answer within %1 ms").arg(timeoutMs));
  };
  // The answer is taken by the connection's own thread: checked often at first (the
  // bus answers within milliseconds), then every 2 ms.
  const QDeadlineTimer hang(timeoutMs);
  for (unsigned long us = 100; !call.isFinished(); us = std::min(2 * us, 2000ul)) {
    if (!bus.isConnected()) return fail(QStringLiteral("the connection to the bus was lost before the bus answered"));
    if (hang.hasExpired()) return noAnswer();
    QThread::usleep(us);
  }
  const QDBusMessage reply = call.reply();
  // The call's own time-out is the same bound (the toolkit's timer may end it a little
  // before this one).
  if (reply.type() == QDBusMessage::ErrorMessage && isNoReply(reply.errorName()) && bus.isConnected()) return noAnswer();
  if (reply.type() != QDBusMessage::ReplyMessage) return fail(reply.errorMessage());
  switch (reply.arguments().value(0).toUInt()) {
    case DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER:
    case DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER:
      return true;
    default:
      return fail(QStringLiteral("another connection owns it"));
  }
}

void setReceiveLimit(QDBusConnection bus, qint64 bytes) {
  if (auto* connection = static_cast<DBusConnection*>(bus.internalPointer()))
    dbus_connection_set_max_received_size(connection, static_cast<long>(bytes));
}

namespace {

// The socket of a bus connection (-1 when it has none).
int socketOf(const QDBusConnection& bus) {
  auto* connection = static_cast<DBusConnection*>(bus.internalPointer());
  int fd = -1;
  if (!connection || !dbus_connection_get_socket(connection, &fd)) return -1;
  return fd;
}

// The bytes this end has written to the bus that the bus has not read yet (0 when the
// socket cannot tell).
int unreadByBus(int fd) {
  int bytes = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &bytes) != 0) return 0;
  return bytes;
}

// Whether this end is still taking in what the bus sends: it has read from its socket
// since the last look, or the connection's thread is at work (runnable) on what it
// has read (checking and converting a long message takes a while without a read).
// The kernel counts the bytes read through the socket's peek offset, which every read
// lowers by what it took: the offset is set high at each look and read back at the
// next. Nothing peeks at a bus connection's socket (libdbus reads it with plain reads),
// so the offset changes nothing else. The number of bytes waiting (SIOCINQ) cannot
// tell: the bus fills the socket again as fast as this end empties it. A look that a
// signal cuts short (a stop, for one) is made again, and one that cannot be made counts
// as a read: counting never stops for good.
class Intake {
 public:
  explicit Intake(int fd) : fd_(fd) { counts_ = arm(); }
  // The connection's thread, learnt from within it.
  void setThread(pid_t tid) { thread_ = tid; }
  bool sinceLastLook() {
    bool read = false;
    if (counts_) {
      int offset = kArmed;
      socklen_t size = sizeof offset;
      int got;
      while ((got = ::getsockopt(fd_, SOL_SOCKET, SO_PEEK_OFF, &offset, &size)) != 0 && errno == EINTR) {
      }
      read = got != 0 || !arm() || offset < kArmed;
    }
    return read || threadRunnable();
  }

 private:
  static constexpr int kArmed = 1 << 30;
  bool arm() const {
    if (fd_ < 0) return false;
    int set;
    while ((set = ::setsockopt(fd_, SOL_SOCKET, SO_PEEK_OFF, &kArmed, sizeof kArmed)) != 0 && errno == EINTR) {
    }
    return set == 0;
  }
  bool threadRunnable() const {
    const pid_t tid = thread_;
    if (tid <= 0) return false;
    const auto stat = kv::sys::readProcessStat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    return stat && stat->state() == 'R';
  }
  int fd_;
  bool counts_ = false;
  std::atomic<pid_t> thread_{0};
};

// A probe that tells a stalled bus from a deaf connection is given this long to be
// written and read.
constexpr int kBusProbeMinMs = 2000;

}  // namespace

void quitWhenBusGone(QDBusConnection bus, QObject* context, int checkIntervalMs, int checkTimeoutMs) {
  struct Watch {
    explicit Watch(int fd) : socket(fd), intake(fd) {}
    int socket;
    Intake intake;
    QElapsedTimer unanswered;  // since the first check that has no answer yet
    QElapsedTimer probe;       // since the probe was sent, while one is out
    QString waitingFor;        // what the server was said to wait for, while it waits
  };
  auto w = std::make_shared<Watch>(socketOf(bus));
  // The connection's own object lives in the connection's thread.
  if (QObject* connection = bus.interface(); connection && connection->thread() != QThread::currentThread()) {
    kv::sys::handOver(w.get());
    QMetaObject::invokeMethod(
        connection,
        [w] {
          kv::sys::takeOver(w.get());
          w->intake.setThread(::gettid());
        },
        Qt::QueuedConnection);
  }
  const auto say = [](const QString& what) { QTextStream(stderr) << QCoreApplication::applicationName() << ": " << what << "\n"; };
  const auto lost = [say](const QString& why) {
    say(QStringLiteral("the session bus no longer answers (%1); ending").arg(why));
    QCoreApplication::quit();
  };
  // Says once what the server waits for, while it waits for it.
  const auto waitFor = [w, say](const QString& what, const QString& line) {
    if (w->waitingFor != what) say(line.arg(w->unanswered.elapsed()));
    w->waitingFor = what;
  };
  // Asks the bus for its id: any answer shows that the connection reads. The call waits
  // for its answer however late it comes (the watch below times the wait itself): an
  // answer that comes behind a long read still counts, where a call time-out would drop
  // it and leave the server waiting for a probe to get through.
  const auto ask = [bus, context, w, say, lost] {
    const QDBusMessage m = busDaemonCall(QStringLiteral("GetId"));
    auto* call = new QDBusPendingCallWatcher(bus.asyncCall(m, DBUS_TIMEOUT_INFINITE), context);
    QObject::connect(call, &QDBusPendingCallWatcher::finished, context, [call, w, say, lost] {
      call->deleteLater();
      const QString error = call->error().name();
      if (error == QLatin1String("org.freedesktop.DBus.Error.Disconnected")) return lost(error);
      if (isNoReply(error)) return;
      if (!w->waitingFor.isEmpty()) say(QStringLiteral("the session bus answers again after %1 ms").arg(w->unanswered.elapsed()));
      w->unanswered.invalidate();
      w->probe.invalidate();
      w->waitingFor.clear();
    });
  };
  // Every second: a lost connection ends the server; a check without an answer in
  // time is looked into. A bus that has not read what this end wrote holds still
  // (stopped, or too loaded to read): the connection is there, so the server waits for
  // it. A connection that has read from its socket since the last look is still
  // reading what the bus sends it (a long message, read slowly on a loaded machine),
  // ahead of which the answer cannot come: the server waits for it too. A bus that has
  // read it all, with nothing read here and no answer coming through, means that this
  // end no longer reads (its connection's thread stuck, or past its receive limit),
  // and never will: a probe sent now shows it (this end does not write it, or the bus
  // reads it and no answer arrives), and the server ends; an answer already handed to
  // this thread, waiting behind its own work, is taken first.
  auto* watch = new QTimer(context);
  const int probeMs = std::max(checkIntervalMs, kBusProbeMinMs);
  QObject::connect(watch, &QTimer::timeout, context, [bus, context, w, checkTimeoutMs, probeMs, ask, waitFor, lost] {
    if (!bus.isConnected()) {
      QCoreApplication::quit();
      return;
    }
    const bool takingIn = w->intake.sinceLastLook();
    if (!w->unanswered.isValid() || w->unanswered.elapsed() <= checkTimeoutMs) return;
    if (unreadByBus(w->socket) > 0) {
      w->probe.invalidate();
      waitFor(QStringLiteral("bus"), QStringLiteral("the session bus holds still (no answer in %1 ms, what was sent is not read); waiting for it"));
      return;
    }
    if (takingIn) {
      // The answer comes after what is being taken in; a probe sent once that pauses
      // is given its full time.
      w->probe.invalidate();
      waitFor(QStringLiteral("read"), QStringLiteral("the session bus's answer is late (%1 ms) while this end still reads what the bus sends; waiting for it"));
      return;
    }
    if (!w->probe.isValid()) {
      w->probe.start();
      ask();
    } else if (w->probe.elapsed() > probeMs) {
      // After what was queued for this thread before (an answer among it clears the check).
      QMetaObject::invokeMethod(context, [w, probeMs, lost] {
        if (w->unanswered.isValid() && w->probe.isValid() && w->probe.elapsed() > probeMs)
          lost(QStringLiteral("no answer in %1 ms").arg(w->unanswered.elapsed()));
      }, Qt::QueuedConnection);
    }
  });
  watch->start(1000);
  auto* check = new QTimer(context);
  QObject::connect(check, &QTimer::timeout, context, [bus, w, ask] {
    if (!bus.isConnected() || w->unanswered.isValid()) return;
    w->unanswered.start();
    ask();
  });
  check->start(checkIntervalMs);
}

void askHasOwner(QDBusConnection bus, const QString& name, int timeoutMs, QObject* context,
                 std::function<void(std::optional<bool>)> answer) {
  QDBusMessage m = busDaemonCall(QStringLiteral("NameHasOwner"));
  m << name;
  auto* call = new QDBusPendingCallWatcher(bus.asyncCall(m, timeoutMs), context);
  QObject::connect(call, &QDBusPendingCallWatcher::finished, context, [call, answer = std::move(answer)] {
    call->deleteLater();
    const QDBusMessage reply = call->reply();
    if (reply.type() == QDBusMessage::ReplyMessage) answer(reply.arguments().value(0).toBool());
    else answer(std::nullopt);
  });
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

namespace {

// The message of one member's invocation on a server's object.
QDBusMessage invokeMessage(const QString& service, const QString& path, InvokeKind kind, const QString& name,
                           const std::vector<Value>& values, const QStringList& names) {
  QDBusMessage m = QDBusMessage::createMethodCall(service, path, QString::fromLatin1(kAutomationInterface),
                                                  QStringLiteral("Invoke"));
  m << static_cast<int>(kind) << name << encodeValues(values) << names;
  return m;
}

}  // namespace

Value RemoteObject::invoke(Invocation& c) {
  std::vector<Value> values = c.args;
  QStringList names;
  for (const NamedArg& na : c.named) {
    values.push_back(na.value);
    names << na.name;
  }
  if (c.kind == InvokeKind::Put) values.push_back(c.value);
  const QDBusMessage m = invokeMessage(service_, path_, c.kind, c.name, values, names);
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

void RemoteObject::send(const QString& name, const std::vector<Value>& args) {
  QDBusMessage m = invokeMessage(service_, path_, InvokeKind::Call, name, args, {});
  m.setAutoStartService(false);
  bus_.send(m);  // its answer, when it comes, has no one waiting for it and is dropped
}

void callWithoutWaiting(QObject* object, const QString& name) {
  if (!object) return;
  if (auto* remote = qobject_cast<RemoteObject*>(object)) return remote->send(name);
  call(object, name);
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
  std::vector<BatchEvent> events;
  try {
    events = decodeEvents(batch);
  } catch (...) {
    return;  // a malformed or oversized batch is dropped
  }
  QPointer<RemoteObject> self(this);
  for (BatchEvent& e : events) {
    if (!self || !e.valid) return;
    if (handler_) handler_(e.name, e.args);
    if (self) emit automationEvent(e.name, e.args);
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

bool serviceUnknown(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ErrorMessage &&
         (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
          reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"));
}

// The server owns its name but no longer serves its factory: it is ending (its last
// object went a while ago), and the bus starts a new one once it has gone.
bool serverEnding(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ErrorMessage &&
         reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownObject");
}

// The bus's answer to a call whose addressee left the bus without answering it: its
// process ended with the call on its way (a server in its idle exit). The bus lets the
// names of a connection go before it fails the calls that the connection had not
// answered. Not a call that had no answer in time (the bus's time-out or the caller's
// own, which this end makes), nor a server that hung.
bool addresseeLeft(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ErrorMessage &&
         reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") &&
         reply.service() == QLatin1String("org.freedesktop.DBus") &&
         reply.errorMessage() == QLatin1String("Message recipient disconnected from message bus without replying");
}

// Releases the object that a creation's answer names (no wait, no answer wanted).
void releaseCreated(QDBusConnection bus, const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.service().isEmpty()) return;
  QDBusMessage m = QDBusMessage::createMethodCall(reply.service(), reply.arguments().value(0).toString(),
                                                  QString::fromLatin1(kAutomationInterface), QStringLiteral("Release"));
  m.setAutoStartService(false);
  bus.send(m);
}

// A creating call's answer is taken this long at the least, so that an object made
// after the creation stopped waiting can still be released.
constexpr int kLateAnswerMs = kDefaultCallTimeoutMs;
// A server started directly is asked again this often until it owns its name, and the
// bus whether a server in its end still holds its name.
constexpr int kStartedServerPollMs = 50;

}  // namespace

bool serverDidNotAnswer(const AutomationError& e) {
  return (e.number() == 462 || e.number() == err::CannotCreateObject) && isNoReply(e.source());
}

struct ObjectCreation::Server {
  Server(const ClassInfo& info, QDBusConnection bus, int timeoutMs)
      : info(info), service(busNameFor(info.progId)), bus(bus), timeoutMs(timeoutMs) {}
  ClassInfo info;
  QString service;
  QDBusConnection bus;
  int timeoutMs;
  int deadlineMs = timeoutMs;  // on the clock: the creation fails when no answer has come by then
  QElapsedTimer clock;
  QDBusPendingCall call{QDBusPendingCall::fromCompletedCall(QDBusMessage())};
  // The unique name of a server met in its end, while it holds the service's name, and
  // the bus's last answer of who holds it.
  QString ending;
  QDBusPendingCall owner{QDBusPendingCall::fromCompletedCall(QDBusMessage())};
  bool started = false;  // the executable was started directly
  bool askedAgain = false;  // a server left without answering, and the creation asked the next one
  qint64 askAgainAt = -1;  // when to ask again (ms on the clock): a directly started server, or the bus of one in its end
  bool taken = false;
  QTimer timer;           // the next step: the deadline, or asking again
};

ObjectCreation::ObjectCreation(std::shared_ptr<QObject> object) : object_(std::move(object)) { finish(std::nullopt); }

ObjectCreation::ObjectCreation(const AutomationError& failure) { finish(failure); }

ObjectCreation::ObjectCreation(const ClassInfo& server, QDBusConnection bus, int timeoutMs)
    : server_(std::make_unique<Server>(server, bus, timeoutMs)) {
  Server& s = *server_;
  s.clock.start();
  s.timer.setSingleShot(true);
  connect(&s.timer, &QTimer::timeout, this, [this] { advance(); });
  if (!bus.isConnected()) {
    finish(AutomationError(err::CannotCreateObject,
                           QStringLiteral("Cannot create object '%1': no session bus").arg(server.progId)));
    return;
  }
  s.askAgainAt = 0;
  advance();
}

ObjectCreation::~ObjectCreation() {
  if (!server_) return;
  Server& s = *server_;
  // What the server made for this client and nobody took goes back to it.
  if (s.call.isFinished()) {
    if (!s.taken) releaseCreated(s.bus, s.call.reply());
    return;
  }
  auto* late = new QDBusPendingCallWatcher(s.call);
  QObject::connect(late, &QDBusPendingCallWatcher::finished, [late, bus = s.bus] {
    releaseCreated(bus, late->reply());
    late->deleteLater();
  });
}

// One step, without waiting; true once finished.
bool ObjectCreation::advance() {
  if (finished_) return true;
  Server& s = *server_;
  const qint64 now = s.clock.elapsed();
  const auto advanceWhenAnswered = [this](const QDBusPendingCall& call) {
    auto* watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
      watcher->deleteLater();
      advance();
    });
  };
  // The creation's end at its deadline (its time-out, or the end of its wait for a late
  // answer): what the server was doing then, how long the creation had waited, and the
  // bus's error name of it.
  const auto timedOut = [this, &s](const char* what, const char* errorName) {
    finish(AutomationError(err::CannotCreateObject,
                           QStringLiteral("Cannot create object '%1': the server %2 %3 ms")
                               .arg(s.info.progId, QLatin1String(what))
                               .arg(s.deadlineMs),
                           QLatin1String(errorName)));
    return true;
  };
  // A server in its end is not asked again (a question to it would wait behind its end,
  // or go unanswered with its process): the bus is asked whether it still holds the
  // name, and once it has let it go, the creation asks the bus again, which starts the
  // next one. It holds it past the deadline in force (a creation waiting for a late
  // answer met it): the creation fails, saying so.
  if (!s.ending.isEmpty()) {
    if (s.askAgainAt < 0 && s.owner.isFinished()) {
      const QDBusMessage owner = s.owner.reply();
      if (owner.type() != QDBusMessage::ReplyMessage || owner.arguments().value(0).toString() != s.ending) {
        s.ending.clear();
        s.askAgainAt = now;
        return advance();
      }
      s.askAgainAt = now + kStartedServerPollMs;
    }
    if (now >= s.deadlineMs) return timedOut("is still ending after", "org.freedesktop.DBus.Error.UnknownObject");
    if (s.askAgainAt >= 0 && now >= s.askAgainAt) {
      s.askAgainAt = -1;
      QDBusMessage m = busDaemonCall(QStringLiteral("GetNameOwner"));
      m << s.service;
      s.owner = s.bus.asyncCall(m, kLateAnswerMs);
      advanceWhenAnswered(s.owner);
    }
    s.timer.start(static_cast<int>((s.askAgainAt >= 0 ? std::min<qint64>(s.askAgainAt, s.deadlineMs) : s.deadlineMs) - now));
    return false;
  }
  if (s.askAgainAt >= 0) {
    if (now < s.askAgainAt) {
      s.timer.start(static_cast<int>(s.askAgainAt - now));
      return false;
    }
    s.askAgainAt = -1;
    const QDBusMessage m = QDBusMessage::createMethodCall(s.service, QStringLiteral("/factory"),
                                                          QString::fromLatin1(kFactoryInterface), QStringLiteral("Create"));
    s.call = s.bus.asyncCall(m, std::max(s.timeoutMs, kLateAnswerMs));
    advanceWhenAnswered(s.call);
  }
  if (!s.call.isFinished()) {
    if (now < s.deadlineMs) {
      s.timer.start(static_cast<int>(s.deadlineMs - now));
      return false;
    }
    return timedOut("did not answer within", "org.freedesktop.DBus.Error.NoReply");
  }
  const QDBusMessage reply = s.call.reply();
  if (serviceUnknown(reply) && !s.info.exec.isEmpty() && now < s.deadlineMs) {
    // The bus cannot start the server (it does not know the program's service folder):
    // the executable named in the class's activation file is started, without a shell,
    // and asked until it owns its name. Like a bus-started server, it does not share
    // this process's output; its error output goes to the servers' log.
    if (!s.started) {
      s.started = true;
      QStringList parts = QProcess::splitCommand(s.info.exec);
      QProcess server;
      if (!parts.isEmpty()) {
        server.setProgram(parts.takeFirst());
        server.setArguments(parts);
      }
      server.setStandardInputFile(QProcess::nullDevice());
      server.setStandardOutputFile(QProcess::nullDevice());
      server.setStandardErrorFile(serverErrorLog(), QIODevice::Append);
      if (server.program().isEmpty() || !server.startDetached()) s.timeoutMs = 0;  // nothing to wait for
    }
    if (s.timeoutMs > 0) {
      s.askAgainAt = now + kStartedServerPollMs;
      return advance();
    }
  }
  if (serverEnding(reply)) {
    s.ending = reply.service();
    s.askAgainAt = now + kStartedServerPollMs;
    return advance();
  }
  // A server that ended with the request on its way (in its idle exit) has let its name
  // go: the creation asks again, once, within its deadline, and the bus starts the next
  // one. That one was started for the request, with no idle exit ahead of it: its end
  // without an answer is a death in the creation, which fails it at once (a server that
  // crashes in its creation would otherwise be started again and again until the
  // deadline), and not as one that did not answer, which a caller would wait on.
  if (addresseeLeft(reply)) {
    if (!s.askedAgain) {
      if (now >= s.deadlineMs) return timedOut("did not answer within", "org.freedesktop.DBus.Error.NoReply");
      s.askedAgain = true;
      s.askAgainAt = now;
      return advance();
    }
    finish(AutomationError(err::CannotCreateObject,
                           QStringLiteral("Cannot create object '%1': the server ended while creating the object").arg(s.info.progId),
                           QStringLiteral("org.freedesktop.DBus.Error.Spawn.ChildExited")));
    return true;
  }
  if (reply.type() == QDBusMessage::ReplyMessage) {
    finish(std::nullopt);
    return true;
  }
  QString why = reply.errorMessage();
  if (reply.errorName() == QLatin1String(kErrorName)) {
    const int colon = why.indexOf(QLatin1String(": "));
    if (colon > 0) why = why.mid(colon + 2);
  }
  finish(AutomationError(err::CannotCreateObject, QStringLiteral("Cannot create object '%1': %2").arg(s.info.progId, why),
                         reply.errorName()));
  return true;
}

void ObjectCreation::finish(std::optional<AutomationError> failure) {
  finished_ = true;
  failure_ = std::move(failure);
  if (server_) server_->timer.stop();
  QMetaObject::invokeMethod(this, &ObjectCreation::finished, Qt::QueuedConnection);
}

bool ObjectCreation::waitForLateAnswer() {
  if (!finished_ || !failure_ || !server_ || !serverDidNotAnswer(*failure_)) return false;
  Server& s = *server_;
  // The creating call has a time-out of its own of kLateAnswerMs at the least, and its
  // watcher is still there: its end (the answer, or that time-out) finishes the
  // creation again. The deadline only guards against a call that never ends.
  s.deadlineMs = static_cast<int>(s.clock.elapsed()) + kLateAnswerMs + 1000;
  finished_ = false;
  failure_.reset();
  advance();
  return true;
}

void ObjectCreation::wait() {
  // The answer is taken by the connection's own thread: checked often at first (most
  // servers answer within milliseconds), then every 2 ms.
  for (unsigned long us = 100; !advance(); us = std::min(2 * us, 2000ul)) QThread::usleep(us);
}

std::shared_ptr<QObject> ObjectCreation::take() {
  wait();
  if (failure_) throw *failure_;
  if (!object_ && server_) {
    Server& s = *server_;
    const QDBusMessage reply = s.call.reply();
    // Addressed by the server's unique name, so that a restarted server never receives
    // calls meant for the old one.
    auto obj = std::make_shared<RemoteObject>(s.bus, reply.service().isEmpty() ? s.service : reply.service(),
                                              reply.arguments().value(0).toString());
    obj->setTimeoutMs(s.timeoutMs);
    s.taken = true;
    object_ = std::move(obj);
  }
  return object_;
}

std::unique_ptr<ObjectCreation> createLater(const QString& name, int timeoutMs, QDBusConnection bus) {
  Registry& registry = Registry::instance();
  if (const auto info = registry.find(name);
      info && info->kind == ClassKind::Server && !registry.isFailing(info->progId) && !registry.isFailing(name))
    return std::make_unique<ObjectCreation>(*info, bus, timeoutMs);
  try {
    return std::make_unique<ObjectCreation>(registry.create(name, timeoutMs));
  } catch (const AutomationError& e) {
    return std::make_unique<ObjectCreation>(e);
  }
}

std::shared_ptr<RemoteObject> createRemote(const QString& progId, QDBusConnection bus, int timeoutMs) {
  ClassInfo info;
  info.progId = progId;
  info.kind = ClassKind::Server;
  return createRemote(info, bus, timeoutMs);
}

std::shared_ptr<RemoteObject> createRemote(const ClassInfo& info, QDBusConnection bus, int timeoutMs) {
  ObjectCreation creation(info, bus, timeoutMs);
  return std::static_pointer_cast<RemoteObject>(creation.take());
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

// The limits of a session bus, as its stock configuration sets them, but for the size
// of a message: no larger than the suite's own limit lets through (kMaxBusMessageBytes),
// where a session bus takes messages of up to 1 GB that the addressee then reads whole
// only to refuse them. Without them the daemon keeps its built-in ones, far lower:
// among them 128 calls of one connection awaiting their replies, and the bus awaits a
// reply until its addressee answers, long after the caller stopped waiting, so 128
// calls to a hung server would have it refuse every further call of that connection.
constexpr char kSessionBusLimits[] =
    "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
    "  <limit name=\"max_incoming_unix_fds\">250000000</limit>\n"
    "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
    "  <limit name=\"max_outgoing_unix_fds\">250000000</limit>\n"
    "  <limit name=\"service_start_timeout\">120000</limit>\n"
    "  <limit name=\"auth_timeout\">240000</limit>\n"
    "  <limit name=\"pending_fd_timeout\">150000</limit>\n"
    "  <limit name=\"max_completed_connections\">100000</limit>\n"
    "  <limit name=\"max_incomplete_connections\">10000</limit>\n"
    "  <limit name=\"max_connections_per_user\">100000</limit>\n"
    "  <limit name=\"max_pending_service_starts\">10000</limit>\n"
    "  <limit name=\"max_names_per_connection\">50000</limit>\n"
    "  <limit name=\"max_match_rules_per_connection\">50000</limit>\n"
    "  <limit name=\"max_replies_per_connection\">50000</limit>\n";

PrivateBus::~PrivateBus() { stop(); }

bool PrivateBus::start(const QStringList& serviceDirs, bool exportEnv) {
  stop();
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
      "  </policy>\n");
  conf += QLatin1String(kSessionBusLimits) +
          QStringLiteral("  <limit name=\"max_message_size\">%1</limit>\n</busconfig>\n").arg(kMaxBusMessageBytes);
  // The configuration is a file in memory that the daemon inherits (and reads again
  // when its service folders change), so that none is left on disk, however this
  // process ends.
  const int config = ::memfd_create("kv-bus.conf", MFD_CLOEXEC);
  const QByteArray bytes = conf.toUtf8();
  if (config < 0 || ::write(config, bytes.constData(), size_t(bytes.size())) != bytes.size()) {
    error_ = QStringLiteral("Cannot write the bus configuration: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (config >= 0) ::close(config);
    return false;
  }
  daemon_ = std::make_unique<QProcess>();
  // The daemon goes when this process goes, however it ends. In a process group of its
  // own, it and the servers it starts are out of reach of a terminal's Ctrl-C: they
  // stay until their clients have ended, and go when the bus is stopped.
  daemon_->setChildProcessModifier([config] {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::setpgid(0, 0);
    ::fcntl(config, F_SETFD, 0);
  });
  daemon_->setStandardInputFile(QProcess::nullDevice());
  // The servers it starts write their error output where the daemon does.
  daemon_->setStandardErrorFile(serverErrorLog(), QIODevice::Append);
  daemon_->start(QStringLiteral("dbus-daemon"), {QStringLiteral("--nofork"),
                                                  QStringLiteral("--config-file=/proc/self/fd/%1").arg(config),
                                                  QStringLiteral("--print-address=1")});
  ::close(config);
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
  // The daemon prints its address before it sets up its handling of SIGTERM, by which
  // it removes its socket from the temporary folder as it ends: a SIGTERM in between
  // (its end with this process, killed just after the start) would leave the socket
  // there for good. The bus goes to nobody until the daemon catches SIGTERM (its SigCgt),
  // or has ended, or 15 s have passed.
  const auto catchesSigtermOrEnded = [pid = daemon_->processId()] {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return true;
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (line.startsWith("State:") && line.mid(6).trimmed().startsWith('Z')) return true;
      if (line.startsWith("SigCgt:")) return (line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
    }
    return true;
  };
  for (const QDeadlineTimer handled(15000); !catchesSigtermOrEnded() && !handled.hasExpired();) QThread::msleep(5);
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
    // The socket of a daemon that was killed (one that ends by itself removes its own).
    if (address_.startsWith(QLatin1String("unix:path="))) {
      const QByteArray socket = QByteArray::fromPercentEncoding(address_.mid(10).section(QLatin1Char(','), 0, 0).toLocal8Bit());
      struct stat st {};
      if (::lstat(socket.constData(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket.constData());
    }
  }
}

}  // namespace kv::com
