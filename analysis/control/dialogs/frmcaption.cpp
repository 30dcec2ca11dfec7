#include "analysis/control/dialogs/frmcaption.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <QPointer>

#include "strings/strings.h"

namespace kv::analysis {

// Created on first use and kept for the thread's life; not deleted at exit, when
// the application object may already be gone.
frmCaption& frmCaption::instance() {
  thread_local QPointer<frmCaption> window;
  if (!window) window = new frmCaption;
  return *window;
}

frmCaption::frmCaption() {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setModal(true);
  txtCaption_ = new QLineEdit(this);
  btnOk_ = new QPushButton(QStringLiteral("Ok"), this);
  btnCancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  btnOk_->setDefault(true);
  btnOk_->setAutoDefault(true);
  btnCancel_->setAutoDefault(false);
  btnOk_->setEnabled(false);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnOk_);
  buttons->addWidget(btnCancel_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(txtCaption_);
  layout->addLayout(buttons);
  resize(320, sizeHint().height());

  connect(txtCaption_, &QLineEdit::textChanged, this, &frmCaption::textChanged);
  connect(btnOk_, &QPushButton::clicked, this, [this] {
    Cancelled = false;
    EnteredCaption = txtCaption_->text();
    accept();
  });
  // Cancel, Esc (QDialog::reject) and the close box all leave Cancelled True.
  connect(btnCancel_, &QPushButton::clicked, this, [this] {
    Cancelled = true;
    reject();
  });
}

// OK only for a text that is not empty and differs from the caption the dialog
// opened with (case included).
void frmCaption::textChanged(const QString& text) { btnOk_->setEnabled(!text.isEmpty() && text != StartCaption); }

bool frmCaption::ChangeColumn(const QString& OldCaption, QString& NewCaption) {
  setWindowTitle(kv::str::text(kv::str::Library::PendrelSQL, 13086));
  Cancelled = true;
  StartCaption = OldCaption;
  txtCaption_->setText(OldCaption);
  textChanged(txtCaption_->text());
  txtCaption_->selectAll();
  txtCaption_->setFocus();
  exec();
  NewCaption = EnteredCaption;
  return !Cancelled;
}

}  // namespace kv::analysis
