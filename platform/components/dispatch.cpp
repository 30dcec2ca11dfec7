/*
 * Bridges late-bound automation calls to QObject meta-data. A member name with positional and
 * named arguments is matched against a class's declared properties, dynamic properties and
 * invokable methods. The arguments are converted into native buffers, the member is invoked
 * through QMetaObject::metacall, and results and reference arguments are converted back into
 * kv::Value. invoke sends objects that implement Dispatch to their own handling and all others to
 * invokeDeclared, which tries properties, then methods, then get/set/put/let-prefixed methods.
 * Reach rules limit what is visible, and lookups are cached per thread. SignalRelay forwards a
 * source's signals to a handler and can write reference arguments back.
 */
#include "components/dispatch.h"

#include <QDate>
#include <QDateTime>
#include <QMetaClassInfo>
#include <QSet>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <optional>

#include "automation/text.h"

namespace kv::com {

namespace {

// Registers kv::Value and its vector under these names during static initialisation, so
// QMetaType::fromName in parameterType can resolve parameters whose meta type is only known by
// name.
const bool registered = [] {
  qRegisterMetaType<kv::Value>("kv::Value");
  qRegisterMetaType<std::vector<kv::Value>>("std::vector<kv::Value>");
  return true;
}();


// Guards every public entry point: a null object raises ObjectVariableNotSet instead of being
// dereferenced.
QObject* checked(QObject* object) {
  if (!object) raise(err::ObjectVariableNotSet, QStringLiteral("Object variable not set"));
  return object;
}

// Meta-object names are Latin-1 byte arrays; they are compared with script names without regard to
// case, so "count", "Count" and "COUNT" all match.
bool sameName(const QByteArray& a, const QString& b) { return QString::fromLatin1(a).compare(b, Qt::CaseInsensitive) == 0; }

// Whether a meta-object belongs to the toolkit (it lives in one of Qt's libraries).
bool isToolkitClass(const QMetaObject* mo) {
  // dladdr reports which loaded file holds the meta-object; the test is whether that file's base
  // name begins with "libQt".
  Dl_info info{};
  if (!dladdr(static_cast<const void*>(mo), &info) || !info.dli_fname) return false;
  const char* base = std::strrchr(info.dli_fname, '/');
  return std::strncmp(base ? base + 1 : info.dli_fname, "libQt", 5) == 0;
}

// What late binding may reach of a class: the methods and properties its own classes
// declare (indexes past those of its nearest toolkit base class) and the inherited
// members named in its opt-in list.
struct Reach {
  // Lowest reachable method index; it stays 0 when no toolkit base is found, which makes every
  // method reachable.
  int firstMethod = 0;
  int firstProperty = 0;
  QSet<QString> optIn;  // lower-cased names
};

// Walks up from the class itself, so the first toolkit class met is the nearest one. For a class
// derived from QWidget, firstMethod becomes QWidget's methodCount, and only indexes at or above
// it, which are declared by the derived classes, pass the index test. The cache is thread_local,
// so no locking is needed, and each thread builds its own entries.
const Reach& reachOf(const QMetaObject* mo) {
  thread_local QHash<const QMetaObject*, Reach> cache;
  auto it = cache.find(mo);
  if (it != cache.end()) return *it;
  Reach r;
  for (const QMetaObject* m = mo; m; m = m->superClass()) {
    if (isToolkitClass(m)) {
      r.firstMethod = m->methodCount();
      r.firstProperty = m->propertyCount();
      break;
    }
  }
  // The opt-in list is a comma-separated class-info value, for example "show, hide". Empty entries
  // are skipped, and names are trimmed and lower-cased to match the case-insensitive lookups in
  // reachable.
  for (int i = 0; i < mo->classInfoCount(); ++i) {
    const QMetaClassInfo ci = mo->classInfo(i);
    if (std::strcmp(ci.name(), kInheritedMembersInfo) != 0) continue;
    for (const QString& n : QString::fromLatin1(ci.value()).split(QLatin1Char(','), Qt::SkipEmptyParts))
      r.optIn.insert(n.trimmed().toLower());
  }
  return *cache.insert(mo, std::move(r));
}

bool reachable(const QMetaObject* mo, const QMetaMethod& m) {
  const Reach& r = reachOf(mo);
  // A method is reachable either by position (declared below the toolkit base) or by name (opted
  // in), whichever holds first.
  return m.methodIndex() >= r.firstMethod || r.optIn.contains(QString::fromLatin1(m.name()).toLower());
}

bool reachable(const QMetaObject* mo, const QMetaProperty& p) {
  const Reach& r = reachOf(mo);
  return p.propertyIndex() >= r.firstProperty || r.optIn.contains(QString::fromLatin1(p.name()).toLower());
}

// Collects public and protected invokable methods and slots; signals and constructors are
// excluded. The stable sort by parameter count orders overloads from fewest to most parameters
// while keeping declaration order among equal counts, which sets the order in which callMethod
// tries them.
std::vector<QMetaMethod> scanMethods(const QMetaObject* mo, const QString& name) {
  std::vector<QMetaMethod> out;
  for (int i = 0; i < mo->methodCount(); ++i) {
    const QMetaMethod m = mo->method(i);
    if (m.methodType() != QMetaMethod::Method && m.methodType() != QMetaMethod::Slot) continue;
    if (m.access() == QMetaMethod::Private) continue;
    if (!reachable(mo, m)) continue;
    if (sameName(m.name(), name)) out.push_back(m);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const QMetaMethod& a, const QMetaMethod& b) { return a.parameterCount() < b.parameterCount(); });
  return out;
}

// Methods by name, cached per class and thread (meta-objects of compiled classes do not
// change while the program runs). Only names that exist are kept, so the cache never
// holds more than the class's own methods, whatever names callers try.
std::vector<QMetaMethod> methodsNamed(const QMetaObject* mo, const QString& name) {
  // Keys are lower-cased so that any spelling of a name shares one entry; misses are not stored.
  thread_local QHash<const QMetaObject*, QHash<QString, std::vector<QMetaMethod>>> cache;
  auto& perClass = cache[mo];
  const QString key = name.toLower();
  if (auto it = perClass.constFind(key); it != perClass.cend()) return it.value();
  std::vector<QMetaMethod> found = scanMethods(mo, name);
  if (!found.empty()) perClass.insert(key, found);
  return found;
}

// The exact-case lookup is a fast path. When it fails, or finds an unreachable property, a
// case-insensitive scan over all properties follows.
std::optional<QMetaProperty> propertyNamed(const QMetaObject* mo, const QString& name) {
  int idx = mo->indexOfProperty(name.toLatin1().constData());
  if (idx >= 0 && reachable(mo, mo->property(idx))) return mo->property(idx);
  for (int i = 0; i < mo->propertyCount(); ++i)
    if (sameName(mo->property(i).name(), name) && reachable(mo, mo->property(i))) return mo->property(i);
  return std::nullopt;
}

// Dynamic properties set by our code; the toolkit's own ("_q_...") stay out of reach.
std::optional<QByteArray> dynamicPropertyNamed(QObject* o, const QString& name) {
  // Dynamic property names are matched without regard to case, and the stored spelling is returned
  // so later reads and writes use the exact key.
  for (const QByteArray& n : o->dynamicPropertyNames())
    if (!n.startsWith("_q_") && sameName(n, name)) return n;
  return std::nullopt;
}

// Falls back to the declared type name when no meta type is recorded, stripping a trailing '&' so
// that "kv::Value&" resolves like "kv::Value".
QMetaType parameterType(const QMetaMethod& m, int i) {
  QMetaType t = m.parameterMetaType(i);
  if (!t.isValid()) {
    QByteArray name = m.parameterTypeName(i);
    if (name.endsWith('&')) name.chop(1);
    t = QMetaType::fromName(name);
  }
  return t;
}

// Parameters of type kv::Value are the only ones bind lets a caller leave out; they then receive
// an empty Value.
bool isValueType(QMetaType t) { return t == QMetaType::fromType<Value>(); }

// Storage for one argument of a meta call.
struct Slot {
  // Owns one heap instance of the type, created with its default value; void or invalid types get
  // no storage, so data stays null.
  QMetaType type;
  void* data = nullptr;
  Slot() = default;
  explicit Slot(QMetaType t) : type(t), data(t.isValid() && t.id() != QMetaType::Void ? t.create() : nullptr) {}
  Slot(const Slot&) = delete;
  // Move-only: ownership of the buffer passes to the new Slot, so the instance is destroyed
  // exactly once.
  Slot(Slot&& o) noexcept : type(o.type), data(o.data) { o.data = nullptr; }
  ~Slot() {
    if (data) type.destroy(data);
  }
};

// Produces a zero-based one-dimensional array; for example, a list of 3 items becomes bounds 0 to
// 2. An empty list gives an empty Array.
Array arrayFromList(const QVariantList& list) {
  if (list.isEmpty()) return Array();
  Array a(0, static_cast<std::int32_t>(list.size()) - 1);
  for (int i = 0; i < list.size(); ++i) a.at(i) = fromVariant(list[i]);
  return a;
}

// A two-dimensional array becomes a list of row lists (a 2×3 array gives 2 lists of 3 values).
// Every other shape is flattened in the order of cells().
QVariantList listFromArray(const Array& a) {
  QVariantList out;
  if (a.dims() == 2) {
    for (std::int32_t i = a.lbound(1); i <= a.ubound(1); ++i) {
      QVariantList row;
      for (std::int32_t j = a.lbound(2); j <= a.ubound(2); ++j) row << toVariant(a.at(i, j));
      out << QVariant(row);
    }
    return out;
  }
  for (const Value& v : a.cells()) out << toVariant(v);
  return out;
}

// Empty and Null values both map to a null object pointer, which toMeta then passes as nullptr.
QObject* objectOf(const Value& v) {
  if (v.isEmpty() || v.isNull()) return nullptr;
  return v.toObject();
}

}  // namespace

