/*
 * Runs JavaScript on a QJSEngine and lets it drive host QObjects and handle their signals. Each
 * object the script can reach gets an integer id in Impl::objects. The script sees it as a Proxy
 * built by kWrapSource, whose traps call Bridge, and Bridge looks the object up by id and uses the
 * com:: late-binding helpers. Values cross in both directions through toJs and fromJs. addCode
 * evaluates text and re-indexes global functions by lower-case name. Signals of added objects flow
 * through SignalRelay to onSignal, then deliver, then invokeGuarded, which arms the Watchdog only
 * at the outermost entry and turns thrown values into ScriptError plus AutomationError. reset must
 * run before any other member, and the constructor calls it.
 */
#include "script/scripthost.h"

#include <QDateTime>
#include <QJSEngine>
#include <QJSValueIterator>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "components/dispatch.h"

namespace kv::script {

using com::SignalRelay;

// ---- error --------------------------------------------------------------------------

void ScriptError::clear() { set(0, {}); }

// Overwrites all six fields together, so any field not passed falls back to 0 or empty; clear is
// set(0, {}).
void ScriptError::set(int number, const QString& description, int line, int column, const QString& text,
                      const QString& source) {
  number_ = number;
  description_ = description;
  line_ = line;
  column_ = column;
  text_ = text;
  source_ = source;
}

// ---- bridge -------------------------------------------------------------------------

// Late binding from the engine: the JS wrapper of each object (a Proxy) calls these.
class ScriptHost::Bridge : public QObject {
  Q_OBJECT
 public:
  // host_ is not owned; every method reaches the engine and object table through host_->d_.
  explicit Bridge(ScriptHost* host) : host_(host) {}
  // Answers "p" for a property, "m" for a method and an empty string for no such member; the Proxy
  // caches the answer per name.
  Q_INVOKABLE QString kind(int id, const QString& name);
  Q_INVOKABLE QJSValue get(int id, const QString& name);
  Q_INVOKABLE QJSValue call(int id, const QString& name, const QJSValue& args);
  Q_INVOKABLE void put(int id, const QString& name, const QJSValue& value);
  Q_INVOKABLE QString className(int id);
  // Always ends by throwing a 438 error into the engine, so a call to an unknown member fails with
  // that number.
  Q_INVOKABLE void missing(int id, const QString& name);

 private:
  // Raises ObjectVariableNotSet when the id is out of range or its QPointer is null because the
  // object was deleted.
  QObject* object(int id);
  // Turns an AutomationError into a JS Error that carries number and description, so invokeGuarded
  // and addCode can read the number back.
  void throwError(const AutomationError& e);
  ScriptHost* host_;
};

namespace {
class Watchdog;
}

// All state tied to one engine; reset clears every member and builds the engine-side ones again.
struct ScriptHost::Impl {
  // object is weak and reads null once the QObject is deleted; owner, when set, keeps the object
  // alive for as long as this entry exists.
  struct Held {
    QPointer<QObject> object;
    std::shared_ptr<QObject> owner;
  };
  // One entry per addObject name; destroying it destroys the relay, which stops that object's
  // events.
  struct Named {
    QString name;
    Held held;
    std::unique_ptr<SignalRelay> relay;
  };

  std::unique_ptr<QJSEngine> engine;
  std::unique_ptr<Watchdog> watchdog;
  std::unique_ptr<Bridge> bridge;
  QJSValue wrap;     // id -> Proxy
  QJSValue guarded;  // (fn, args) -> {ok, v} | {ok: false, e, stack}
  // The vector index is the id; entries are only removed by reset, so an id held by a Proxy stays
  // in range.
  std::vector<Held> objects;
  QHash<QObject*, int> ids;
  std::vector<std::unique_ptr<Named>> named;
  QHash<QString, QString> functions;  // lower-case -> spelling
  QStringList chunks;                 // code added, one entry per addCode ("script<n>")
  // Nesting count of engine entries. A handler that calls a host method which emits a signal
  // enters at depth 1, so the outer time limit still covers it.
  int depth = 0;

