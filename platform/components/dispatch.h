#pragma once
// Late binding by member name.
//
// On a plain QObject the meta-object system is used: Q_PROPERTY properties,
// Q_INVOKABLE methods and slots, all found without regard to case. Arguments are
// converted to the declared parameter types (an Int32 where a double is declared
// works), parameters declared as non-const references (kv::Value&, int& ...) are
// written back into the caller's argument list, named arguments are matched against
// the declared parameter names, and trailing arguments may be left out where the
// method has default arguments (or is declared with kv::Value parameters, which get
// Empty). Indexed properties are methods that take the index: `DefaultValues(name)`
// reads, `setDefaultValues(name, value)` (or `put...`) writes.
//
// Only the members that the object's own classes declare are reached, never the ones
// inherited from the toolkit (QObject::deleteLater, QWidget::close, objectName ...),
// so no caller can end or re-parent an object behind its owner's back. A class opts
// in to inherited members by name with
//   Q_CLASSINFO("KvInheritedMembers", "visible,enabled")
//
// Objects that decide their members at run time (remote proxies, collections)
// implement Dispatch and are asked first.

#include <QMetaMethod>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "automation/value.h"
#include "kv_components_export.h"

namespace kv::com {

// Class-info name of a class's list of inherited members that late binding may reach.
inline constexpr const char* kInheritedMembersInfo = "KvInheritedMembers";

// The longest member name late binding looks up (the scripting languages' own limit
// for a name): a longer one is refused as an unknown member before any lookup.
inline constexpr int kMaxMemberNameLength = 255;

struct NamedArg {
  QString name;
  Value value;
};

enum class MemberKind { None, Property, Method };
enum class InvokeKind { Get, Put, Call };

// A late-bound call: the member, positional arguments (written back for by-reference
// parameters), named arguments (also written back), and for Put the new value.
struct Invocation {
  InvokeKind kind = InvokeKind::Call;
  QString name;
  std::vector<Value> args;
  std::vector<NamedArg> named;
  Value value;  // Put only
};

class KV_COMPONENTS_EXPORT Dispatch {
 public:
  virtual ~Dispatch() = default;
  virtual MemberKind memberKind(const QString& name) = 0;
  // Returns the result (Empty for Put and for procedures); throws AutomationError.
  virtual Value invoke(Invocation& call) = 0;
};

// Property read; with index arguments an indexed property.
KV_COMPONENTS_EXPORT Value getProperty(QObject* object, const QString& name, std::vector<Value> index = {});
// Property write; with index arguments an indexed property.
KV_COMPONENTS_EXPORT void setProperty(QObject* object, const QString& name, const Value& value, std::vector<Value> index = {});
// Method call with arguments passed by value.
KV_COMPONENTS_EXPORT Value call(QObject* object, const QString& name, std::vector<Value> args = {}, std::vector<NamedArg> named = {});
// Method call whose by-reference parameters are written back into args and named.
KV_COMPONENTS_EXPORT Value callByRef(QObject* object, const QString& name, std::vector<Value>& args, std::vector<NamedArg>& named);
KV_COMPONENTS_EXPORT Value callByRef(QObject* object, const QString& name, std::vector<Value>& args);
// The general form.
KV_COMPONENTS_EXPORT Value invoke(QObject* object, Invocation& call);
// Raises 438, the object has no member of that name.
[[noreturn]] KV_COMPONENTS_EXPORT void memberNotFound(QObject* object, const QString& name);
// Whether the member exists and what it is.
KV_COMPONENTS_EXPORT MemberKind memberKind(QObject* object, const QString& name);
// The same two on the members the object's classes declare, without asking its
// Dispatch: for a Dispatch that leaves out some of its declared members and hands
// the calls of the others on.
KV_COMPONENTS_EXPORT MemberKind declaredMemberKind(QObject* object, const QString& name);
KV_COMPONENTS_EXPORT Value invokeDeclared(QObject* object, Invocation& call);
// The arguments in order of a call that `invoke` would make of the method `call.name`
// (a Call, or a Get of a name that is no property), with named arguments put in the
// places of their parameters; `namedAt` gets each named argument's place. nullopt for a
// Put, the default member, a property, or named arguments that fit no method of that name.
KV_COMPONENTS_EXPORT std::optional<std::vector<Value>> positionalArguments(QObject* object, const Invocation& call,
                                                                           std::vector<std::size_t>* namedAt = nullptr);

// Conversions between automation values and the storage of a Qt meta type.
// toMeta writes into existing storage of type `type` (13 when it cannot convert).
Value fromMeta(QMetaType type, const void* data);
void toMeta(const Value& value, QMetaType type, void* data);
// A QObject* held by an automation value, or the object of a QVariant.
Value fromVariant(const QVariant& v);
QVariant toVariant(const Value& v);

// Calls `handler` for every signal the source emits (QObject's own signals excepted),
// with the signal's method and its argument pointers (args[1..n], as Qt passes them;
// reference parameters point at the emitter's variables). Lives as long as both the
// source and the relay object.
class KV_COMPONENTS_EXPORT SignalRelay : public QObject {
 public:
  using Handler = std::function<void(QObject* source, const QMetaMethod& signal, void** args)>;
  SignalRelay(QObject* source, Handler handler, QObject* parent = nullptr);
  int qt_metacall(QMetaObject::Call call, int id, void** args) override;
  QObject* source() const { return source_; }

  // The signal's arguments as values, and the write-back of by-reference parameters.
  static std::vector<Value> arguments(const QMetaMethod& signal, void** args);
  // The same with the signal's parameter types looked up beforehand (parameterTypes),
  // for a handler that sees the same signals over and over.
  static std::vector<QMetaType> parameterTypes(const QMetaMethod& signal);
  static std::vector<Value> arguments(const std::vector<QMetaType>& types, void** args);
  static bool isByRef(const QMetaMethod& method, int parameter);
  static void writeBack(const QMetaMethod& signal, void** args, const std::vector<Value>& values);

 private:
  QPointer<QObject> source_;
  Handler handler_;
};

}  // namespace kv::com