// ---- conversions -------------------------------------------------------------------

Value fromMeta(QMetaType t, const void* p) {
  // Invalid, void or null sources read as an empty Value, not as an error.
  if (!t.isValid() || t.id() == QMetaType::Void || !p) return Value();
  if (isValueType(t)) return *static_cast<const Value*>(p);
  switch (t.id()) {
    case QMetaType::Bool: return Value(*static_cast<const bool*>(p));
    case QMetaType::Int: return Value(static_cast<std::int32_t>(*static_cast<const int*>(p)));
    // Unsigned types are widened so no value goes negative: uint goes to int64, while ulong and
    // qulonglong go to double because they can exceed the int64 range.
    case QMetaType::UInt: return Value(static_cast<std::int64_t>(*static_cast<const uint*>(p)));
    case QMetaType::Short: return Value(static_cast<std::int16_t>(*static_cast<const short*>(p)));
    case QMetaType::UShort: return Value(static_cast<std::int32_t>(*static_cast<const ushort*>(p)));
    case QMetaType::UChar: return Value(static_cast<std::uint8_t>(*static_cast<const uchar*>(p)));
    case QMetaType::SChar: return Value(static_cast<std::int16_t>(*static_cast<const signed char*>(p)));
    case QMetaType::Char: return Value(static_cast<std::int16_t>(*static_cast<const char*>(p)));
    case QMetaType::Long: return Value(static_cast<std::int64_t>(*static_cast<const long*>(p)));
    case QMetaType::LongLong: return Value(static_cast<std::int64_t>(*static_cast<const qlonglong*>(p)));
    case QMetaType::ULong: return Value(static_cast<double>(*static_cast<const ulong*>(p)));
    case QMetaType::ULongLong: return Value(static_cast<double>(*static_cast<const qulonglong*>(p)));
    case QMetaType::Double: return Value(*static_cast<const double*>(p));
    case QMetaType::Float: return Value(*static_cast<const float*>(p));
    case QMetaType::QString: return Value(*static_cast<const QString*>(p));
    case QMetaType::QByteArray: return Value(QString::fromUtf8(*static_cast<const QByteArray*>(p)));
    case QMetaType::QChar: return Value(QString(*static_cast<const QChar*>(p)));
    case QMetaType::QDate: {
      const QDate& d = *static_cast<const QDate*>(p);
      // An invalid date reads as Null, not as a date value.
      return d.isValid() ? Value(Date::fromQDate(d)) : Value::null();
    }
    case QMetaType::QDateTime: {
      const QDateTime& d = *static_cast<const QDateTime*>(p);
      return d.isValid() ? Value(Date::fromQDateTime(d)) : Value::null();
    }
    case QMetaType::QVariant: return fromVariant(*static_cast<const QVariant*>(p));
    case QMetaType::QVariantList: return Value(arrayFromList(*static_cast<const QVariantList*>(p)));
    case QMetaType::QStringList: {
      const QStringList& l = *static_cast<const QStringList*>(p);
      QVariantList vl;
      for (const QString& s : l) vl << s;
      return Value(arrayFromList(vl));
    }
    case QMetaType::Nullptr: return Value::null();
    case QMetaType::QObjectStar: return Value::object(*static_cast<QObject* const*>(p));
    default: break;
  }
  // After the fixed ids, any pointer to a QObject subclass and the kv types registered with Qt are
  // recognised by comparing meta types.
  if (t.flags() & QMetaType::PointerToQObject) return Value::object(*static_cast<QObject* const*>(p));
  if (t == QMetaType::fromType<Currency>()) return Value(*static_cast<const Currency*>(p));
  if (t == QMetaType::fromType<Date>()) return Value(*static_cast<const Date*>(p));
  if (t == QMetaType::fromType<Array>()) return Value(*static_cast<const Array*>(p));
  if (t == QMetaType::fromType<std::vector<Value>>()) {
    const auto& v = *static_cast<const std::vector<Value>*>(p);
    if (v.empty()) return Value(Array());
    Array a(0, static_cast<std::int32_t>(v.size()) - 1);
    for (std::size_t i = 0; i < v.size(); ++i) a.at(static_cast<std::int32_t>(i)) = v[i];
    return Value(a);
  }
  // As a last resort, any type Qt can convert to a string is read as text; the rest raise a type
  // mismatch naming the type.
  QVariant qv(t, p);
  if (qv.canConvert<QString>()) return Value(qv.toString());
  raise(err::TypeMismatch, QStringLiteral("Type mismatch: cannot read a value of type %1").arg(QString::fromLatin1(t.name())));
}

