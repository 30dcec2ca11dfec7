#pragma once
// Objects that the component tests create in-process, from a plugin and from a server.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDataStream>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>

#include "automation/value.h"
#include "components/dbus.h"

// A message of `bytes` bytes whose arrays nest 64 deep, each announcing as many cells
// as the bytes left after its header (a reader that allocates what an array announces
// before reading it allocates that 64 times over).
inline QByteArray nestedArrayBomb(int bytes) {
  QByteArray out;
  QDataStream s(&out, QIODevice::WriteOnly);
  s.setVersion(QDataStream::Qt_6_0);
  s << quint8(1) << quint32(1);
  for (int depth = 0; depth < 64; ++depth) {
    const qint32 left = bytes - static_cast<qint32>(out.size()) - 13;
    s << quint8('a') << qint32(1) << qint32(0) << qint32(left - 1);
  }
  out.append(QByteArray(bytes - out.size(), 'E'));
  return out;
}

class Item : public QObject {
  Q_OBJECT
  Q_PROPERTY(kv::Value Value READ value WRITE setValue)
 public:
  using QObject::QObject;
  kv::Value value() const { return value_; }
  void setValue(const kv::Value& v) { value_ = v; }

 private:
  kv::Value value_;
};

class Calculator : public QObject, public kv::com::AsyncMember, public kv::com::CoalescedEvents {
  Q_OBJECT
  Q_PROPERTY(double Total READ total WRITE setTotal)
  Q_PROPERTY(QString Caption MEMBER caption_)
  Q_PROPERTY(int Count READ count)
 public:
  explicit Calculator(QObject* parent = nullptr) : QObject(parent), child_(new Item(this)) { ++alive(); }
  ~Calculator() override { --alive(); }
  double total() const { return total_; }
  // The calculators of this process that exist now.
  static int& alive() {
    static int n = 0;
    return n;
  }
  Q_INVOKABLE int Alive() const { return alive(); }
  void setTotal(double t) { total_ = t; }
  int count() const { return 3; }

