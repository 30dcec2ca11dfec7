#include "analysis/windows/captiondialog.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "strings/strings.h"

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
  QDialog dialog(QApplication::activeWindow());
  dialog.setWindowTitle(kv::str::text(kv::str::Library::PendrelSQL, 13086));
  dialog.setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* layout = new QVBoxLayout(&dialog);
  auto* edit = new QLineEdit(oldCaption, &dialog);
  edit->selectAll();
  layout->addWidget(edit);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  layout->addWidget(buttons);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  const auto update = [&] { ok->setEnabled(!edit->text().isEmpty() && edit->text() != oldCaption); };
  update();
  QObject::connect(edit, &QLineEdit::textChanged, &dialog, update);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  if (dialog.exec() != QDialog::Accepted) return false;
  newCaption = edit->text();
  return true;
}

}  // namespace kv::analysis::windows