// p must already hold a constructed instance of t, as Slot provides, because every branch assigns
// over it rather than constructing.
void toMeta(const Value& v, QMetaType t, void* p) {
  if (isValueType(t)) {
    *static_cast<Value*>(p) = v;
    return;
  }
  switch (t.id()) {
    case QMetaType::Bool: *static_cast<bool*>(p) = v.toBool(); return;
    case QMetaType::Int: *static_cast<int*>(p) = v.toInt32(); return;
    case QMetaType::UInt: {
      const std::int64_t x = v.toInt64();
      // Range checks raise Overflow instead of letting the value wrap; for example, -1 into uint
      // or 70000 into ushort is rejected.
      if (x < 0 || x > 0xffffffffLL) raise(err::Overflow);
      *static_cast<uint*>(p) = static_cast<uint>(x);
      return;
    }
    case QMetaType::Short: *static_cast<short*>(p) = v.toInt16(); return;
    case QMetaType::UShort: {
      const std::int32_t x = v.toInt32();
      if (x < 0 || x > 0xffff) raise(err::Overflow);
      *static_cast<ushort*>(p) = static_cast<ushort>(x);
      return;
    }
    case QMetaType::UChar: *static_cast<uchar*>(p) = v.toByte(); return;
    case QMetaType::SChar:
    case QMetaType::Char: {
      const std::int16_t x = v.toInt16();
      if (x < -128 || x > 127) raise(err::Overflow);
      *static_cast<char*>(p) = static_cast<char>(x);
      return;
    }
    case QMetaType::Long: *static_cast<long*>(p) = static_cast<long>(v.toInt64()); return;
    case QMetaType::LongLong: *static_cast<qlonglong*>(p) = v.toInt64(); return;
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
      const std::int64_t x = v.toInt64();
      if (x < 0) raise(err::Overflow);
      if (t.id() == QMetaType::ULong) *static_cast<ulong*>(p) = static_cast<ulong>(x);
      else *static_cast<qulonglong*>(p) = static_cast<qulonglong>(x);
      return;
    }
    case QMetaType::Double: *static_cast<double*>(p) = v.toDouble(); return;
    case QMetaType::Float: *static_cast<float*>(p) = v.toSingle(); return;
    case QMetaType::QString: *static_cast<QString*>(p) = v.toString(); return;
    case QMetaType::QByteArray: *static_cast<QByteArray*>(p) = v.toString().toUtf8(); return;
    // Null clears the date, and every other value goes through the Value's date conversion.
    case QMetaType::QDate: *static_cast<QDate*>(p) = v.isNull() ? QDate() : v.toDate().toQDate(); return;
    case QMetaType::QDateTime: *static_cast<QDateTime*>(p) = v.isNull() ? QDateTime() : v.toDate().toQDateTime(); return;
    case QMetaType::QVariant: *static_cast<QVariant*>(p) = toVariant(v); return;
    case QMetaType::QVariantList:
      *static_cast<QVariantList*>(p) = v.isArray() ? listFromArray(v.toArray()) : QVariantList{toVariant(v)};
      return;
    case QMetaType::QStringList: {
      QStringList out;
      if (v.isArray()) {
        for (const Value& c : v.toArray().cells()) out << c.toString();
      } else {
        out << v.toString();
      }
      *static_cast<QStringList*>(p) = out;
      return;
    }
    default: break;
  }
  // Object arguments must inherit the parameter's class; null passes through unchecked.
  if (t.id() == QMetaType::QObjectStar || (t.flags() & QMetaType::PointerToQObject)) {
    QObject* o = objectOf(v);
    if (o && t.metaObject() && !o->metaObject()->inherits(t.metaObject()))
      raise(err::TypeMismatch, QStringLiteral("Type mismatch: %1 is not a %2")
                                   .arg(QString::fromLatin1(o->metaObject()->className()),
                                        QString::fromLatin1(t.metaObject()->className())));
    *static_cast<QObject**>(p) = o;
    return;
  }
  if (t == QMetaType::fromType<Currency>()) {
    *static_cast<Currency*>(p) = v.toCurrency();
    return;
  }
  if (t == QMetaType::fromType<Date>()) {
    *static_cast<Date*>(p) = v.toDate();
    return;
  }
  if (t == QMetaType::fromType<Array>()) {
    *static_cast<Array*>(p) = v.toArray();
    return;
  }
  if (t == QMetaType::fromType<std::vector<Value>>()) {
    auto& out = *static_cast<std::vector<Value>*>(p);
    out.clear();
    if (v.isArray()) out = v.toArray().cells();
    else out.push_back(v);
    return;
  }
  // Any remaining type is reached through QVariant conversion. The old value is destroyed and the
  // converted one copy-constructed in place, so p keeps a valid object of type t.
  QVariant qv = toVariant(v);
  if (!qv.convert(t))
    raise(err::TypeMismatch, QStringLiteral("Type mismatch: cannot convert %1 to %2").arg(v.typeName(), QString::fromLatin1(t.name())));
  t.destruct(p);
  t.construct(p, qv.constData());
}

