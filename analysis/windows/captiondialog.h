#pragma once
// The column caption prompt of the detail window: the library's caption dialog
// (frmCaption), which tests can replace.

#include <QString>

#include <functional>

#include "kv_analysis_windows_export.h"

namespace kv::analysis::windows {

// Shows the dialog. True with the entered text in newCaption when the user pressed
// OK; Cancel or the close box give false and leave newCaption alone.
bool ChangeColumn(const QString& oldCaption, QString& newCaption);

// Replaces the dialog (tests); an empty function restores it.
using CaptionPrompt = std::function<bool(const QString& oldCaption, QString& newCaption)>;
KV_ANALYSIS_WINDOWS_EXPORT void setCaptionPrompt(CaptionPrompt prompt);

}  // namespace kv::analysis::windows
