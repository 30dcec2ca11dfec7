#pragma once
// frmAbout: the rate source's about window: product name, version, a notice, and a
// button that starts the system-information program or says that there is none.

#include <QDialog>
#include <QString>

#include "kv_ostrel_export.h"

class QLabel;
class QToolButton;

namespace kv::ostrel {

class KV_OSTREL_EXPORT frmAbout : public QDialog {
  Q_OBJECT
 public:
  explicit frmAbout(QWidget* owner = nullptr);

  QLabel* LblName = nullptr;
  QLabel* lblVersion = nullptr;
  QLabel* lblDisclaimer = nullptr;
  QLabel* imgLogo = nullptr;
  QToolButton* cmdOk = nullptr;
  QToolButton* cmdSysInfo = nullptr;

  // Starts the system-information program named in the machine settings, or tells
  // the user that none is available.
  void StartSysInfo();
  // A value below a key of the machine settings hive: text, or a 32-bit number as
  // decimal text; false (and KeyVal empty) when the key or value is missing.
  static bool GetKeyValue(const QString& KeyName, const QString& SubKeyRef, QString& KeyVal);

  static constexpr const char* kUnavailable = "System Information Is Unavailable At This Time";

 protected:
  void showEvent(QShowEvent* event) override;
};

}  // namespace kv::ostrel