Value fromVariant(const QVariant& v) {
  if (!v.isValid()) return Value();
  // Only a variant holding nullptr maps to Null; other null variants, such as a null QString, go
  // through fromMeta and keep their type.
  if (v.isNull() && v.metaType().id() == QMetaType::Nullptr) return Value::null();
  return fromMeta(v.metaType(), v.constData());
}

QVariant toVariant(const Value& v) {
  const auto& raw = v.raw();
  return std::visit(
      [&](const auto& x) -> QVariant {
        using T = std::decay_t<decltype(x)>;
        // Each alternative of the Value variant maps to one QVariant type. Currency leaves as a
        // plain double and Date as a QDateTime, so reading them back does not restore the Currency
        // or Date kind.
        if constexpr (std::is_same_v<T, std::monostate>) return QVariant();
        else if constexpr (std::is_same_v<T, NullTag>) return QVariant::fromValue(nullptr);
        else if constexpr (std::is_same_v<T, bool>) return QVariant(x);
        else if constexpr (std::is_same_v<T, std::uint8_t>) return QVariant::fromValue(static_cast<uchar>(x));
        else if constexpr (std::is_same_v<T, std::int16_t>) return QVariant::fromValue(static_cast<short>(x));
        else if constexpr (std::is_same_v<T, std::int32_t>) return QVariant(static_cast<int>(x));
        else if constexpr (std::is_same_v<T, std::int64_t>) return QVariant(static_cast<qlonglong>(x));
        else if constexpr (std::is_same_v<T, float>) return QVariant(x);
        else if constexpr (std::is_same_v<T, double>) return QVariant(x);
        else if constexpr (std::is_same_v<T, Currency>) return QVariant(x.toDouble());
        else if constexpr (std::is_same_v<T, Date>) return QVariant(x.toQDateTime());
        else if constexpr (std::is_same_v<T, QString>) return QVariant(x);
        else if constexpr (std::is_same_v<T, ObjectRef>) return QVariant::fromValue(x.get());
        else return QVariant(listFromArray(*x));
      },
      raw);
}

