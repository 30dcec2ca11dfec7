#pragma once
// The life of the KorvaneManager2009 process: start-up (service object, log, splash,
// logon, optional reset of the stored interface settings, dictionaries, the user's
// role, the interface library and the root window), shutdown and the dictionary
// refresh. Every outside object is created by ProgID and reached by member name.
//
// "Ending the process" goes through terminate(): the default ends it at once; tests
// replace it and get a ProcessExit thrown back to the entry point instead.

#include <QFileSystemWatcher>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "automation/value.h"
#include "shell/frmmain.h"
#include "shell/splash.h"
#include "kv_shell_export.h"

namespace kv::shell {

// Thrown after a replaced end-of-process hook returned (never in the real program).
struct ProcessExit {
  int code = 0;
};

class KV_SHELL_EXPORT MainModule {
 public:
  // The close's one wait, once everything is released, before the process ends. What
  // the close asks of other processes before it (the rate sources' ShutDown, the
  // program windows') is sent without waiting for an answer, after the layouts are
  // saved: a close whose servers hang still ends within the 10 s that kv-bus gives a
  // command at a session's end.
  static constexpr int kCloseWaitMs = 5000;

  MainModule();
  ~MainModule();
  MainModule(const MainModule&) = delete;
  MainModule& operator=(const MainModule&) = delete;

  // --- hooks (tests) ---
  std::function<void(int code)> terminateHook;             // default: end the process
  std::function<void(int ms)> sleepHook;                   // default: block the thread
  std::function<void(const QString& text)> systemMessage;  // the box before the service object exists
  std::function<void()> aboutHook;                         // default: the about window, modal
  QString programPath;                                     // default: the running program file
  // Told true when the root window is loaded (a close path exists) and false when it
  // goes: the program's entry point lets signals wait for closeOnSignal only then.
  std::function<void(bool loaded)> interfaceChanged;

  // Start-up. nullopt when the program runs on (event loop); else the exit code of
  // an ended process (only seen when terminateHook returns).
  std::optional<int> Main(const QString& commandLine);

  bool ActivateServiceLibrary();
  bool ActivateDataBaseLibrary();
  bool ActivateDictionaryLibrary();
  bool LoadInterface();
  int GetUserRoleID();
  void UnloadMainLibrary();
  void UnloadMainForm();
  void DeactivateApplication();
  void RefreshDictionary();
  void ShowAboutBox();
  bool CheckUpdates(bool AutoUpdate, bool AutoStart) const;
  void ClearUserSettings();

  // The root window's timer tick: refresh, or shut down and end the process.
  void timerTick(bool refresh);
  // A signal that ends the program from outside (a session's end, a closed terminal,
  // Ctrl-C): the program closes as on File > Exit, through the root window's close
  // request, settings saved and servers released. Once the close is armed or under
  // way, further signals change nothing. While no interface is loaded the signal ends
  // the process at once, by its default action.
  void closeOnSignal(int signo);

  // --- state ---
  QObject* serviceLibrary() const { return service_.get(); }
  QObject* dataBaseLibrary() const { return database_.get(); }
  QObject* dictionaryLibrary() const { return dictionary_.get(); }
  QObject* mainLibrary() const { return main_.get(); }
  FrmMain* mainForm() const { return mainForm_.data(); }
  int ownId() const { return ownId_; }
  // The splash window, loaded (not shown) on first use.
  FrmSplash* splash();
  FrmSplash* splashIfLoaded() const { return splash_.data(); }
  void unloadSplash();

  // Late-bound helpers on the service object (errors ignored).
  void log(const QString& text);
  void logError(int number, const QString& text);
  // An OK box; icon 2 is a warning.
  int msgActivate(const QString& text, int icon = 1);

  // Tells the user (a box and a log line) of the settings files found damaged and set
  // aside, by this or another program, since the last time any program told it: at
  // start-up, and while the program runs, on each change of the settings folder.
  void tellDamagedSettings();

 private:
  [[noreturn]] void endProcess(int code);
  void sleep(int ms);
  void setProgress(const QString& text);
  void showSplashTopmost();
  void watchSettings();

  std::shared_ptr<QObject> service_;
  std::shared_ptr<QObject> database_;
  std::shared_ptr<QObject> dictionary_;
  std::shared_ptr<QObject> main_;
  QPointer<FrmMain> mainForm_;
  QPointer<FrmSplash> splash_;
  std::unique_ptr<QFileSystemWatcher> settingsWatcher_;
  bool telling_ = false;
  bool closing_ = false;  // DeactivateApplication is ending the process
  int ownId_ = 1003;
};

}  // namespace kv::shell
