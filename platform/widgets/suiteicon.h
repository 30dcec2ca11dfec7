#pragma once
// The suite's icon: every window of the suite's programs carries it (a program sets it
// as its application icon; windows and dialogs without an icon of their own take that).

#include <QIcon>

#include "kv_widgets_export.h"

namespace kv::widgets {

// A deep blue tile with a white "K" and a rising gold line, drawn at 16 to 256 pixels.
KV_WIDGETS_EXPORT QIcon suiteIcon();

}  // namespace kv::widgets
