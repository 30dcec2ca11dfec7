/*
 * Builds the lost-connection dialog and drives its countdown. tmrReturn ticks once a second and,
 * after the countdown, emits StartConnect. Ok emits StartConnect at once. Cancel, a user close or
 * Escape emits ExitConnect. timerSend is a 100 ms single shot that emits StartStore whenever it is
 * started. showTopmost starts the countdown, and hideQuietly hides the window without counting as
 * Cancel.
 */
#include "noneconnection.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

namespace kv::kmdde {

frmNoneConnection::frmNoneConnection(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmNoneConnection"));
  setWindowTitle(QStringLiteral("Error Connection"));
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setModal(false);

  Image = new QLabel(this);
  Image->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
  Image->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  lblErrorDescription = new QLabel(QStringLiteral("Error"), this);
  lblErrorDescription->setWordWrap(true);
  lblErrorDescription->setMinimumWidth(260);
  lblErrorDescription->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lblTimer = new QLabel(QStringLiteral("30"), this);
  QFont timerFont = lblTimer->font();
  timerFont.setPointSize(timerFont.pointSize() * 2);
  timerFont.setBold(true);
  lblTimer->setFont(timerFont);
  lblTimer->setAlignment(Qt::AlignCenter);
  lblTimer->setMinimumWidth(48);
  lblTimer->setToolTip(QStringLiteral("Seconds until the next connection attempt"));
  btnOk = new QPushButton(QStringLiteral("Ok"), this);
  btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btnOk->setDefault(true);
  btnOk->setToolTip(QStringLiteral("Try to connect now"));
  btnCancel->setToolTip(QStringLiteral("Stop trying and close the connection"));

  auto* grid = new QGridLayout(this);
  grid->addWidget(Image, 0, 0, 2, 1);
  grid->addWidget(lblErrorDescription, 0, 1);
  grid->addWidget(lblTimer, 0, 2);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOk);
  buttons->addWidget(btnCancel);
  grid->addLayout(buttons, 2, 0, 1, 3);
  grid->setColumnStretch(1, 1);
  // The size is fixed at the larger of the layout's hint and 380x130, so the user cannot resize
  // the window.
  setFixedSize(sizeHint().expandedTo(QSize(380, 130)));

  tmrReturn = new QTimer(this);
  tmrReturn->setInterval(1000);
  timerSend = new QTimer(this);
  timerSend->setInterval(100);
  timerSend->setSingleShot(true);
  connect(tmrReturn, &QTimer::timeout, this, &frmNoneConnection::tmrReturnTick);
  connect(timerSend, &QTimer::timeout, this, [this] {
    timerSend->stop();
    emit StartStore();
  });
  connect(btnOk, &QPushButton::clicked, this, &frmNoneConnection::onOk);
  connect(btnCancel, &QPushButton::clicked, this, &frmNoneConnection::onCancel);
}

void frmNoneConnection::tmrReturnTick() {
  // Each tick raises SecondsElapsed and shows the rest: 0→1 shows 29, and the 30th tick shows 0.
  // The 31st tick finds SecondsElapsed equal to kCountdown and reconnects.
  if (SecondsElapsed != kCountdown) {
    ++SecondsElapsed;
    lblTimer->setText(QString::number(kCountdown - SecondsElapsed));
    return;
  }
  // The countdown stays stopped after StartConnect; only showTopmost starts it again.
  tmrReturn->stop();
  SecondsElapsed = 0;
  emit StartConnect();
}

// Skips the rest of the countdown and resets it for the next showing.
void frmNoneConnection::onOk() {
  tmrReturn->stop();
  SecondsElapsed = 0;
  emit StartConnect();
}

void frmNoneConnection::onCancel() {
  tmrReturn->stop();
  SecondsElapsed = 0;
  emit ExitConnect();
}

void frmNoneConnection::showTopmost() {
  show();
  raise();
  activateWindow();
  tmrReturn->start();
}

void frmNoneConnection::hideQuietly() {
  // quiet_ is set only for the hide call, so closeEvent and reject triggered by it do not emit
  // ExitConnect.
  quiet_ = true;
  hide();
  quiet_ = false;
}

void frmNoneConnection::closeEvent(QCloseEvent* event) {
  // Closing the window by hand means giving up, as Cancel does.
  if (!quiet_ && isVisible() && event->spontaneous()) {
    event->ignore();
    onCancel();
    return;
  }
  QDialog::closeEvent(event);
}

// The base reject is not called, so Escape does not hide the window here.
void frmNoneConnection::reject() {
  if (!quiet_ && isVisible()) onCancel();
}

}  // namespace kv::kmdde
