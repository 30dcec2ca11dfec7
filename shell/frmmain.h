#pragma once
// frmMain: the hidden root window. The interface library gets it as its parent and
// calls its members by name: its event sink ObjectsEvents, the registry of host
// windows (GetMDIWindow, RemoveMDIWindow), the splash window, and the requests to
// close, refresh the dictionaries, show the about box and change the password. A
// close or refresh request only sets FlagRefrshDic and arms the 1 ms timer, so the
// work happens after the library's call has returned.

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <vector>

#include "automation/value.h"
#include "kv_shell_export.h"

namespace kv::shell {

class MainModule;
class HostWindow;

class KV_SHELL_EXPORT FrmMain : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool FlagRefrshDic READ flagRefrshDic WRITE setFlagRefrshDic)
  Q_PROPERTY(QObject* WindowCol READ windowCol)

 public:
  explicit FrmMain(MainModule& module);
  ~FrmMain() override;

  bool flagRefrshDic() const { return flagRefrshDic_; }
  void setFlagRefrshDic(bool b) { flagRefrshDic_ = b; }
  // The registry (a property collection of the service object), or null before its
  // first use.
  QObject* windowCol() const { return windowCol_.get(); }
  QTimer& timerUnload() { return timer_; }

  Q_INVOKABLE bool ObjectsEvents(const QString& ObjectName, QObject* EventParams);
  Q_INVOKABLE void RefreshDic();
  Q_INVOKABLE bool CheckUpdatesPlatform(bool AutoUpdate, bool AutoStart);
  Q_INVOKABLE void ShowAbout();
  Q_INVOKABLE bool QueryUnload();
  Q_INVOKABLE void ChangePassword();
  Q_INVOKABLE void SetProgressText(const QString& PrText);
  Q_INVOKABLE void ShowSplash();
  Q_INVOKABLE void UnloadSplash();
  Q_INVOKABLE QObject* GetMDIWindow(const QString& WinName, bool UseEvents, int WinType, const kv::Value& RunObject);
  Q_INVOKABLE void RemoveMDIWindow(const QString& WinName);

  // The host window registered under the name, or null.
  HostWindow* hostWindow(const QString& name) const;

 private:
  void timerTick();
  void closeWindow(HostWindow* w);

  MainModule& module_;
  bool flagRefrshDic_ = false;
  std::unique_ptr<QObject> windowCol_;
  std::vector<QPointer<HostWindow>> windows_;  // owned here
  QTimer timer_;
};

}  // namespace kv::shell
