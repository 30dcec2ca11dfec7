#pragma once
// The lost-connection window: counts down 30 seconds and then asks for a reconnect,
// again and again until it succeeds or the user gives up. A second timer paces the
// storing of a new link table.

#include <QDialog>

#include "kv_kmdde_export.h"

class QLabel;
class QPushButton;
class QTimer;

namespace kv::kmdde {

class KV_KMDDE_EXPORT frmNoneConnection : public QDialog {
  Q_OBJECT
 public:
  explicit frmNoneConnection(QWidget* parent = nullptr);

  QLabel* lblErrorDescription = nullptr;
  QLabel* lblTimer = nullptr;
  QPushButton* btnOk = nullptr;
  QPushButton* btnCancel = nullptr;
  QLabel* Image = nullptr;
  QTimer* tmrReturn = nullptr;
  QTimer* timerSend = nullptr;
  int SecondsElapsed = 0;

  static constexpr int kCountdown = 30;

  // Shows the window above all others and starts the countdown.
  void showTopmost();
  // Hides the window without raising any event (code paths, not the user).
  void hideQuietly();

 signals:
  void StartConnect();
  void StartStore();
  void ExitConnect();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  void tmrReturnTick();
  void onOk();
  void onCancel();
  bool quiet_ = false;
};

}  // namespace kv::kmdde