  // Reuses the id when the pointer is known and its QPointer still points at that object. A
  // deleted object whose address is reused fails this check and gets a new id. An owner is
  // attached only if the entry has none yet.
  int idFor(QObject* o, std::shared_ptr<QObject> owner = {}) {
    auto it = ids.find(o);
    if (it != ids.end() && objects[it.value()].object == o) {
      if (owner && !objects[it.value()].owner) objects[it.value()].owner = std::move(owner);
      return it.value();
    }
    objects.push_back(Held{QPointer<QObject>(o), std::move(owner)});
    const int id = static_cast<int>(objects.size()) - 1;
    ids.insert(o, id);
    return id;
  }
};

namespace {

// Results of the script's own calls pass keepOwned: an object that comes with its
// ownership then lives as long as the script value does.
QJSValue toJs(ScriptHost::Impl& d, const Value& v, bool keepOwned = false);

// Holds an object for the script value it belongs to; the engine deletes the keeper
// (and so releases the object) when the script value is collected.
class Keeper : public QObject {
 public:
  // Holds one reference to owner; the Keeper's destruction drops it.
  explicit Keeper(std::shared_ptr<QObject> owner) : owner_(std::move(owner)) {}

 private:
  std::shared_ptr<QObject> owner_;
};

// A 1-D array becomes a JS array indexed from 0 whatever its lower bound: bounds 1..3 fill indices
// 0..2. Any other non-zero dimension count is read as rows by columns from the first two bounds,
// giving an array of row arrays.
QJSValue arrayToJs(ScriptHost::Impl& d, const Array& a, bool keepOwned) {
  if (a.dims() == 0) return d.engine->newArray(0);
  if (a.dims() == 1) {
    QJSValue out = d.engine->newArray(static_cast<uint>(a.size()));
    quint32 k = 0;
    for (std::int32_t i = a.lbound(1); i <= a.ubound(1); ++i) out.setProperty(k++, toJs(d, a.at(i), keepOwned));
    return out;
  }
  QJSValue out = d.engine->newArray(0);
  quint32 r = 0;
  for (std::int32_t i = a.lbound(1); i <= a.ubound(1); ++i) {
    QJSValue row = d.engine->newArray(0);
    quint32 k = 0;
    for (std::int32_t j = a.lbound(2); j <= a.ubound(2); ++j) row.setProperty(k++, toJs(d, a.at(i, j), keepOwned));
    out.setProperty(r++, row);
  }
  return out;
}

QJSValue toJs(ScriptHost::Impl& d, const Value& v, bool keepOwned) {
  switch (v.type()) {
    case VarType::Empty: return QJSValue(QJSValue::UndefinedValue);
    case VarType::Null: return QJSValue(QJSValue::NullValue);
    case VarType::Boolean: return QJSValue(v.toBool());
    case VarType::String: return QJSValue(v.toString());
    case VarType::Date: return d.engine->toScriptValue(v.toDate().toQDateTime());
    case VarType::Object: {
      QObject* o = v.toObject();
      if (!o) return QJSValue(QJSValue::NullValue);
      // Weak: an object handed to a procedure (a property collection for one event)
      // lives as long as its caller keeps it; only addObject keeps objects alive. An
      // object that a call of the script made for it (a record, a recordset) lives
      // as long as the script value does.
      const int id = d.idFor(o);
      // The owner is taken only for results of the script's own calls. A Keeper is attached only
      // when the table entry holds no owner, since an owned entry already keeps the object alive.
      const std::shared_ptr<QObject> owner = keepOwned ? std::get<ObjectRef>(v.raw()).owner() : nullptr;
      if (owner && !d.objects[static_cast<std::size_t>(id)].owner)
        return d.wrap.call({QJSValue(id), d.engine->newQObject(new Keeper(owner))});
      return d.wrap.call({QJSValue(id)});
    }
    default: break;
  }
  if (v.isArray()) return arrayToJs(d, v.toArray(), keepOwned);
  return QJSValue(v.toDouble());
}

// Numbers with a whole value inside the int32 range become Int32: 3.0 gives 3, while 2.5 and
// 2147483648 stay doubles. Nested arrays stop converting at depth 32 and anything unmatched
// becomes its string form.
Value fromJs(ScriptHost::Impl& d, const QJSValue& v, int depth = 0) {
  if (v.isUndefined()) return Value();
  if (v.isNull()) return Value::null();
  if (v.isBool()) return Value(v.toBool());
  if (v.isNumber()) {
    const double x = v.toNumber();
    if (std::isfinite(x) && std::floor(x) == x && x >= -2147483648.0 && x <= 2147483647.0)
      return Value(static_cast<std::int32_t>(x));
    return Value(x);
  }
  if (v.isString()) return Value(v.toString());
  if (v.isDate()) return Value(Date::fromQDateTime(v.toDateTime()));
  if (v.isQObject()) return Value::object(v.toQObject());
  // A Proxy wraps a function target, so it is callable; it is recognised by the __kvid its get
  // trap answers. An owned entry yields an ObjectRef sharing that ownership.
  if (v.isCallable() || v.isObject()) {
    const QJSValue id = v.property(QStringLiteral("__kvid"));
    if (id.isNumber()) {
      const auto& held = d.objects.at(static_cast<std::size_t>(id.toInt()));
      if (held.owner) return Value(ObjectRef(held.owner));
      return Value::object(held.object.data());
    }
  }
  // Converts to a 0-based 1-D Array; an empty JS array gives an empty Array.
  if (v.isArray() && depth < 32) {
    const int n = v.property(QStringLiteral("length")).toInt();
    if (n <= 0) return Value(Array());
    Array a(0, n - 1);
    for (int i = 0; i < n; ++i) a.at(i) = fromJs(d, v.property(static_cast<quint32>(i)), depth + 1);
    return Value(std::move(a));
  }
  return Value(v.toString());
}

// "name:line:column:file:script3" (engine stack trace entries).
struct Where {
  int line = 0, column = 0, chunk = -1;
};

Where parseTraceEntry(const QString& entry) {
  static const QRegularExpression re(QStringLiteral(R"(:(-?\d+):(-?\d+):.*script(\d+)$)"));
  Where w;
  const auto m = re.match(entry);
  if (m.hasMatch()) {
    w.line = m.captured(1).toInt();
    w.column = std::max(0, m.captured(2).toInt());
    w.chunk = m.captured(3).toInt();
  }
  return w;
}

// "fn@file:script3:12" (Error.stack, first frame).
Where parseStack(const QString& stack) {
  static const QRegularExpression re(QStringLiteral(R"(script(\d+):(\d+))"));
  Where w;
  const auto m = re.match(stack);
  if (m.hasMatch()) {
    w.chunk = m.captured(1).toInt();
    w.line = m.captured(2).toInt();
  }
  return w;
}

// Interrupts the engine when one top-level entry runs too long. One thread per host,
// armed and disarmed per call without waking it in the common case.
class Watchdog {
 public:
  // thread_ is declared last, so the mutex, condition variable and flags are built before loop
  // starts running.
  explicit Watchdog(QJSEngine* engine) : engine_(engine), thread_([this] { loop(); }) {}
  // reset destroys the watchdog before the engine, so the thread never calls setInterrupted on a
  // destroyed engine.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // A non-positive ms disables the limit for this call. The loop is woken only when idle; if it is
  // still waiting on an older deadline it wakes then, checks the new deadline_ and waits again.
  void arm(int ms) {
    if (ms <= 0) return;
    std::lock_guard lock(mutex_);
    armed_ = true;
    fired_ = false;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (idle_) cv_.notify_all();
  }
  // True when the call was interrupted; the engine is usable again afterwards.
  bool disarm() {
    bool fired = false;
    {
      std::lock_guard lock(mutex_);
      armed_ = false;
      fired = fired_;
      fired_ = false;
    }
    if (fired) engine_->setInterrupted(false);
    return fired;
  }