// ---- meta calls ----------------------------------------------------------------------

namespace {

struct Binding {
  QMetaMethod method;
  // The pointers refer into the caller's argument and named-argument vectors, which must stay
  // alive and unresized while the binding is used. metaCall also writes reference results back
  // through them.
  std::vector<Value*> sources;  // per parameter; nullptr = left out
};

// Matches positional and named arguments against one method; nullopt when they don't fit.
std::optional<Binding> bind(const QMetaMethod& m, std::vector<Value>& args, std::vector<NamedArg>& named,
                            QString* why) {
  // More positional arguments than parameters can never fit; fewer are allowed, because named
  // arguments or left-out Value parameters may fill the rest.
  const int n = m.parameterCount();
  if (static_cast<int>(args.size()) > n) {
    *why = QStringLiteral("Wrong number of arguments or invalid property assignment");
    return std::nullopt;
  }
  Binding b{m, std::vector<Value*>(n, nullptr)};
  // Positional arguments fill parameters from the first one, in order.
  for (std::size_t i = 0; i < args.size(); ++i) b.sources[i] = &args[i];
  const QList<QByteArray> names = m.parameterNames();
  for (NamedArg& na : named) {
    int idx = -1;
    for (int i = 0; i < names.size(); ++i)
      if (sameName(names[i], na.name)) idx = i;
    if (idx < 0) {
      *why = QStringLiteral("Named argument not found: '%1'").arg(na.name);
      return std::nullopt;
    }
    // A named argument that targets a position already filled, either positionally or by an
    // earlier name, is rejected.
    if (b.sources[idx]) {
      *why = QStringLiteral("Argument '%1' given twice").arg(na.name);
      return std::nullopt;
    }
    b.sources[idx] = &na.value;
  }
  // Gaps are tolerated only for kv::Value parameters. For example, f(int a, kv::Value b) called
  // with one argument binds, while f(int a, int b) does not.
  for (int i = 0; i < n; ++i) {
    if (!b.sources[i] && !isValueType(parameterType(m, i))) {
      *why = QStringLiteral("Argument not optional");
      return std::nullopt;
    }
  }
  return b;
}

Value metaCall(QObject* object, const Binding& b) {
  const QMetaMethod& m = b.method;
  const int n = m.parameterCount();
  // Slot 0 is the return value and slot i+1 is parameter i, matching the argv layout metacall
  // expects. argv stores the buffers' heap addresses, which stay the same when Slots move inside
  // the vector.
  std::vector<Slot> storage;
  storage.reserve(n + 1);
  storage.emplace_back(m.returnMetaType());
  std::vector<void*> argv(n + 1, nullptr);
  argv[0] = storage[0].data;
  // Shared empty Value passed for every left-out parameter.
  const Value missing;
  for (int i = 0; i < n; ++i) {
    QMetaType t = parameterType(m, i);
    if (!t.isValid())
      raise(err::TypeMismatch, QStringLiteral("Type mismatch: parameter %1 of %2 has an unknown type")
                                   .arg(i + 1).arg(QString::fromLatin1(m.name())));
    storage.emplace_back(t);
    if (!storage.back().data)
      raise(err::TypeMismatch, QStringLiteral("Type mismatch: parameter %1 of %2 cannot be passed by name")
                                   .arg(i + 1).arg(QString::fromLatin1(m.name())));
    try {
      // A conversion failure is re-raised with the same error number and a description extended
      // with the argument position and the method name.
      toMeta(b.sources[i] ? *b.sources[i] : missing, t, storage.back().data);
    } catch (const AutomationError& e) {
      raise(e.number(), fillIn(QStringLiteral("%1 (argument %2 of %3)"), e.description(), i + 1, QString::fromLatin1(m.name())));
    }
    argv[i + 1] = storage.back().data;
  }
  // metacall returns a negative id once the object has handled the call.
  if (QMetaObject::metacall(object, QMetaObject::InvokeMetaMethod, m.methodIndex(), argv.data()) >= 0) {
    // The object did not handle the call (a dynamic meta-object that declined it).
    memberNotFound(object, QString::fromLatin1(m.name()));
  }
  // Only non-const reference parameters that received a source are copied back, so positional and
  // named variables both see the callee's changes.
  for (int i = 0; i < n; ++i)
    if (b.sources[i] && SignalRelay::isByRef(m, i)) *b.sources[i] = fromMeta(storage[i + 1].type, storage[i + 1].data);
  return fromMeta(storage[0].type, storage[0].data);
}

// Calls the best-fitting overload named `name`; nullopt when no method has that name.
std::optional<Value> callMethod(QObject* object, const QString& name, std::vector<Value>& args,
                                std::vector<NamedArg>& named) {
  // Overloads arrive sorted from fewest to most parameters, so the shortest one that binds is
  // tried first.
  const auto methods = methodsNamed(object->metaObject(), name);
  if (methods.empty()) return std::nullopt;
  QString why;
  std::optional<AutomationError> conversion;
  for (const QMetaMethod& m : methods) {
    auto b = bind(m, args, named, &why);
    if (!b) continue;
    // With arguments left out in the middle, prefer a longer overload only when needed.
    try {
      return metaCall(object, *b);
    } catch (const AutomationError& e) {
      // A type mismatch on any overload but the last is remembered, and the next overload is
      // tried. Other errors, and a mismatch on the last overload, propagate at once.
      if (e.number() != err::TypeMismatch || &m == &methods.back()) throw;
      conversion = e;  // another overload may take these types
    }
  }
  // A remembered conversion error takes precedence over binding errors. Otherwise the reason from
  // the last overload that failed to bind decides the error: a missing named argument raises a
  // different number from other binding failures.
  if (conversion) throw *conversion;
  raise(why.startsWith(QLatin1String("Named argument not found")) ? 448 : err::WrongArgumentCount,
        QStringLiteral("%1: '%2'").arg(why, name));
}

// Applies trailing subscripts to a property value. Arrays take one or two indexes, more than two
// raise SubscriptOutOfRange, and objects are indexed through their Item property.
Value indexInto(const Value& v, std::vector<Value>& index) {
  if (index.empty()) return v;
  if (v.isArray()) {
    const Array& a = v.toArray();
    if (index.size() == 1) return a.at(index[0].toInt32());
    if (index.size() == 2) return a.at(index[0].toInt32(), index[1].toInt32());
    raise(err::SubscriptOutOfRange);
  }
  if (v.isObject()) return com::getProperty(v.toObject(), QStringLiteral("Item"), index);
  raise(err::TypeMismatch, QStringLiteral("Type mismatch: the value cannot be indexed"));
}

}  // namespace

