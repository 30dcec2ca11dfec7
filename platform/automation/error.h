#pragma once
// Automation errors: a number and a description, as callers of the suite test them.

#include <QString>

#include <exception>
#include <functional>
#include <string>

#include "kv_automation_export.h"

namespace kv {

namespace err {
inline constexpr int InvalidProcedureCall = 5;
inline constexpr int Overflow = 6;
inline constexpr int OutOfMemory = 7;
inline constexpr int SubscriptOutOfRange = 9;
inline constexpr int DivisionByZero = 11;
inline constexpr int TypeMismatch = 13;
inline constexpr int ObjectVariableNotSet = 91;
inline constexpr int InvalidUseOfNull = 94;
inline constexpr int CannotCreateObject = 429;
inline constexpr int MemberNotFound = 438;
inline constexpr int WrongArgumentCount = 450;
}  // namespace err

class KV_AUTOMATION_EXPORT AutomationError : public std::exception {
 public:
  AutomationError(int number, QString description, QString source = {});
  int number() const { return number_; }
  const QString& description() const { return description_; }
  const QString& source() const { return source_; }
  const char* what() const noexcept override { return what_.c_str(); }
  // The standard description of a classic error number ("Overflow", "Type mismatch" ...).
  static QString standardDescription(int number);

 private:
  int number_;
  QString description_;
  QString source_;
  std::string what_;
};

// Throws AutomationError(number) with the standard description, or the given one.
[[noreturn]] KV_AUTOMATION_EXPORT void raise(int number, const QString& description = {});

// Runs code whose contract is "errors are ignored step by step": each step runs
// guarded, a failure is handed to the sink (where the caller logs) and the next step
// runs. Use explicitly; nothing else swallows errors.
class KV_AUTOMATION_EXPORT Steps {
 public:
  using Sink = std::function<void(const AutomationError&)>;
  explicit Steps(Sink sink = {}) : sink_(std::move(sink)) {}
  // Returns true when the step completed.
  template <class F>
  bool operator()(F&& step) {
    try {
      step();
      return true;
    } catch (const AutomationError& e) {
      fail(e);
    } catch (const std::exception& e) {
      fail(AutomationError(err::InvalidProcedureCall, QString::fromUtf8(e.what())));
    }
    return false;
  }
  int failures() const { return failures_; }
  bool ok() const { return failures_ == 0; }

 private:
  void fail(const AutomationError& e);
  Sink sink_;
  int failures_ = 0;
};

}  // namespace kv
