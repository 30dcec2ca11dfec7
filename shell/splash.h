#pragma once
// The splash window frmSplash (product name, version, progress text, animation) and
// the about window frmAbout (version, notice, system-information button). Both have
// the light grey background of the suite.

#include <QDialog>
#include <QString>
#include <QWidget>

#include <functional>

#include "kv_shell_export.h"

class QLabel;

namespace kv::widgets {
class Animation;
}

namespace kv::shell {

// "major.minor.revision" of the program.
KV_SHELL_EXPORT QString programVersion();
// The folder of the running program file.
QString programFolder();
// The clip path in a folder, without a doubled separator.
KV_SHELL_EXPORT QString clipPath(const QString& folder);

class KV_SHELL_EXPORT FrmSplash : public QWidget {
  Q_OBJECT
 public:
  explicit FrmSplash(QWidget* parent = nullptr);
  // The progress text; the window is repainted at once.
  Q_INVOKABLE void SetProgressText(const QString& NewText);
  // (Re)starts the animation; a missing clip leaves the splash without animation.
  Q_INVOKABLE void InitAnim();
  QString progressText() const;
  QString versionText() const;
  kv::widgets::Animation* animation() const { return anim_; }
  // Where InitAnim looks for the clip (the program folder unless set).
  void setClipFolder(const QString& folder) { clipFolder_ = folder; }

 private:
  QLabel* loading_ = nullptr;
  QLabel* version_ = nullptr;
  kv::widgets::Animation* anim_ = nullptr;
  QString clipFolder_;
};

class KV_SHELL_EXPORT FrmAbout : public QDialog {
  Q_OBJECT
 public:
  explicit FrmAbout(QWidget* owner = nullptr);
  // Starts the system-information program; says so when none exists.
  Q_INVOKABLE void StartSysInfo();
  // Reads a string value of the registry store ("HKEY_LOCAL_MACHINE" or
  // "HKEY_CURRENT_USER" as the root) into KeyVal; False (and "") when missing.
  static bool GetKeyValue(const QString& KeyRoot, const QString& KeyName, const QString& SubKeyRef, QString& KeyVal);
  QString versionText() const;

  // Tests see message boxes of the about window here instead.
  using MessageHook = std::function<void(const QString& text, const QString& detail)>;
  static void setMessageHook(MessageHook hook);

 private:
  QLabel* version_ = nullptr;
};

}  // namespace kv::shell