// Always raises MemberNotFound, appending the class name when there is an object.
void memberNotFound(QObject* object, const QString& name) {
  const QString cls = object ? QString::fromLatin1(object->metaObject()->className()) : QString();
  // An over-long name is not echoed whole.
  const QString shown = name.size() > 80 ? name.left(80) + QStringLiteral("...") : name;
  raise(err::MemberNotFound, QStringLiteral("Object doesn't support this property or method: '%1'%2")
                                 .arg(shown, cls.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(cls)));
}

// Names longer than kMaxMemberNameLength are reported as absent without being looked up.
MemberKind memberKind(QObject* object, const QString& name) {
  checked(object);
  if (name.size() > kMaxMemberNameLength) return MemberKind::None;
  // Objects that implement Dispatch decide for themselves; all others are answered from their
  // meta-data.
  if (auto* d = dynamic_cast<Dispatch*>(object)) return d->memberKind(name);
  return declaredMemberKind(object, name);
}

Value invoke(QObject* object, Invocation& c) {
  checked(object);
  if (c.name.size() > kMaxMemberNameLength) memberNotFound(object, c.name);
  if (auto* d = dynamic_cast<Dispatch*>(object)) return d->invoke(c);
  return invokeDeclared(object, c);
}

// Properties win over methods of the same name. A method "get" plus the name also counts as a
// property; for example, "Count" with only getCount reports Property.
MemberKind declaredMemberKind(QObject* object, const QString& name) {
  checked(object);
  const QMetaObject* mo = object->metaObject();
  if (propertyNamed(mo, name) || dynamicPropertyNamed(object, name)) return MemberKind::Property;
  if (!methodsNamed(mo, name).empty()) return MemberKind::Method;
  if (!methodsNamed(mo, QStringLiteral("get") + name).empty()) return MemberKind::Property;
  return MemberKind::None;
}