 private:
  // Holds the lock except while waiting. disarm clears armed_, which stops the interrupt from
  // firing after a call has ended.
  void loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!armed_) {
        idle_ = true;
        cv_.wait(lock);
        idle_ = false;
        continue;
      }
      // The copy is the deadline for this wait; the check after it uses the current deadline_, so
      // a spurious wakeup or a re-arm with a later deadline does not fire early.
      const auto deadline = deadline_;
      cv_.wait_until(lock, deadline);
      if (armed_ && !stop_ && std::chrono::steady_clock::now() >= deadline_) {
        fired_ = true;
        armed_ = false;
        engine_->setInterrupted(true);
      }
    }
  }

  QJSEngine* engine_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false, armed_ = false, fired_ = false, idle_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

// Returns a factory that builds one Proxy per id. Properties are read through the bridge on every
// access, and each method's wrapper function is cached. The function target makes the Proxy
// callable, and that call reaches the member named '' through the apply trap. Names in quiet, such
// as then and toJSON, read by JavaScript itself, yield undefined instead of a 438-throwing
// function.
const char* kWrapSource = R"JS(
(function (bridge) {
  var quiet = { then: 1, toJSON: 1, valueOf: 1, constructor: 1, prototype: 1, length: 1, name: 1,
                caller: 1, arguments: 1, __proto__: 1 };
  return function (id, keep) {
    var kinds = Object.create(null);    // member name -> 'p', or the method's function
    var target = function () {};
    target.keep = keep;                 // an owned object lives as long as its proxy
    return new Proxy(target, {
      get: function (t, k) {
        if (typeof k !== 'string') return undefined;
        if (k === '__kvid') return id;
        if (k === 'toString') return function () { return '[object ' + bridge.className(id) + ']'; };
        var known = kinds[k];
        if (known === 'p') return bridge.get(id, k);
        if (known) return known;
        var kind = bridge.kind(id, k);
        if (kind === 'p') { kinds[k] = 'p'; return bridge.get(id, k); }
        if (kind === 'm') {
          var method = function () { return bridge.call(id, k, Array.prototype.slice.call(arguments)); };
          kinds[k] = method;
          return method;
        }
        if (quiet[k]) return undefined;
        // An unknown member fails with 438 when it is used. (Throwing from this trap
        // would turn a call into a TypeError that loses the number.)
        return function () { return bridge.missing(id, k); };
      },
      set: function (t, k, v) { bridge.put(id, String(k), v); return true; },
      has: function (t, k) { return typeof k === 'string' && bridge.kind(id, k) !== ''; },
      apply: function (t, self, args) { return bridge.call(id, '', args); }
    });
  };
})
)JS";

