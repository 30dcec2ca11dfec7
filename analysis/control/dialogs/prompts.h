#pragma once
// Questions and messages of the filter dialogs. They go through replaceable
// functions so that a test can answer them without a modal box.

#include <QString>

#include <functional>

#include "kv_analysis_control_export.h"

class QWidget;

namespace kv::analysis::prompts {

// A question with Yes and No; true for Yes.
using Confirm = std::function<bool(QWidget* parent, const QString& title, const QString& text)>;
// A message with the stop icon and an OK button.
using Stop = std::function<void(QWidget* parent, const QString& title, const QString& text)>;

// An empty function restores the message boxes.
KV_ANALYSIS_CONTROL_EXPORT void setConfirm(Confirm confirm);
KV_ANALYSIS_CONTROL_EXPORT void setStop(Stop stop);

bool confirm(QWidget* parent, const QString& title, const QString& text);
void stop(QWidget* parent, const QString& title, const QString& text);

}  // namespace kv::analysis::prompts
