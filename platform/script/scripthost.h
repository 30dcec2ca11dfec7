#pragma once
// The script host: JavaScript on QJSEngine with the members host windows use.
//
//  - addCode(text) evaluates code at global scope; handlers must be `function` (or
//    `var`) declarations to be found.
//  - addObject(name, object) makes the object a global of that name, reached by late
//    binding (properties and methods by name, without regard to case); every signal of
//    the object then calls the global function `<name>_<signal>` when the script has
//    one (looked up at each emission, so code may come after the object). A
//    by-reference signal parameter (declared as a non-const reference) arrives as an
//    object with a `value` property whose final value is copied back to the emitter.
//  - removeObject(name) ends the binding of an added object (events stop, the global
//    becomes null).
//  - run(procedure, args) calls a global function with at most five arguments.
//  - error() holds the last error (Number, Line, Column, Text, Description); clear()
//    resets it. Every failing member also throws AutomationError.
//  - A call that runs longer than timeoutMs() is interrupted.
//
// Error numbers: 1002 syntax error, 438 no such procedure, 450 too many arguments,
// 5 a run-time error in the script (or the number a thrown value carries: a thrown
// number, or an object with a `number` property), 1 interrupted (time-out).

#include <QHash>
#include <QJSValue>
#include <QMetaMethod>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

#include "automation/value.h"
#include "kv_script_export.h"

class QJSEngine;

namespace kv::script {

inline constexpr int kSyntaxError = 1002;
inline constexpr int kProcedureNotFound = 438;
inline constexpr int kTooManyArguments = 450;
inline constexpr int kRuntimeError = 5;
inline constexpr int kInterrupted = 1;
inline constexpr int kMaxRunArguments = 5;

class KV_SCRIPT_EXPORT ScriptError : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Number READ number)
  Q_PROPERTY(int Line READ line)
  Q_PROPERTY(int Column READ column)
  Q_PROPERTY(QString Text READ text)
  Q_PROPERTY(QString Description READ description)
  Q_PROPERTY(QString Source READ source)
 public:
  using QObject::QObject;
  int number() const { return number_; }
  int line() const { return line_; }
  int column() const { return column_; }
  QString text() const { return text_; }
  QString description() const { return description_; }
  QString source() const { return source_; }
  Q_INVOKABLE void Clear() { clear(); }
  void clear();
  void set(int number, const QString& description, int line = 0, int column = 0,
           const QString& text = {}, const QString& source = {});

 private:
  int number_ = 0, line_ = 0, column_ = 0;
  QString text_, description_, source_;
};

class KV_SCRIPT_EXPORT ScriptHost : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* Error READ errorObject)
  Q_PROPERTY(int Timeout READ timeoutMs WRITE setTimeoutMs)
 public:
  explicit ScriptHost(QObject* parent = nullptr);
  ~ScriptHost() override;

  // Throws AutomationError (and fills error()) on a syntax or run-time error.
  void addCode(const QString& code);
  // Adds a named object (weak: the caller keeps it alive). An existing name is replaced.
  void addObject(const QString& name, QObject* object);
  // As above, keeping the object alive while the host holds it.
  void addObject(const QString& name, std::shared_ptr<QObject> object);
  // Stops the events of the object added under `name` and sets that global to null:
  // what a host window does when it removes a control (the name is never turned into
  // code). Unknown names only clear the global.
  void removeObject(const QString& name);
  // Calls a procedure; by-reference arguments are not written back (objects passed in,
  // such as property collections, carry results back). Throws AutomationError.
  Value run(const QString& procedure, const std::vector<Value>& args = {});
  // Evaluates one expression and returns its value.
  Value eval(const QString& expression);
  // Forgets code and objects.
  void reset();

  bool hasProcedure(const QString& procedure);
  ScriptError& error() { return *error_; }
  QObject* errorObject() { return error_; }
  int timeoutMs() const { return timeoutMs_; }
  void setTimeoutMs(int ms) { timeoutMs_ = ms; }

  // Automation names used by callers that reach the host by name.
  Q_INVOKABLE void AddCode(const QString& code) { addCode(code); }
  Q_INVOKABLE void AddObject(const QString& name, QObject* object) { addObject(name, object); }
  // One overload per argument count, so that a late-bound Run passes exactly the
  // arguments it was given.
  Q_INVOKABLE kv::Value Run(const QString& procedure) { return run(procedure); }
  Q_INVOKABLE kv::Value Run(const QString& procedure, const kv::Value& a1) { return run(procedure, {a1}); }
  Q_INVOKABLE kv::Value Run(const QString& procedure, const kv::Value& a1, const kv::Value& a2) {
    return run(procedure, {a1, a2});
  }
  Q_INVOKABLE kv::Value Run(const QString& procedure, const kv::Value& a1, const kv::Value& a2, const kv::Value& a3) {
    return run(procedure, {a1, a2, a3});
  }
  Q_INVOKABLE kv::Value Run(const QString& procedure, const kv::Value& a1, const kv::Value& a2, const kv::Value& a3,
                            const kv::Value& a4) {
    return run(procedure, {a1, a2, a3, a4});
  }
  Q_INVOKABLE kv::Value Run(const QString& procedure, const kv::Value& a1, const kv::Value& a2, const kv::Value& a3,
                            const kv::Value& a4, const kv::Value& a5) {
    return run(procedure, {a1, a2, a3, a4, a5});
  }
  Q_INVOKABLE void RemoveObject(const QString& name) { removeObject(name); }
  Q_INVOKABLE void Reset() { reset(); }

  // Engine-side bridge (public for the meta-object system only).
  class Bridge;

 signals:
  // An event handler failed; the error is in error() (the emitter is not disturbed).
  void eventError(const QString& procedure);

 public:
  struct Impl;

 private:
  friend class Bridge;
  void addObject(const QString& name, std::shared_ptr<QObject> owner, QObject* object);
  void onSignal(const QString& objectName, const QMetaMethod& signal, void** args);
  bool deliver(const QString& procedure, std::vector<Value>& args, const std::vector<bool>& byRef);
  QJSValue invokeGuarded(const QJSValue& function, const QJSValue& args, const QString& procedure);
  std::unique_ptr<Impl> d_;
  ScriptError* error_ = nullptr;
  int timeoutMs_ = 30000;
};

}  // namespace kv::script