// Gives the arguments as they would be passed positionally, without invoking. It returns nullopt
// for assignments, empty names, plain property reads, or when no overload binds, and returns args
// unchanged when there are no named arguments.
std::optional<std::vector<Value>> positionalArguments(QObject* object, const Invocation& c,
                                                      std::vector<std::size_t>* namedAt) {
  checked(object);
  if (c.kind == InvokeKind::Put || c.name.isEmpty() || c.name.size() > kMaxMemberNameLength) return std::nullopt;
  const QMetaObject* mo = object->metaObject();
  if (c.kind == InvokeKind::Get && c.named.empty() && (propertyNamed(mo, c.name) || dynamicPropertyNamed(object, c.name)))
    return std::nullopt;
  if (c.named.empty()) return c.args;
  // The first overload the arguments fit, as callMethod takes it.
  for (const QMetaMethod& m : methodsNamed(mo, c.name)) {
    // Copies are bound so the invocation itself is left untouched; namedAt is found by matching
    // source addresses against these copies.
    std::vector<Value> args = c.args;
    std::vector<NamedArg> named = c.named;
    QString why;
    auto b = bind(m, args, named, &why);
    if (!b) continue;
    std::vector<Value> out;
    for (Value* source : b->sources) out.push_back(source ? *source : Value());
    while (out.size() > c.args.size() && !b->sources[out.size() - 1]) out.pop_back();
    if (namedAt) {
      namedAt->clear();
      for (const NamedArg& na : named)
        for (std::size_t i = 0; i < b->sources.size(); ++i)
          if (b->sources[i] == &na.value) namedAt->push_back(i);
    }
    return out;
  }
  return std::nullopt;
}

Value invokeDeclared(QObject* object, Invocation& c) {
  checked(object);
  if (c.name.size() > kMaxMemberNameLength) memberNotFound(object, c.name);
  const QMetaObject* mo = object->metaObject();
  switch (c.kind) {
    case InvokeKind::Get: {
      // With named arguments, a property read is skipped and only methods are considered.
      if (c.named.empty()) {
        if (auto p = propertyNamed(mo, c.name)) {
          if (!p->isReadable()) raise(err::MemberNotFound, QStringLiteral("Property '%1' is write-only").arg(c.name));
          // Trailing arguments on a property read act as subscripts into its value.
          return indexInto(fromVariant(p->read(object)), c.args);
        }
        if (auto dp = dynamicPropertyNamed(object, c.name)) return indexInto(fromVariant(object->property(*dp)), c.args);
      }
      if (auto r = callMethod(object, c.name, c.args, c.named)) return *r;
      // Falls back to a getter method, so "Count" can reach getCount.
      if (auto r = callMethod(object, QStringLiteral("get") + c.name, c.args, c.named)) return *r;
      memberNotFound(object, c.name);
    }
    case InvokeKind::Put: {
      // Direct property assignment applies only without arguments; indexed or named assignments go
      // to setter methods.
      if (c.args.empty() && c.named.empty()) {
        if (auto p = propertyNamed(mo, c.name)) {
          if (!p->isWritable()) raise(383, QStringLiteral("Property '%1' is read-only").arg(c.name));
          Slot s(p->metaType());
          if (!s.data) raise(err::TypeMismatch, QStringLiteral("Type mismatch: property '%1' cannot be set by name").arg(c.name));
          // The value is converted into a typed buffer first, so range and type errors surface
          // before write is attempted.
          toMeta(c.value, p->metaType(), s.data);
          if (!p->write(object, QVariant(p->metaType(), s.data)))
            raise(err::TypeMismatch, QStringLiteral("Type mismatch: cannot set property '%1'").arg(c.name));
          return Value();
        }
        if (auto dp = dynamicPropertyNamed(object, c.name)) {
          object->setProperty(dp->constData(), toVariant(c.value));
          return Value();
        }
      }
      std::vector<Value> args = c.args;
      // Setters take the assigned value as their last argument, after any indexes.
      args.push_back(c.value);
      // Prefixes are tried in this order, and the first one with a matching method wins; the
      // setter's return value is discarded.
      for (const char* prefix : {"set", "put", "let"})
        if (auto r = callMethod(object, QString::fromLatin1(prefix) + c.name, args, c.named)) return Value();
      memberNotFound(object, c.name);
    }
    case InvokeKind::Call: {
      if (c.name.isEmpty()) {
        // The default member.
        for (const char* def : {"Item", "Value"}) {
          if (memberKind(object, QString::fromLatin1(def)) != MemberKind::None) {
            Invocation g{InvokeKind::Get, QString::fromLatin1(def), c.args, c.named, {}};
            return invoke(object, g);
          }
        }
        memberNotFound(object, QStringLiteral("(default member)"));
      }
      if (auto r = callMethod(object, c.name, c.args, c.named)) return *r;
      // A call to a property, or to a name with a getter, becomes a read. g.args is copied back so
      // that changes a getter makes to reference arguments reach the caller.
      if (c.named.empty() && (propertyNamed(mo, c.name) || dynamicPropertyNamed(object, c.name) ||
                              !methodsNamed(mo, QStringLiteral("get") + c.name).empty())) {
        Invocation g{InvokeKind::Get, c.name, c.args, {}, {}};
        Value r = invoke(object, g);
        c.args = g.args;
        return r;
      }
      memberNotFound(object, c.name);
    }
  }
  return Value();
}

