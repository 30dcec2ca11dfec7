/*
 * Routes the column-caption prompt to the function installed through setCaptionPrompt, or to the
 * shared frmCaption dialog's ChangeColumn while that function is empty.
 */
#include "analysis/windows/captiondialog.h"

#include "analysis/control/dialogs/frmcaption.h"

namespace kv::analysis::windows {

namespace {
CaptionPrompt& prompt() {
  static CaptionPrompt p;
  return p;
}
}  // namespace

void setCaptionPrompt(CaptionPrompt p) { prompt() = std::move(p); }

bool ChangeColumn(const QString& oldCaption, QString& newCaption) {
  if (prompt()) return prompt()(oldCaption, newCaption);
  return frmCaption::instance().ChangeColumn(oldCaption, newCaption);
}

}  // namespace kv::analysis::windows