// Calls fn with a null this and catches any thrown value, so C++ receives a plain result object
// with the stack as a string.
const char* kGuardSource = R"JS(
(function (fn, args) {
  try { return { ok: true, v: fn.apply(null, args) }; }
  catch (e) { return { ok: false, e: e, stack: (e && e.stack) ? String(e.stack) : '' }; }
})
)JS";

}  // namespace

QObject* ScriptHost::Bridge::object(int id) {
  auto& objs = host_->d_->objects;
  if (id < 0 || static_cast<std::size_t>(id) >= objs.size() || !objs[id].object)
    raise(err::ObjectVariableNotSet, QStringLiteral("Object variable not set"));
  return objs[id].object.data();
}

void ScriptHost::Bridge::throwError(const AutomationError& e) {
  QJSValue err = host_->d_->engine->newErrorObject(QJSValue::GenericError, e.description());
  err.setProperty(QStringLiteral("number"), e.number());
  err.setProperty(QStringLiteral("description"), e.description());
  host_->d_->engine->throwError(err);
}

// After throwError the empty return value is ignored, because the engine already holds the pending
// exception; the same holds for the other bridge methods.
QString ScriptHost::Bridge::kind(int id, const QString& name) {
  try {
    switch (com::memberKind(object(id), name)) {
      case com::MemberKind::Property: return QStringLiteral("p");
      case com::MemberKind::Method: return QStringLiteral("m");
      case com::MemberKind::None: return {};
    }
  } catch (const AutomationError& e) {
    throwError(e);
  }
  return {};
}

// keepOwned is true, so an object a getter creates lives as long as its Proxy.
QJSValue ScriptHost::Bridge::get(int id, const QString& name) {
  try {
    return toJs(*host_->d_, com::getProperty(object(id), name), true);
  } catch (const AutomationError& e) {
    throwError(e);
  }
  return {};
}

// args is the JS arguments array; name is empty when the Proxy itself is called.
QJSValue ScriptHost::Bridge::call(int id, const QString& name, const QJSValue& args) {
  try {
    std::vector<Value> values;
    const int n = args.property(QStringLiteral("length")).toInt();
    for (int i = 0; i < n; ++i) values.push_back(fromJs(*host_->d_, args.property(static_cast<quint32>(i))));
    return toJs(*host_->d_, com::call(object(id), name, std::move(values)), true);
  } catch (const AutomationError& e) {
    throwError(e);
  }
  return {};
}