Value getProperty(QObject* object, const QString& name, std::vector<Value> index) {
  // Index values become the Get's arguments, used as subscripts or getter parameters.
  Invocation c{InvokeKind::Get, name, std::move(index), {}, {}};
  return invoke(object, c);
}

void setProperty(QObject* object, const QString& name, const Value& value, std::vector<Value> index) {
  Invocation c{InvokeKind::Put, name, std::move(index), {}, value};
  invoke(object, c);
}

Value call(QObject* object, const QString& name, std::vector<Value> args, std::vector<NamedArg> named) {
  Invocation c{InvokeKind::Call, name, std::move(args), std::move(named), {}};
  return invoke(object, c);
}

Value callByRef(QObject* object, const QString& name, std::vector<Value>& args, std::vector<NamedArg>& named) {
  // The caller's vectors are moved in and moved back on both success and failure, so they end up
  // holding any written-back reference values and are never left moved-from.
  Invocation c{InvokeKind::Call, name, std::move(args), std::move(named), {}};
  try {
    Value r = invoke(object, c);
    args = std::move(c.args);
    named = std::move(c.named);
    return r;
  } catch (...) {
    args = std::move(c.args);
    named = std::move(c.named);
    throw;
  }
}

Value callByRef(QObject* object, const QString& name, std::vector<Value>& args) {
  std::vector<NamedArg> none;
  return callByRef(object, name, args, none);
}

// ---- signal relay -------------------------------------------------------------------

SignalRelay::SignalRelay(QObject* source, Handler handler, QObject* parent)
    : QObject(parent), source_(source), handler_(std::move(handler)) {
  // A null source gives a relay with no connections.
  if (!source) return;
  const QMetaObject* mo = source->metaObject();
  // Starting at QObject's own method count skips QObject's own signals. Each remaining signal i is
  // connected to relay index base + i, a Direct connection, so the handler runs synchronously in
  // the emitting thread while the signal's arguments are still live.
  const int base = QObject::staticMetaObject.methodCount();
  for (int i = base; i < mo->methodCount(); ++i) {
    if (mo->method(i).methodType() != QMetaMethod::Signal) continue;
    QMetaObject::connect(source, i, this, base + i, Qt::DirectConnection, nullptr);
  }
}

int SignalRelay::qt_metacall(QMetaObject::Call call, int id, void** args) {
  // The base call consumes QObject's own method indexes and returns the index minus their count,
  // which recovers the source's signal index i.
  id = QObject::qt_metacall(call, id, args);
  if (id < 0 || call != QMetaObject::InvokeMetaMethod) return id;
  if (source_ && handler_) {
    const QMetaMethod signal = source_->metaObject()->method(id);
    handler_(source_, signal, args);
  }
  return -1;
}

// Only non-const references count as by-ref: "int&" qualifies, while "const QString&" and "int" do
// not.
bool SignalRelay::isByRef(const QMetaMethod& method, int parameter) {
  const QByteArray t = method.parameterTypeName(parameter);
  return t.endsWith('&') && !t.startsWith("const ");
}

std::vector<Value> SignalRelay::arguments(const QMetaMethod& signal, void** args) {
  return arguments(parameterTypes(signal), args);
}

std::vector<QMetaType> SignalRelay::parameterTypes(const QMetaMethod& signal) {
  std::vector<QMetaType> types;
  for (int i = 0; i < signal.parameterCount(); ++i) types.push_back(parameterType(signal, i));
  return types;
}

std::vector<Value> SignalRelay::arguments(const std::vector<QMetaType>& types, void** args) {
  std::vector<Value> out;
  out.reserve(types.size());
  // args[0] is the return slot, so parameter i is read from args[i + 1].
  for (std::size_t i = 0; i < types.size(); ++i) out.push_back(fromMeta(types[i], args[i + 1]));
  return out;
}

// Only by-ref parameters are written, and only as far as both the signal's parameters and the
// supplied values reach. Because the connection is direct, the emitter sees the new values when
// emit returns.
void SignalRelay::writeBack(const QMetaMethod& signal, void** args, const std::vector<Value>& values) {
  for (int i = 0; i < signal.parameterCount() && i < static_cast<int>(values.size()); ++i)
    if (isByRef(signal, i)) toMeta(values[i], parameterType(signal, i), args[i + 1]);
}

}  // namespace kv::com
