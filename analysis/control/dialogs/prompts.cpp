/*
 * Sends the filter dialogs' questions and stop messages through two process-wide function slots,
 * and falls back to QMessageBox when a slot holds no function.
 */
#include "analysis/control/dialogs/prompts.h"

#include <QMessageBox>

namespace kv::analysis::prompts {

namespace {
Confirm& confirmHook() {
  static Confirm f;
  return f;
}
Stop& stopHook() {
  static Stop f;
  return f;
}
}  // namespace

void setConfirm(Confirm confirm) { confirmHook() = std::move(confirm); }
void setStop(Stop stop) { stopHook() = std::move(stop); }

bool confirm(QWidget* parent, const QString& title, const QString& text) {
  if (confirmHook()) return confirmHook()(parent, title, text);
  // No is the default button, so Enter answers No; only Yes gives true.
  return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
         QMessageBox::Yes;
}

void stop(QWidget* parent, const QString& title, const QString& text) {
  if (stopHook()) {
    stopHook()(parent, title, text);
    return;
  }
  QMessageBox::critical(parent, title, text, QMessageBox::Ok);
}

}  // namespace kv::analysis::prompts
