#pragma once
// Automation objects across the D-Bus session bus.
//
// A server process registers the bus name of its class (busNameFor(progId)) and
// serves a factory at "/factory". Each creating client gets its own object at
// "/objects/<instance>/<n>" (instance: a per-process number, so that paths are never
// reused across server restarts); only that client may call it, and the object goes
// away when the client leaves the bus or releases it. Every call is answered through a
// delayed reply, so a slow method (one that completes through an AsyncMember) never
// stalls other clients. Errors come back as the D-Bus error
// "org.korvane.Automation.Error" whose message is "<number>: <description>". Signals of
// the object reach the creating client once per event-loop turn, in order: one as an
// "Event" signal, several as one "Events" signal; the client's RemoteObject takes each
// such message off its queue, tells the object with "EventsTaken(u count)" (no reply)
// and re-emits the events. Once a client has said so, the next message waits until it
// has taken what was sent (so at most one waits in the client's queue); meanwhile an
// object that implements CoalescedEvents keeps only the latest of the events that share
// a key, so a client that falls behind gets the latest values, not a growing backlog.
//
// Values travel in one tagged encoding (a type tag per value, nested arrays, Date as
// its serial, Single, Currency, Null and Empty kept apart) as a byte array.

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "automation/error.h"
#include "automation/value.h"
#include "components/component.h"
#include "components/dispatch.h"
#include "kv_components_export.h"

class QDBusServiceWatcher;


namespace kv::com {

// Names on the bus, defined once in the components library.
KV_COMPONENTS_EXPORT extern const char kAutomationInterface[];
KV_COMPONENTS_EXPORT extern const char kFactoryInterface[];
KV_COMPONENTS_EXPORT extern const char kErrorName[];
// Calls wait this long unless the proxy is told otherwise (well above any wait the
// callers expect, and above QtDBus's 25 s default).
inline constexpr int kDefaultCallTimeoutMs = 120000;
// A server checks its bus connection this often, and looks into a check that the bus
// has not answered within the time-out (see quitWhenBusGone).
inline constexpr int kBusCheckIntervalMs = 5000;
inline constexpr int kBusCheckTimeoutMs = 15000;

// A legal bus name for a ProgID: characters outside [A-Za-z0-9_-] become '_', an
// element that starts with a digit gets a leading '_' ("X.Y.1" -> "X.Y._1"), a single
// element gets the prefix "org.korvane.".
KV_COMPONENTS_EXPORT QString busNameFor(const QString& progId);

// The tagged encoding of values (objects other than remote references are refused
// with 13). Decoding checks what a message announces before it allocates: malformed
// input is 13, a message larger than kMaxMessageBytes or holding more than
// kMaxMessageCells values (arrays and their cells, at any depth) is refused with 7.
// Encoding refuses the same with 7, so that no message of ours is larger.
inline constexpr qint64 kMaxMessageBytes = 64 * 1024 * 1024;
inline constexpr qint64 kMaxMessageCells = 4 * 1024 * 1024;
// The largest message the suite's private bus takes in: the values a call may carry
// with room for the rest of the message (its header, member and argument names). A
// larger one is refused at the bus's door, before the bus or its addressee reads it
// (the bus disconnects its sender), rather than read whole and refused after.
inline constexpr qint64 kMaxBusMessageBytes = kMaxMessageBytes + 1024 * 1024;
KV_COMPONENTS_EXPORT QByteArray encodeValues(const std::vector<Value>& values);
KV_COMPONENTS_EXPORT std::vector<Value> decodeValues(const QByteArray& bytes);

// A method that completes later: a server object may implement this for members that
// wait (the reply is sent when `done` is called; other clients are served meanwhile).
class KV_COMPONENTS_EXPORT AsyncMember {
 public:
  virtual ~AsyncMember() = default;
  using Done = std::function<void(const Value& result, const std::vector<Value>& byRef)>;
  using Fail = std::function<void(int number, const QString& description)>;
  // Returns false when the member is not asynchronous (it is then called as usual).
  virtual bool invokeAsync(const QString& name, const std::vector<Value>& args, Done done, Fail fail) = 0;
};

// Events that may be merged on the way to a client that has not taken the previous
// ones yet: a waiting event is replaced (in its place) by a later one with the same
// non-empty key. Events with an empty key always go out, in order, and no event is
// merged across one of them.
class KV_COMPONENTS_EXPORT CoalescedEvents {
 public:
  virtual ~CoalescedEvents() = default;
  virtual QString eventKey(const QString& name, const std::vector<Value>& args) const = 0;
};

// Serves one class on the session bus. `factory` makes one object per client.
class KV_COMPONENTS_EXPORT DBusServer : public QObject {
  Q_OBJECT
 public:
  using Factory = std::function<QObject*()>;
  DBusServer(const QString& progId, Factory factory, QObject* parent = nullptr);
  ~DBusServer() override;
  // Registers the objects and the bus name; false with errorString() on failure.
  bool start(QDBusConnection bus = QDBusConnection::sessionBus());
  QString errorString() const { return error_; }
  int objectCount() const;
  // Ends serving before the process ends (after the event loop): every object goes,
  // what their release posted runs, and the bus connection's thread has handled every
  // message they sent, so nothing is left pending on it at exit.
  void close();
  // Events replaced by a later one with the same key before they went out.
  quint64 coalescedEvents() const;
  // Quits the application this long after the last object went away, and when the
  // bus connection is lost or no longer reads (0: never). Set before start().
  void setIdleExitMs(int ms) { idleExitMs_ = ms; }
  // How often the bus connection is checked and how long its answer may take.
  void setBusCheckMs(int intervalMs, int timeoutMs) {
    busCheckIntervalMs_ = intervalMs;
    busCheckTimeoutMs_ = timeoutMs;
  }

