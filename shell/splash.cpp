/*
 * Builds the splash and about windows in code rather than from files. Both share a row of three
 * raised name panels, a picture painted at run time and a light grey palette, and each is centred
 * once its layout is sized. The splash holds a progress label that start-up steps overwrite and
 * repaint at once, and an animation whose clip is looked up in a folder. The about window's
 * system-information button finds a program through registry reads made with GetKeyValue and
 * starts it. When that fails, it reports through a static replaceable hook or a message box.
 */
#include "shell/splash.h"

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "automation/error.h"
#include "registry/store.h"
#include "system/system.h"
#include "widgets/animation.h"

#ifndef KV_VERSION_MAJOR
// Fallback numbers for a build that does not define KV_VERSION_MAJOR; programVersion then yields
// "1.0.0".
#define KV_VERSION_MAJOR 1
#define KV_VERSION_MINOR 0
#define KV_VERSION_PATCH 0
#endif

namespace kv::shell {

namespace {

const QColor kGrey(0xC0, 0xC0, 0xC0);

// A function-local static, built on first use and shared by every FrmAbout: setMessageHook
// replaces it, and StartSysInfo shows its own box only while it is empty.
FrmAbout::MessageHook& aboutHook() {
  static FrmAbout::MessageHook hook;
  return hook;
}

// Each panel gets an object name of its own, so it can be found by name in the widget tree.
QLabel* panel(const QString& text, const QString& family, int points, QWidget* parent, const char* name) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QLatin1String(name));
  QFont f(family, points);
  f.setBold(true);
  l->setFont(f);
  l->setFrameStyle(QFrame::Panel | QFrame::Raised);
  l->setAlignment(Qt::AlignCenter);
  return l;
}

// The picture of both windows: drawn here instead of shipped as a file.
QLabel* picture(QWidget* parent) {
  // A 96×96 diagonal blue gradient with a rising white five-point line on it.
  QImage img(96, 96, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient g(0, 0, 96, 96);
  g.setColorAt(0, QColor(0x1F, 0x3A, 0x68));
  g.setColorAt(1, QColor(0x6F, 0x9F, 0xD8));
  p.fillRect(img.rect(), g);
  p.setPen(QPen(Qt::white, 3));
  const QPoint pts[] = {{8, 80}, {28, 60}, {44, 68}, {64, 36}, {88, 16}};
  p.drawPolyline(pts, 5);
  // Painting is ended before the image becomes a pixmap, so the label gets the finished picture.
  p.end();
  auto* l = new QLabel(parent);
  l->setObjectName(QStringLiteral("Pic"));
  l->setPixmap(QPixmap::fromImage(img));
  l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  return l;
}

QWidget* productName(QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(panel(QStringLiteral("Korvane"), QStringLiteral("Verdana"), 20, box, "SSPanel4"));
  row->addWidget(panel(QStringLiteral("Manager"), QStringLiteral("Tahoma"), 20, box, "SSPanel1"));
  row->addWidget(panel(QStringLiteral("2009"), QStringLiteral("Arial Black"), 20, box, "SSPanel2"));
  return box;
}

// adjustSize runs first so that width and height reflect the laid-out contents. Example: a 400×300
// window on an available area of 1920×1040 at the origin has centre (959,519) and is moved to
// (759,369).
void centreOn(QWidget* w, QWidget* owner) {
  w->adjustSize();
  QRect area;
  // A hidden or absent owner falls back to the primary screen; with no screen either, the area is
  // invalid and the window stays put.
  if (owner && owner->isVisible()) area = owner->frameGeometry();
  else if (QScreen* s = QGuiApplication::primaryScreen()) area = s->availableGeometry();
  if (area.isValid()) w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
}

}  // namespace

QString programVersion() {
  return QStringLiteral("%1.%2.%3").arg(KV_VERSION_MAJOR).arg(KV_VERSION_MINOR).arg(KV_VERSION_PATCH);
}

QString programFolder() { return QCoreApplication::applicationDirPath(); }

// A separator is added only when missing: "/opt/kv" and "/opt/kv/" both give
// "/opt/kv/ProgressFxMtDr.pra".
QString clipPath(const QString& folder) {
  QString f = folder;
  if (!f.endsWith(QLatin1Char('/'))) f += QLatin1Char('/');
  return f + QStringLiteral("ProgressFxMtDr.pra");
}

// --- splash ---