// Every assignment goes through the set trap, with the key converted to a string.
void ScriptHost::Bridge::put(int id, const QString& name, const QJSValue& value) {
  try {
    com::setProperty(object(id), name, fromJs(*host_->d_, value));
  } catch (const AutomationError& e) {
    throwError(e);
  }
}

QString ScriptHost::Bridge::className(int id) {
  try {
    return QString::fromLatin1(object(id)->metaObject()->className());
  } catch (const AutomationError& e) {
    throwError(e);
  }
  return {};
}

void ScriptHost::Bridge::missing(int id, const QString& name) {
  try {
    raise(err::MemberNotFound, QStringLiteral("Object doesn't support this property or method: '%1' (%2)")
                                   .arg(name, QString::fromLatin1(object(id)->metaObject()->className())));
  } catch (const AutomationError& e) {
    throwError(e);
  }
}

// ---- host ---------------------------------------------------------------------------

ScriptHost::ScriptHost(QObject* parent) : QObject(parent), d_(std::make_unique<Impl>()), error_(new ScriptError(this)) {
  // error_ is built in the initializer list, so reset can clear it.
  reset();
}

// The relays go first so no signal reaches onSignal while d_ is torn down.
ScriptHost::~ScriptHost() {
  d_->named.clear();  // stop events before the engine goes
}

// Relays stop first, and the QJSValues are released while the engine still exists. The watchdog
// goes before the engine, whose pointer its thread holds. The bridge goes after the engine that
// wraps it. The rebuild order matches: engine, watchdog on it, bridge with CppOwnership so the
// engine never deletes what the unique_ptr owns, the wrap factory bound to the bridge, then the
// guard.
void ScriptHost::reset() {
  d_->named.clear();
  d_->wrap = QJSValue();
  d_->guarded = QJSValue();
  d_->watchdog.reset();
  d_->engine.reset();
  d_->bridge.reset();
  d_->objects.clear();
  d_->ids.clear();
  d_->functions.clear();
  d_->chunks.clear();
  d_->engine = std::make_unique<QJSEngine>();
  d_->watchdog = std::make_unique<Watchdog>(d_->engine.get());
  d_->bridge = std::make_unique<Bridge>(this);
  QJSValue bridge = d_->engine->newQObject(d_->bridge.get());
  QJSEngine::setObjectOwnership(d_->bridge.get(), QJSEngine::CppOwnership);
  d_->wrap = d_->engine->evaluate(QString::fromLatin1(kWrapSource)).call({bridge});
  d_->guarded = d_->engine->evaluate(QString::fromLatin1(kGuardSource));
  error_->clear();
}

namespace {

QString lineOf(const QStringList& chunks, int chunk, int line) {
  if (chunk < 0 || chunk >= chunks.size() || line <= 0) return {};
  const QStringList lines = chunks[chunk].split(QLatin1Char('\n'));
  return line <= lines.size() ? lines[line - 1].trimmed() : QString();
}

}  // namespace