 signals:
  void objectReleased();

 private:
  class Tree;
  friend class Tree;
  QString progId_;
  Factory factory_;
  QString error_;
  int idleExitMs_ = 0;
  int busCheckIntervalMs_ = kBusCheckIntervalMs;
  int busCheckTimeoutMs_ = kBusCheckTimeoutMs;
  std::unique_ptr<Tree> tree_;
};

// Client side of a remote object. Late-bound through Dispatch (so kv::com::call and
// the script host reach it like any local object); events arrive as the Qt signal
// automationEvent(name, args) and through the handler callback.
class KV_COMPONENTS_EXPORT RemoteObject : public QObject, public Dispatch {
  Q_OBJECT
 public:
  RemoteObject(QDBusConnection bus, QString service, QString path, QObject* parent = nullptr);
  ~RemoteObject() override;  // releases the server object

  void setTimeoutMs(int ms) { timeoutMs_ = ms; }
  int timeoutMs() const { return timeoutMs_; }
  QString service() const { return service_; }
  QString path() const { return path_; }
  QDBusConnection bus() const { return bus_; }

  using EventHandler = std::function<void(const QString& name, std::vector<Value>& args)>;
  void setEventHandler(EventHandler handler) { handler_ = std::move(handler); }

  // Calls a method without waiting for its answer, which is dropped with any failure.
  // The server runs it when it reads it, before whatever this client sends it later
  // (the release included), so a server that is stopped or hung holds up nothing here.
  // A server that is gone is not started again for it.
  void send(const QString& name, const std::vector<Value>& args = {});

  MemberKind memberKind(const QString& name) override;
  Value invoke(Invocation& call) override;

 signals:
  // Named "automationEvent" so that hosts (the script host) deliver it as the event
  // `name` itself rather than as a signal of the proxy.
  void automationEvent(const QString& name, const std::vector<kv::Value>& args);

 private slots:
  void onEvent(const QString& name, const QByteArray& args);
  void onEvents(const QByteArray& batch);

 private:
  void eventsTaken();

  QDBusConnection bus_;
  QString service_, path_;
  int timeoutMs_ = kDefaultCallTimeoutMs;
  EventHandler handler_;
  QHash<QString, MemberKind> kinds_;
  bool released_ = false;
};

// Calls a member whose answer tells nothing (ShutDown): an object of another process is
// sent the call without a wait (RemoteObject::send), so a server that hangs holds up no
// caller; one of this process is called (and may raise).
KV_COMPONENTS_EXPORT void callWithoutWaiting(QObject* object, const QString& name);

// True when a call (462) or a creation (429) failed because its server did not answer
// within the wait: the process is there, or is being started, but has not answered
// (stopped, hung or slow). The error's source is then the bus's error name.
KV_COMPONENTS_EXPORT bool serverDidNotAnswer(const AutomationError& e);

// An object being created, awaited without blocking the thread: finished() is emitted
// once, from the event loop of the creation's thread, and take() then gives the object
// or raises the failure (429). A class of this process is created at once (finished at
// the start). A server's object is awaited `timeoutMs` at the most (the object's calls
// wait as long); wait() blocks until then instead. An object whose server answers after
// that, or that is never taken, is released as soon as its answer is there, so a server
// that was slow keeps nothing for this client. Use and destroy it on the thread that
// made it; a late answer is released by that thread's event loop.
class KV_COMPONENTS_EXPORT ObjectCreation : public QObject {
  Q_OBJECT
 public:
  explicit ObjectCreation(std::shared_ptr<QObject> object);
  explicit ObjectCreation(const AutomationError& failure);
  ObjectCreation(const ClassInfo& server, QDBusConnection bus, int timeoutMs);
  ~ObjectCreation() override;

  bool isFinished() const { return finished_; }
  // Blocks (no events run) until finished.
  void wait();
  // A creation that failed because its server did not answer within its wait (stopped,
  // hung) waits on, without blocking, for as long as its creating call is answered
  // (kDefaultCallTimeoutMs from its start): finished() comes again when the answer does,
  // or when that wait ends too, and take() then gives the object or the failure. False,
  // and nothing changes, for any other creation.
  bool waitForLateAnswer();
  // The object (the same one on every call), or the failure.
  std::shared_ptr<QObject> take();

 signals:
  void finished();

