#pragma once
// The column caption dialog of the detail window: a modal prompt preset to the old
// caption whose OK button is enabled only while the text is not empty and differs
// from the old caption.

#include <QString>

#include <functional>

namespace kv::analysis::windows {

// Shows the dialog. True with the entered text in newCaption when the user pressed
// OK; Cancel or the close box give false and leave newCaption alone.
bool ChangeColumn(const QString& oldCaption, QString& newCaption);

// Replaces the dialog (tests); an empty function restores it.
using CaptionPrompt = std::function<bool(const QString& oldCaption, QString& newCaption)>;
void setCaptionPrompt(CaptionPrompt prompt);

}  // namespace kv::analysis::windows