// Each call is kept as chunk n and evaluated as file script<n>, so error locations can be traced
// back to that chunk's text.
void ScriptHost::addCode(const QString& code) {
  error_->clear();
  const int chunk = static_cast<int>(d_->chunks.size());
  d_->chunks << code;
  const QString file = QStringLiteral("script%1").arg(chunk);
  QStringList trace;
  QJSValue r;
  bool timedOut = false;
  if (d_->depth == 0) d_->watchdog->arm(timeoutMs_);
  ++d_->depth;
  r = d_->engine->evaluate(code, file, 1, &trace);
  --d_->depth;
  // Only the outermost entry disarms, and it reads whether the interrupt fired.
  if (d_->depth == 0) timedOut = d_->watchdog->disarm();
  // Rebuild the procedure index: code may add handlers for objects added earlier.
  d_->functions.clear();
  QJSValueIterator it(d_->engine->globalObject());
  while (it.hasNext()) {
    it.next();
    // The key is lower-case and the value is the real spelling, so lookups ignore case but the
    // call uses the actual global name.
    if (it.value().isCallable()) d_->functions.insert(it.name().toLower(), it.name());
  }
  // The index is rebuilt before any throw, so functions declared before a failure stay callable.
  if (timedOut) {
    error_->set(kInterrupted, QStringLiteral("Script interrupted: it ran longer than %1 ms").arg(timeoutMs_));
    throw AutomationError(error_->number(), error_->description());
  }
  // A non-empty trace means an uncaught exception; it covers thrown non-Error values such as a
  // bare number.
  if (trace.isEmpty() && !r.isError()) return;
  const Where w = trace.isEmpty() ? Where{} : parseTraceEntry(trace.first());
  const bool syntax = r.isError() && r.property(QStringLiteral("name")).toString() == QLatin1String("SyntaxError");
  int number = syntax ? kSyntaxError : kRuntimeError;
  QString description = r.isError() ? r.property(QStringLiteral("message")).toString() : r.toString();
  // For a non-syntax error, a numeric number property wins, then a thrown number, then 5; the
  // column is kept only for syntax errors.
  if (!syntax && r.isObject() && r.property(QStringLiteral("number")).isNumber())
    number = r.property(QStringLiteral("number")).toInt();
  else if (!syntax && r.isNumber())
    number = r.toInt();
  error_->set(number, description, w.line, syntax ? w.column : 0, lineOf(d_->chunks, chunk, w.line),
              QStringLiteral("JavaScript"));
  throw AutomationError(error_->number(), error_->description());
}

// Passes an empty owner, so the host never keeps this object alive.
void ScriptHost::addObject(const QString& name, QObject* object) { addObject(name, std::shared_ptr<QObject>(), object); }

void ScriptHost::addObject(const QString& name, std::shared_ptr<QObject> object) {
  QObject* raw = object.get();
  addObject(name, std::move(object), raw);
}

void ScriptHost::addObject(const QString& name, std::shared_ptr<QObject> owner, QObject* object) {
  // An earlier name matched without regard to case is dropped first, which destroys its relay and
  // stops its events.
  if (name.isEmpty() || !object) raise(err::InvalidProcedureCall, QStringLiteral("AddObject needs a name and an object"));
  for (auto it = d_->named.begin(); it != d_->named.end(); ++it)
    if ((*it)->name.compare(name, Qt::CaseInsensitive) == 0) {
      d_->named.erase(it);
      break;
    }
  auto n = std::make_unique<Impl::Named>();
  n->name = name;
  n->held = Impl::Held{QPointer<QObject>(object), owner};
  const QString objectName = name;
  // Captures the name as given here, so handler names use this spelling. The relay lives in
  // d_->named, which is cleared before the host goes.
  n->relay = std::make_unique<SignalRelay>(object, [this, objectName](QObject*, const QMetaMethod& sig, void** a) {
    onSignal(objectName, sig, a);
  });
  // Passes the owner to idFor, so an object first seen weakly becomes owned. The same object under
  // two names shares one id.
  d_->engine->globalObject().setProperty(name, d_->wrap.call({QJSValue(d_->idFor(object, std::move(owner)))}));
  d_->named.push_back(std::move(n));
}

// The stored spelling is used so the global created under the original case is set to null. An
// unknown name uses the text as given and changes only an existing global. The table entry stays,
// so Proxies the script still holds keep working.
void ScriptHost::removeObject(const QString& name) {
  QString spelling = name;
  for (auto it = d_->named.begin(); it != d_->named.end(); ++it)
    if ((*it)->name.compare(name, Qt::CaseInsensitive) == 0) {
      spelling = (*it)->name;
      d_->named.erase(it);
      break;
    }
  if (!spelling.isEmpty() && d_->engine->globalObject().hasOwnProperty(spelling))
    d_->engine->globalObject().setProperty(spelling, QJSValue(QJSValue::NullValue));
}

