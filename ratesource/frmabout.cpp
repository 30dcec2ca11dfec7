/*
 * Builds the About dialog. Title and version prefix come from the Ostrel string table, texts 200
 * and 201, followed by the version constants of BaseClass; the logo is painted in code, and the
 * dialog is set topmost each time it is shown. The System Info button looks for the
 * system-information program under two local-machine registry keys and starts it detached when the
 * file exists. Otherwise it tries the platform launcher from kv::sys, and when that fails too it
 * passes kUnavailable and the launcher's message to Services::msgActivate.
 */
#include "frmabout.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QToolButton>

#include "baseclass.h"
#include "registry/store.h"
#include "services.h"
#include "strings/strings.h"
#include "system/system.h"

namespace kv::ostrel {

namespace {

// The picture is drawn in code on a 64 by 64 transparent pixmap, a rounded square with a polyline
// over it, so no image file is read.
QPixmap logo() {
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x1F, 0x4E, 0x79));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 10, 10);
  p.setPen(QPen(QColor(0x7F, 0xD1, 0x6E), 4));
  p.drawPolyline(QPolygonF({QPointF(10, 46), QPointF(24, 30), QPointF(34, 38), QPointF(52, 16)}));
  return pm;
}

}  // namespace

frmAbout::frmAbout(QWidget* owner) : QDialog(owner) {
  const QString name = kv::str::text(kv::str::Library::Ostrel, 200);
  setWindowTitle(QStringLiteral("  ") + name);
  setObjectName(QStringLiteral("frmAbout"));
  QFont tahoma(QStringLiteral("Tahoma"));
  setFont(tahoma);
  auto* grid = new QGridLayout(this);
  imgLogo = new QLabel(this);
  imgLogo->setPixmap(logo());
  imgLogo->setAlignment(Qt::AlignTop);
  LblName = new QLabel(name, this);
  QFont big = tahoma;
  // The name label uses the dialog's Tahoma, five points larger and bold.
  big.setPointSize(big.pointSize() + 5);
  big.setBold(true);
  LblName->setFont(big);
  lblVersion = new QLabel(kv::str::text(kv::str::Library::Ostrel, 201) +
                              QStringLiteral("%1.%2.%3").arg(BaseClass::kMajor).arg(BaseClass::kMinor).arg(BaseClass::kRevision),
                          this);
  lblDisclaimer = new QLabel(QStringLiteral("Live foreign-exchange quotes for the trading room. For the bank's "
                                            "dealers and back office only; rates are shown as the market-data "
                                            "terminal delivers them."),
                             this);
  lblDisclaimer->setWordWrap(true);
  cmdOk = new QToolButton(this);
  cmdOk->setText(QStringLiteral("OK"));
  cmdOk->setMinimumWidth(96);
  cmdSysInfo = new QToolButton(this);
  cmdSysInfo->setText(QStringLiteral("System Info..."));
  cmdSysInfo->setMinimumWidth(96);
  // The logo spans rows 0 to 2 of column 0, the texts take columns 1 and 2, the buttons stack at
  // the right in rows 3 and 4, and column 1 takes any extra width.
  grid->addWidget(imgLogo, 0, 0, 3, 1);
  grid->addWidget(LblName, 0, 1, 1, 2);
  grid->addWidget(lblVersion, 1, 1, 1, 2);
  grid->addWidget(lblDisclaimer, 2, 1, 1, 2);
  grid->addWidget(cmdOk, 3, 2, Qt::AlignRight);
  grid->addWidget(cmdSysInfo, 4, 2, Qt::AlignRight);
  grid->setColumnStretch(1, 1);
  connect(cmdOk, &QToolButton::clicked, this, &QDialog::accept);
  connect(cmdSysInfo, &QToolButton::clicked, this, &frmAbout::StartSysInfo);
  setMinimumWidth(420);
}

void frmAbout::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Topmost is set after the base handler, on each show, not once at construction.
  kv::sys::setTopmost(this, true);
}

// A value that is missing, null, empty or raises while read gives false with KeyVal cleared.
// Strings are copied, numbers become the decimal text of toInt32, and any other type gives true
// with KeyVal left as it was.
bool frmAbout::GetKeyValue(const QString& KeyName, const QString& SubKeyRef, QString& KeyVal) {
  try {
    kv::reg::Store machine(kv::reg::Hive::LocalMachine);
    const auto v = machine.read(KeyName, SubKeyRef);
    if (!v || v->isNull() || v->isEmpty()) {
      KeyVal.clear();
      return false;
    }
    if (v->isString()) KeyVal = v->toString();
    else if (v->isNumberType()) KeyVal = QString::number(v->toInt32());
    return true;
  } catch (const kv::AutomationError&) {
    KeyVal.clear();
    return false;
  }
}

void frmAbout::StartSysInfo() {
  QString program;
  QString value;
  // When the first key names no existing file, the second key is tried: it gives a folder to which
  // MSINFO32.EXE is appended.
  if (GetKeyValue(QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools\\MSINFO"), QStringLiteral("PATH"), value) &&
      QFileInfo(value).isFile()) {
    program = value;
  } else if (GetKeyValue(QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools Location"), QStringLiteral("MSINFO"), value)) {
    const QString file = value + QStringLiteral("/MSINFO32.EXE");
    if (QFileInfo(file).isFile()) program = file;
  }
  // The program named by the machine's settings is started as it is, without a shell.
  if (!program.isEmpty() && QProcess::startDetached(program, {})) return;
  const kv::sys::SystemInformationResult r = kv::sys::startSystemInformation();
  if (r.started) return;
  // Reached only when both registry paths and the launcher failed; the two texts are joined with
  // CRLF.
  Services::instance().msgActivate(QString::fromLatin1(kUnavailable) + QStringLiteral("\r\n") + r.message, 1, 1, 1, this);
}

}  // namespace kv::ostrel
