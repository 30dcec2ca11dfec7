#pragma once
#include <QString>

#include <functional>

#include "automation/error.h"

namespace kvtest {
// Runs `f` and returns the number of the automation error it raises, or 0 when it
// raises none; the error's description goes to `description` when one is given.
inline int errorNumber(const std::function<void()>& f, QString* description = nullptr) {
  try {
    f();
  } catch (const kv::AutomationError& e) {
    if (description) *description = e.description();
    return e.number();
  }
  return 0;
}
}  // namespace kvtest