// Arguments are converted first, while the emitter's argument pointers are still valid; a
// conversion failure is reported through eventError as "<name>_<signal>".
void ScriptHost::onSignal(const QString& objectName, const QMetaMethod& signal, void** a) {
  std::vector<Value> args;
  try {
    args = SignalRelay::arguments(signal, a);
  } catch (const AutomationError& e) {
    error_->set(e.number(), e.description());
    emit eventError(objectName + QLatin1Char('_') + QString::fromLatin1(signal.name()));
    return;
  }
  // A signal from another thread is handed to this host's thread (the engine lives
  // there); by-reference parameters then cannot be copied back.
  if (QThread::currentThread() != thread()) {
    // The queued lambda runs later on the host thread; the QPointer skips it if the host is gone,
    // and no argument is passed by reference.
    QPointer<ScriptHost> self(this);
    const QMetaMethod sig = signal;
    QMetaObject::invokeMethod(
        this,
        [self, objectName, sig, args]() mutable {
          if (!self) return;
          std::vector<bool> none(args.size(), false);
          if (sig.name() == "automationEvent" && args.size() == 2 && args[0].isString()) {
            std::vector<Value> inner = args[1].isArray() ? args[1].toArray().cells() : std::vector<Value>{};
            self->deliver(objectName + QLatin1Char('_') + args[0].toString(), inner, std::vector<bool>(inner.size(), false));
          } else {
            self->deliver(objectName + QLatin1Char('_') + QString::fromLatin1(sig.name()), args, none);
          }
        },
        Qt::QueuedConnection);
    return;
  }
  // Remote objects deliver their events through one signal naming the event.
  if (signal.name() == "automationEvent" && args.size() == 2 && args[0].isString()) {
    const QString event = args[0].toString();
    std::vector<Value> inner = args[1].isArray() ? args[1].toArray().cells() : std::vector<Value>{};
    std::vector<bool> byRef(inner.size(), false);
    deliver(objectName + QLatin1Char('_') + event, inner, byRef);
    return;
  }
  std::vector<bool> byRef;
  for (int i = 0; i < signal.parameterCount(); ++i) byRef.push_back(SignalRelay::isByRef(signal, i));
  // deliver returns false when there is no handler or the handler failed, so the emitter's values
  // are left unchanged.
  if (!deliver(objectName + QLatin1Char('_') + QString::fromLatin1(signal.name()), args, byRef)) return;
  try {
    SignalRelay::writeBack(signal, a, args);
  } catch (const AutomationError& e) {
    error_->set(e.number(), e.description());
    emit eventError(objectName + QLatin1Char('_') + QString::fromLatin1(signal.name()));
  }
}

// Uses the index from the last addCode. By-reference arguments are wrapped as {value: v} and read
// back after success; for the others refs stays undefined and is skipped. A failure emits
// eventError and returns false, and never throws to the emitter.
bool ScriptHost::deliver(const QString& procedure, std::vector<Value>& args, const std::vector<bool>& byRef) {
  const QString spelling = d_->functions.value(procedure.toLower());
  if (spelling.isEmpty()) return false;  // no handler: the event goes on unchanged
  QJSValue fn = d_->engine->globalObject().property(spelling);
  if (!fn.isCallable()) return false;
  QJSValue jsArgs = d_->engine->newArray(static_cast<uint>(args.size()));
  std::vector<QJSValue> refs(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    QJSValue v = toJs(*d_, args[i]);
    if (i < byRef.size() && byRef[i]) {
      refs[i] = d_->engine->newObject();
      refs[i].setProperty(QStringLiteral("value"), v);
      v = refs[i];
    }
    jsArgs.setProperty(static_cast<quint32>(i), v);
  }
  try {
    invokeGuarded(fn, jsArgs, spelling);
  } catch (const AutomationError&) {
    emit eventError(spelling);
    return false;
  }
  for (std::size_t i = 0; i < refs.size(); ++i)
    if (!refs[i].isUndefined()) args[i] = fromJs(*d_, refs[i].property(QStringLiteral("value")));
  return true;
}