  Q_INVOKABLE double Add(double a, double b) { return a + b; }
  Q_INVOKABLE int Twice(int x) { return 2 * x; }
  Q_INVOKABLE void Swap(kv::Value& a, kv::Value& b) { std::swap(a, b); }
  Q_INVOKABLE void Increment(int& x) { ++x; }
  Q_INVOKABLE QString Activate(bool FlagUserSettings, int Own_ID = 0, const QString& Caption = QStringLiteral("none")) {
    return QStringLiteral("%1/%2/%3").arg(FlagUserSettings ? "T" : "F").arg(Own_ID).arg(Caption);
  }
  // kv::Value parameters may be left out (they arrive Empty).
  Q_INVOKABLE QString Describe(const kv::Value& a, const kv::Value& b) {
    return QStringLiteral("%1,%2").arg(a.isEmpty() ? "-" : a.toString(), b.isEmpty() ? "-" : b.toString());
  }
  Q_INVOKABLE kv::Value DefaultValues(const QString& key) const { return values_.value(key.toLower()); }
  Q_INVOKABLE void setDefaultValues(const QString& key, const kv::Value& v) { values_[key.toLower()] = v; }
  Q_INVOKABLE QObject* Child() const { return child_; }
  // A new item that the caller owns (as a record or recordset handed out by a call).
  Q_INVOKABLE kv::Value NewItem(const kv::Value& v) const {
    auto* item = new Item;
    item->setValue(v);
    return kv::Value(kv::ObjectRef(std::shared_ptr<QObject>(item)));
  }
  Q_INVOKABLE void Fail(int number, const QString& text) { kv::raise(number, text); }
  Q_INVOKABLE kv::Value Echo(const kv::Value& v) const { return v; }
  Q_INVOKABLE void Fire(const QString& name, int n) { emit Ticked(name, n); }
  Q_INVOKABLE void FireMany(const QString& name, int count) {
    for (int i = 0; i < count; ++i) emit Ticked(name, i);
  }
  // Values first to last of an item, as a feed sends them.
  Q_INVOKABLE void QuoteMany(const QString& item, int first, int last) {
    for (int i = first; i <= last; ++i) emit Quoted(item, i);
  }
  // Values 1 to count of an item, one per event-loop turn (a timer of no interval), as a
  // live feed sends them; after every markEvery-th value a Ticked("mark", value), which
  // no value merges across. QuotesLeft (of any object of the process) counts down to 0.
  Q_INVOKABLE void QuoteEvery(const QString& item, int count, int markEvery) {
    quotesLeft() += count;
    auto* timer = new QTimer(this);
    timer->setInterval(0);
    connect(timer, &QTimer::timeout, this, [this, timer, item, count, markEvery, n = 0]() mutable {
      emit Quoted(item, ++n);
      if (markEvery > 0 && n % markEvery == 0) emit Ticked(QStringLiteral("mark"), n);
      --quotesLeft();
      if (n == count) timer->deleteLater();
    });
    timer->start();
  }
  Q_INVOKABLE int QuotesLeft() const { return quotesLeft(); }
  static int& quotesLeft() {
    static int n = 0;
    return n;
  }
  // A waiting Quoted event gives way to a later one of its item; Ticked never merges.
  QString eventKey(const QString& name, const std::vector<kv::Value>& args) const override {
    return name == QLatin1String("Quoted") && !args.empty() ? args[0].toString() : QString();
  }
  // Ends the object by a path of its own, not through a release.
  Q_INVOKABLE void Quit() { deleteLater(); }
  // Stops the session bus connection reading: its thread waits (until the application
  // quits) in a task of the connection's own object.
  Q_INVOKABLE void StallBus() {
    QObject* connection = QDBusConnection::sessionBus().interface();
    if (!connection || connection->thread() == thread()) kv::raise(5, QStringLiteral("no connection thread"));
    auto quitting = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [quitting] { *quitting = true; });
    QMetaObject::invokeMethod(connection, [quitting] {
      while (!*quitting) QThread::msleep(20);
    }, Qt::QueuedConnection);
  }
  // Holds the session bus connection back by a measure of the test's own: its thread
  // pauses `pauseMs` on every turn of its event loop (a timer of no interval there), and
  // it reads what the bus sends a few KiB a turn, so a backlog of calls takes a known
  // time to read whatever else runs on the machine. ReadSlowly(0), or the application's
  // end, lets it read freely again.
  Q_INVOKABLE void ReadSlowly(int pauseMs) {
    QObject* connection = QDBusConnection::sessionBus().interface();
    if (!connection || connection->thread() == thread()) kv::raise(5, QStringLiteral("no connection thread"));
    static std::atomic<int> pause{0};
    static const auto freed = QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { pause = 0; });
    Q_UNUSED(freed)
    pause = std::max(pauseMs, 0);
    QMetaObject::invokeMethod(connection, [connection] {
      static bool paced = false;  // of the connection's thread alone
      if (paced || pause == 0) return;
      paced = true;
      auto* turn = new QTimer(connection);
      turn->setInterval(0);
      QObject::connect(turn, &QTimer::timeout, [turn] {
        if (const int ms = pause; ms > 0) return QThread::msleep(static_cast<unsigned long>(ms));
        paced = false;
        turn->deleteLater();
      });
      turn->start();
    }, Qt::QueuedConnection);
  }
  // Emits a cancellable event and returns what the handler left in Cancel.
  Q_INVOKABLE int AskUnload(int mode) {
    int cancel = 0;
    emit QueryUnload(cancel, mode);
    return cancel;
  }

  bool invokeAsync(const QString& name, const std::vector<kv::Value>& args, Done done,
                   kv::com::AsyncMember::Fail fail) override {
    if (name.compare(QLatin1String("Slow"), Qt::CaseInsensitive) != 0) return false;
    const int ms = args.empty() ? 1000 : args[0].toInt32();
    if (ms < 0) {
      fail(5, QStringLiteral("negative wait"));
      return true;
    }
    QTimer::singleShot(ms, this, [done, ms] { done(kv::Value(QStringLiteral("slept %1").arg(ms)), {}); });
    return true;
  }

 signals:
  void Ticked(const QString& name, int n);
  void Quoted(const QString& item, int value);
  void QueryUnload(int& cancel, int mode);

 private:
  double total_ = 0;
  QString caption_;
  QHash<QString, kv::Value> values_;
  Item* child_;
};