FrmSplash::FrmSplash(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
  setObjectName(QStringLiteral("frmSplash"));
  setWindowTitle(QStringLiteral("Korvane Manager 2009"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kGrey);
  setPalette(pal);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(14, 14, 14, 14);
  // Row 0 is the name across both columns. The picture fills rows 1–2 of column 0, the version and
  // animation sit beside it, and the progress label spans row 3.
  grid->addWidget(productName(this), 0, 0, 1, 2);
  grid->addWidget(picture(this), 1, 0, 2, 1);
  version_ = new QLabel(this);
  version_->setObjectName(QStringLiteral("lblVersion"));
  version_->setFont(QFont(QStringLiteral("Tahoma"), 10));
  version_->setText(QStringLiteral("Version ") + programVersion());
  grid->addWidget(version_, 1, 1);
  anim_ = new kv::widgets::Animation(this);
  anim_->setObjectName(QStringLiteral("AnimPic"));
  grid->addWidget(anim_, 2, 1, Qt::AlignLeft);
  loading_ = new QLabel(QStringLiteral("Идет загрузка..."), this);
  loading_->setObjectName(QStringLiteral("PaneLoading"));
  loading_->setFont(QFont(QStringLiteral("MS Sans Serif"), 9));
  loading_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  loading_->setMinimumWidth(360);
  grid->addWidget(loading_, 3, 0, 1, 2);
  // InitAnim runs before centring, so the size used for centring already reflects whether the clip
  // opened.
  InitAnim();
  centreOn(this, nullptr);
}

void FrmSplash::SetProgressText(const QString& NewText) {
  loading_->setText(NewText);
  // repaint paints synchronously, so the text shows even while the caller keeps the event loop
  // busy; a hidden splash just stores the text.
  if (isVisible()) repaint();  // at once, while the caller goes on with the next step
}

QString FrmSplash::progressText() const { return loading_->text(); }
QString FrmSplash::versionText() const { return version_->text(); }

void FrmSplash::InitAnim() {
  // An empty clip folder means the folder of the running program.
  const QString folder = clipFolder_.isEmpty() ? programFolder() : clipFolder_;
  if (anim_->OpenOrHide(clipPath(folder))) {
    anim_->show();
    anim_->Play(-1);
  }
}

// --- about ---

FrmAbout::FrmAbout(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("frmAbout"));
  setWindowTitle(QStringLiteral("О программе Korvane Manager 2008"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kGrey);
  setPalette(pal);
  auto* grid = new QGridLayout(this);
  grid->addWidget(productName(this), 0, 0, 1, 2);
  grid->addWidget(picture(this), 1, 0, 2, 1);
  version_ = new QLabel(QStringLiteral("Версия ") + programVersion(), this);
  version_->setObjectName(QStringLiteral("lblVersion"));
  version_->setFont(QFont(QStringLiteral("Tahoma"), 10));
  grid->addWidget(version_, 1, 1);
  // The year is taken from the current date when the window is built.
  auto* disclaimer = new QLabel(
      QStringLiteral("This program is protected by copyright law. Copying or distributing it, or any part of it, "
                     "without permission is prohibited. © Korvane, Ltd. %1").arg(QDate::currentDate().year()),
      this);
  disclaimer->setObjectName(QStringLiteral("lblDisclaimer"));
  disclaimer->setFont(QFont(QStringLiteral("Tahoma"), 8));
  disclaimer->setWordWrap(true);
  disclaimer->setMaximumWidth(380);
  grid->addWidget(disclaimer, 2, 1);
  auto* buttons = new QHBoxLayout;
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("cmdOk"));
  ok->setDefault(true);
  auto* sys = new QPushButton(QStringLiteral("System Info..."), this);
  sys->setObjectName(QStringLiteral("cmdSysInfo"));
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(sys);
  grid->addLayout(buttons, 3, 0, 1, 2);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  // The system-information button leaves the dialog open; only OK accepts it.
  connect(sys, &QPushButton::clicked, this, &FrmAbout::StartSysInfo);
  centreOn(this, owner);
}

QString FrmAbout::versionText() const { return version_->text(); }

void FrmAbout::setMessageHook(MessageHook hook) { aboutHook() = std::move(hook); }

bool FrmAbout::GetKeyValue(const QString& KeyRoot, const QString& KeyName, const QString& SubKeyRef, QString& KeyVal) {
  // Cleared first, so every false return leaves KeyVal empty.
  KeyVal.clear();
  try {
    // Any root that does not contain "LOCAL_MACHINE" in any letter case reads the current user's
    // hive.
    const bool machine = KeyRoot.contains(QLatin1String("LOCAL_MACHINE"), Qt::CaseInsensitive);
    kv::reg::Store store(machine ? kv::reg::Hive::LocalMachine : kv::reg::Hive::CurrentUser);
    const std::optional<kv::Value> v = store.read(KeyName, SubKeyRef);
    if (!v) return false;
    // A value that exists but is not a string still returns true, with empty text.
    QString text = v->isString() ? v->toString() : QString();
    // One trailing NUL character is dropped, if present.
    if (text.endsWith(QChar(0))) text.chop(1);
    KeyVal = text;
    return true;
  } catch (const kv::AutomationError&) {
    return false;
  }
}

// The program that the machine's registry names (two values, read with GetKeyValue);
// without one, or when it cannot be started, the user is told.
void FrmAbout::StartSysInfo() {
  // Every lookup made for the program goes to the local machine's hive.
  const QString program = kv::sys::systemInformationProgram([](const QString& key, const QString& value, QString& text) {
    return GetKeyValue(QStringLiteral("HKEY_LOCAL_MACHINE"), key, value, text);
  });
  const kv::sys::SystemInformationResult r = kv::sys::startSystemInformation(program);
  if (r.started) return;
  const QString text = QStringLiteral("System Information Is Unavailable At This Time");
  // With a hook set, no box is shown; the hook receives the fixed text and the start failure's
  // message as detail.
  if (aboutHook()) {
    aboutHook()(text, r.message);
    return;
  }
  QMessageBox box(QMessageBox::Information, windowTitle(), text, QMessageBox::Ok, this);
  box.setInformativeText(r.message);
  box.exec();
}

}  // namespace kv::shell