// Returns the function's result or throws AutomationError after filling error_. A time-out takes
// precedence; an Error result that the guard did not catch is reported as 5 with its text.
QJSValue ScriptHost::invokeGuarded(const QJSValue& fn, const QJSValue& args, const QString& procedure) {
  error_->clear();
  QJSValue r;
  bool timedOut = false;
  if (d_->depth == 0) d_->watchdog->arm(timeoutMs_);
  ++d_->depth;
  r = d_->guarded.call({fn, args});
  --d_->depth;
  if (d_->depth == 0) timedOut = d_->watchdog->disarm();
  if (timedOut || r.isError()) {
    if (timedOut) error_->set(kInterrupted, QStringLiteral("Script interrupted: '%1' ran longer than %2 ms").arg(procedure).arg(timeoutMs_));
    else error_->set(kRuntimeError, r.toString());
    throw AutomationError(error_->number(), error_->description());
  }
  if (r.property(QStringLiteral("ok")).toBool()) return r.property(QStringLiteral("v"));
  const QJSValue e = r.property(QStringLiteral("e"));
  int number = kRuntimeError;
  QString description;
  // throw 42 gives number 42 and "Exception thrown: 42". An Error uses its number property if any,
  // plus its message. A plain object prefers description over message, and any other value uses
  // its string form.
  if (e.isNumber()) {
    number = e.toInt();
    description = QStringLiteral("Exception thrown: %1").arg(e.toString());
  } else if (e.isError()) {
    if (e.property(QStringLiteral("number")).isNumber()) number = e.property(QStringLiteral("number")).toInt();
    description = e.property(QStringLiteral("message")).toString();
  } else if (e.isObject()) {
    if (e.property(QStringLiteral("number")).isNumber()) number = e.property(QStringLiteral("number")).toInt();
    description = e.property(QStringLiteral("description")).isString() ? e.property(QStringLiteral("description")).toString()
                                                                         : e.property(QStringLiteral("message")).toString();
  } else {
    description = e.toString();
  }
  // throw 0 or {number: 0} is reported as 5.
  if (number == 0) number = kRuntimeError;
  Where w = parseStack(r.property(QStringLiteral("stack")).toString());
  // Without a stack position, an Error's lineNumber is used; with no chunk the Text stays empty.
  if (w.line == 0 && e.isError()) w.line = e.property(QStringLiteral("lineNumber")).toInt();
  error_->set(number, description, w.line, 0, lineOf(d_->chunks, w.chunk, w.line), QStringLiteral("JavaScript"));
  // The thrown description names the procedure, while error_ keeps the bare description.
  throw AutomationError(error_->number(), QStringLiteral("%1 (in '%2')").arg(description, procedure));
}

bool ScriptHost::hasProcedure(const QString& procedure) {
  // Trimmed and case-insensitive, and based on the functions present at the last addCode.
  return d_->functions.contains(procedure.trimmed().toLower());
}

Value ScriptHost::run(const QString& procedure, const std::vector<Value>& args) {
  const QString name = procedure.trimmed();
  // The count is checked before the lookup, so six arguments give 450 even for an unknown name.
  if (static_cast<int>(args.size()) > kMaxRunArguments) {
    error_->set(kTooManyArguments, QStringLiteral("To Many Procedures Parameters. Expected 5. Procedure Name [%1].\r\nStatement Ignored.")
                                       .arg(procedure));
    throw AutomationError(error_->number(), error_->description());
  }
  const QString spelling = d_->functions.value(name.toLower());
  QJSValue fn = spelling.isEmpty() ? QJSValue() : d_->engine->globalObject().property(spelling);
  if (!fn.isCallable()) {
    error_->set(kProcedureNotFound, QStringLiteral("Procedure not found: '%1'").arg(name));
    throw AutomationError(error_->number(), error_->description());
  }
  QJSValue jsArgs = d_->engine->newArray(static_cast<uint>(args.size()));
  for (std::size_t i = 0; i < args.size(); ++i) jsArgs.setProperty(static_cast<quint32>(i), toJs(*d_, args[i]));
  // Arguments are passed without keepOwned; a returned Proxy of an owned entry comes back as a
  // shared ObjectRef.
  return fromJs(*d_, invokeGuarded(fn, jsArgs, spelling));
}

Value ScriptHost::eval(const QString& expression) {
  // Wrapping in a function that returns (expression) accepts only one expression, and only calling
  // it runs the expression under the time limit.
  QJSValue fn = d_->engine->evaluate(QStringLiteral("(function () { return (%1); })").arg(expression));
  if (fn.isError() || !fn.isCallable()) {
    error_->set(kSyntaxError, fn.property(QStringLiteral("message")).toString(), 1, 0, expression, QStringLiteral("JavaScript"));
    throw AutomationError(error_->number(), error_->description());
  }
  return fromJs(*d_, invokeGuarded(fn, d_->engine->newArray(0), QStringLiteral("(expression)")));
}

}  // namespace kv::script

#include "scripthost.moc"