 private:
  struct Server;
  bool advance();
  void finish(std::optional<AutomationError> failure);
  bool finished_ = false;
  std::shared_ptr<QObject> object_;
  std::optional<AutomationError> failure_;
  std::unique_ptr<Server> server_;
};

// Starts creating an object by ProgID or class id, as Registry::create does (the
// class's test switch included), without waiting for a server.
KV_COMPONENTS_EXPORT std::unique_ptr<ObjectCreation> createLater(const QString& progIdOrClsid, int timeoutMs,
                                                           QDBusConnection bus = QDBusConnection::sessionBus());

// Creates an object of an out-of-process class (the bus starts the server from its
// activation file when needed). Throws 429 when the class cannot be created; the
// server's answer is awaited `timeoutMs` at the most (see ObjectCreation).
KV_COMPONENTS_EXPORT std::shared_ptr<RemoteObject> createRemote(const QString& progId,
                                           QDBusConnection bus = QDBusConnection::sessionBus(),
                                           int timeoutMs = kDefaultCallTimeoutMs);

// As above for a class of the registry. When the bus cannot start the server itself
// (a bus that does not know the program's service folder), the executable named in
// the class's activation file is started directly and the creation retried once it
// owns its name.
KV_COMPONENTS_EXPORT std::shared_ptr<RemoteObject> createRemote(const ClassInfo& info,
                                           QDBusConnection bus = QDBusConnection::sessionBus(),
                                           int timeoutMs = kDefaultCallTimeoutMs);

// Quits the application once `bus` has lost its connection, or once the connection no
// longer reads (a check has no answer within kBusCheckTimeoutMs although the bus has
// read it, and nothing has been read from the connection's socket since), checked for
// as long as `context` lives: a server whose bus is gone can never be reached again,
// and the bus starts a new one on the next call. A bus that holds still (it has not
// read what this end wrote: its daemon stopped or too loaded to read) is waited for,
// however long: the connection is there; so is a connection that still reads what
// the bus sends it (a long message ahead of the answer).
KV_COMPONENTS_EXPORT void quitWhenBusGone(QDBusConnection bus, QObject* context, int checkIntervalMs = kBusCheckIntervalMs,
                                          int checkTimeoutMs = kBusCheckTimeoutMs);

// Asks the bus whether `name` has an owner without waiting: `answer` runs on the
// context's thread with true or false, or with nothing when the bus did not answer
// within `timeoutMs` (it holds still) or failed.
KV_COMPONENTS_EXPORT void askHasOwner(QDBusConnection bus, const QString& name, int timeoutMs, QObject* context,
                                      std::function<void(std::optional<bool>)> answer);

// Takes `name` on `bus` for this connection (not queued for it, no owner replaced), as
// QDBusConnection::registerService does, but with a wait that ends when the bus goes:
// the toolkit's own wait for the answer never ends once the bus has gone before it
// answered, while the connection's messages are held back for an event loop that has
// not started yet (a server's start). Waits until the bus answers, the connection is
// lost, or `timeoutMs` have passed (a bus that holds still: the name is then let go
// after the request, so that the bus does not give it once it reads them). The toolkit
// records the name as this connection's, so that calls of this process to it stay
// within it, from the bus's NameAcquired signal, which comes before the answer (at the
// event loop's start when the connection's messages are held back). False, with why in
// `error`, when the name is not this connection's.
KV_COMPONENTS_EXPORT bool ownBusName(QDBusConnection bus, const QString& name, QString* error = nullptr,
                                     int timeoutMs = kDefaultCallTimeoutMs);

// Lets `bus` hold `bytes` of received messages not yet released before it stops
// reading (the bus library's default is 63 MiB, less than one message may carry).
KV_COMPONENTS_EXPORT void setReceiveLimit(QDBusConnection bus, qint64 bytes);

// The log file that takes the error output of the servers a private bus (or a direct
// start) runs: "<data folder>/Korvane/Logs/Servers.log", readable by the user only.
KV_COMPONENTS_EXPORT QString serverErrorLog();

// Makes sure a session bus is there: when DBUS_SESSION_BUS_ADDRESS is unset or cannot
// be reached, a private bus with the registry's service folders is started for the
// rest of the process (call before the first use of sessionBus()). False when none
// could be had.
bool ensureSessionBus();

// Writes "<bus name>.service" into `folder` (Exec= the server, with a "# ProgID="
// comment line so that the class registry can list it). Returns the file path.
QString writeServiceFile(const QString& folder, const QString& progId, const QString& exec,
                         const QString& clsid = {});

// A private session bus whose activation folders include `serviceDirs`. start() runs
// dbus-daemon with a generated configuration and, when `exportEnv`, points
// DBUS_SESSION_BUS_ADDRESS at it (do this before the first use of sessionBus()). The
// daemon ends with this object, and with the process even when it crashes.
class KV_COMPONENTS_EXPORT PrivateBus {
 public:
  PrivateBus() = default;
  ~PrivateBus();  // stops the daemon
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool start(const QStringList& serviceDirs, bool exportEnv = true);
  void stop();
  QString address() const { return address_; }
  QString errorString() const { return error_; }

 private:
  std::unique_ptr<QProcess> daemon_;
  QString address_, error_;
};

}  // namespace kv::com
