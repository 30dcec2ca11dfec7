#pragma once
// Host windows: AddMDIWindow (the MDI frame) and AddMDIChildWindow (a child window
// inside the frame). The interface library builds its windows in them: it gives each
// window a script host (RunObject), a name and an event flag, places controls created
// by ProgID into it (LoadControlEx) and runs script procedures (RunProcedure). The
// window reports its own events to the script as procedures named after the window
// ("<WindowName>_Load", "_Resize", "_QueryUnload" ...); events with parameters pass a
// property collection whose Cancel, KeyCode or KeyAscii the script may change.
//
// Everything outside the window (the script host, the service object, the controls)
// is reached by member name.

#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

#include "automation/value.h"
#include "components/dispatch.h"
#include "kv_shell_export.h"

class QMenuBar;
class QStatusBar;

namespace kv::shell {

// VB-style shift mask and key code of a key event.
int vbShiftMask(Qt::KeyboardModifiers modifiers);
int vbKeyCode(int qtKey);

// A control placed into a host window, with the properties the window adds to it
// (Name, Left, Top, Width, Height in twips, Visible, Enabled, Object). Other members
// go to the control itself; its signals come out as automationEvent(name, args).
// Until code moves or sizes it, the site fills its container.
class KV_SHELL_EXPORT ControlSite : public QWidget, public kv::com::Dispatch {
  Q_OBJECT
 public:
  ControlSite(const QString& name, std::shared_ptr<QObject> control, QWidget* container);
  ~ControlSite() override;
  QString name() const { return objectName(); }
  QObject* control() const { return control_.get(); }
  QWidget* controlWidget() const;
  bool fills() const { return fill_; }
  void fillContainer();

  kv::com::MemberKind memberKind(const QString& name) override;
  kv::Value invoke(kv::com::Invocation& call) override;

 signals:
  void automationEvent(const QString& name, const std::vector<kv::Value>& args);

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  std::shared_ptr<QObject> control_;
  std::unique_ptr<kv::com::SignalRelay> relay_;
  bool fill_ = true;
};

class KV_SHELL_EXPORT HostWindow : public QWidget {
  Q_OBJECT
  // Show and Hide, as a form has them.
  Q_CLASSINFO("KvInheritedMembers", "show,hide")
  Q_PROPERTY(kv::Value RunObject READ runObject WRITE setRunObject)
  Q_PROPERTY(kv::Value vParent READ vParent WRITE setVParent)
  Q_PROPERTY(int WinType READ winType WRITE setWinType)
  Q_PROPERTY(bool UseEvents READ useEvents WRITE setUseEvents)
  Q_PROPERTY(QString WindowName READ windowName WRITE setWindowName)
  Q_PROPERTY(QString Caption READ caption WRITE setCaption)

 public:
  // `service` is the common service object (log, property collections).
  explicit HostWindow(QObject* service, QWidget* parent = nullptr);
  ~HostWindow() override;

  kv::Value runObject() const { return runObject_; }
  void setRunObject(const kv::Value& v) { runObject_ = v; }
  kv::Value vParent() const { return vParent_; }
  void setVParent(const kv::Value& v) { vParent_ = v; }
  int winType() const { return winType_; }
  void setWinType(int t) { winType_ = t; }
  bool useEvents() const { return useEvents_; }
  void setUseEvents(bool b) { useEvents_ = b; }
  QString windowName() const { return windowName_; }
  void setWindowName(const QString& n) { windowName_ = n; }
  virtual QString caption() const { return windowTitle(); }
  virtual void setCaption(const QString& c) { setWindowTitle(c); }

  // Runs a script procedure with up to five values (more: logged, nothing runs).
  // False without a script host or when the procedure failed.
  bool runProcedure(const QString& procedure, const std::vector<kv::Value>& values);
  Q_INVOKABLE bool RunProcedure(const QString& ProcedureName) { return runProcedure(ProcedureName, {}); }
  Q_INVOKABLE bool RunProcedure(const QString& ProcedureName, const kv::Value& a1) { return runProcedure(ProcedureName, {a1}); }
  Q_INVOKABLE bool RunProcedure(const QString& ProcedureName, const kv::Value& a1, const kv::Value& a2) {
    return runProcedure(ProcedureName, {a1, a2});
  }
  Q_INVOKABLE bool RunProcedure(const QString& ProcedureName, const kv::Value& a1, const kv::Value& a2,
                                const kv::Value& a3) {
    return runProcedure(ProcedureName, {a1, a2, a3});
  }
  Q_INVOKABLE bool RunProcedure(const QString& ProcedureName, const kv::Value& a1, const kv::Value& a2,
                                const kv::Value& a3, const kv::Value& a4) {
    return runProcedure(ProcedureName, {a1, a2, a3, a4});
  }
  Q_INVOKABLE bool RunProcedure(const QString& ProcedureName, const kv::Value& a1, const kv::Value& a2,
                                const kv::Value& a3, const kv::Value& a4, const kv::Value& a5) {
    return runProcedure(ProcedureName, {a1, a2, a3, a4, a5});
  }
  Q_INVOKABLE bool RunProcedure(const QString& ProcedureName, const kv::Value& a1, const kv::Value& a2,
                                const kv::Value& a3, const kv::Value& a4, const kv::Value& a5, const kv::Value& a6) {
    return runProcedure(ProcedureName, {a1, a2, a3, a4, a5, a6});
  }
  Q_INVOKABLE bool RunProcedure(const QString& ProcedureName, const kv::Value& a1, const kv::Value& a2,
                                const kv::Value& a3, const kv::Value& a4, const kv::Value& a5, const kv::Value& a6,
                                const kv::Value& a7) {
    return runProcedure(ProcedureName, {a1, a2, a3, a4, a5, a6, a7});
  }

  // Creates the control of the ProgID under the name (inside Container, one of this
  // window's controls, when given), loads its event code into the script host and
  // registers it with the script. False when it could not be added.
  Q_INVOKABLE bool LoadControlEx(const QString& ProgramID, const QString& ControlName, const QString& EventsCode,
                                 short ControlType, QObject* Container);
  Q_INVOKABLE bool RemoveControl(const QString& ScrControlName, const QString& ControlName);
  Q_INVOKABLE void ClearContents();
  // The control of that name (as the window holds it), or null.
  Q_INVOKABLE QObject* Controls(const QString& Name) const;
  Q_INVOKABLE int ControlCount() const { return static_cast<int>(sites_.size()); }

  // Loads the window: the Load event (and, for a child window, its place in the
  // frame). Called once by the root window.
  virtual void load();
  // Closes the window from code: nothing is forwarded when the script host was
  // released first.
  void unload();
  bool isLoaded() const { return loaded_; }
  virtual void showWindow() { show(); }
  virtual void hideWindow() { hide(); }

  // The window the user sees (the frame itself, or the MDI sub-window of a child).
  virtual QWidget* outerWindow() { return this; }
  // Where controls go.
  virtual QWidget* clientArea() { return this; }

  // Event forwarding (public for the frame, which reports child activation).
  void forward(const QString& suffix);
  // Forwards an event with parameters; `params` holds (name, value) in order and
  // receives the value of `copyBack` after the call. Returns the copied-back value.
  std::optional<qint16> forwardWith(const QString& suffix, const std::vector<std::pair<QString, qint16>>& params,
                                    const QString& copyBack);
  bool canForward() const;

  // Asks the script whether the window may close (QueryUnload, then Unload). `mode`
  // is the VB unload mode (0 the user, 1 code, 4 the frame closes).
  bool queryClose(int mode);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void arrangeSites();

  QObject* scriptHost() const;
  void logError(int number, const QString& text) const;
  void logMessage(const QString& text) const;
  void loadStoredCode(QObject* section);
  ControlSite* site(const QString& name) const;

  QPointer<QObject> service_;
  kv::Value runObject_;
  kv::Value vParent_;
  int winType_ = 0;
  bool useEvents_ = false;
  QString windowName_;
  bool loaded_ = false;
  bool closingFromCode_ = false;
  std::vector<QPointer<ControlSite>> sites_;
};

// The MDI frame window: a menu bar ("MenuBar"), the MDI area ("MDIClient") and a
// status bar ("StatusBar"); its initial caption is "MDIForm1".
//
// It opens where the user last left it (the service object's setting "Main Window",
// "Placement"), maximised on a first start. A maximised child shows no title bar of
// its own: the frame's caption names it ("Caption - [Child]") and the menu bar's
// corner carries its minimise, restore and close buttons.
class KV_SHELL_EXPORT AddMDIWindow : public HostWindow {
  Q_OBJECT
 public:
  explicit AddMDIWindow(QObject* service, QWidget* parent = nullptr);
  ~AddMDIWindow() override;
  QMdiArea* mdiArea() const { return area_; }
  QMenuBar* menuBar() const { return menu_; }
  QStatusBar* statusBar() const { return status_; }
  QWidget* clientArea() override;
  void load() override;
  QString caption() const override { return caption_; }
  void setCaption(const QString& c) override;
  // Watches a child's window state (the maximised child's buttons and caption).
  void adoptSubWindow(QMdiSubWindow* sub);
  // The buttons of the maximised child in the menu bar's corner.
  QWidget* childButtons() const { return childButtons_; }

  // The frame that children of this process go into (the last one loaded).
  static AddMDIWindow* current();

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void childActivated(QMdiSubWindow* w);
  void maximisedChildChanged();
  void savePlacement();
  QMdiArea* area_ = nullptr;
  QMenuBar* menu_ = nullptr;
  QStatusBar* status_ = nullptr;
  QWidget* client_ = nullptr;
  QWidget* childButtons_ = nullptr;
  QString caption_;
  // The active sub-window, kept as a plain object: it is compared while sub-windows are
  // being destroyed, when it is no longer a sub-window.
  QPointer<QObject> active_;
};

// A child window inside the frame; its initial caption is "Form2".
class KV_SHELL_EXPORT AddMDIChildWindow : public HostWindow {
  Q_OBJECT
 public:
  explicit AddMDIChildWindow(QObject* service, QWidget* parent = nullptr);
  ~AddMDIChildWindow() override;
  void load() override;
  QWidget* outerWindow() override;
  void showWindow() override;
  void hideWindow() override;
  QMdiSubWindow* subWindow() const { return sub_; }
  // Showing or hiding the child (also through a late-bound Show or Hide) shows or
  // hides its sub-window in the frame.
  void setVisible(bool visible) override;
  // The size a new child gets in the frame (bounded there by the MDI area): at least
  // 800 x 520, and what its controls ask for (the analysis control: room for its
  // toolbar); the window has no layout, so without it the sub-window would shrink to
  // its title bar.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void fitToControls();
  QPointer<QMdiSubWindow> sub_;
  // The same window, only to recognise its events, which also arrive while it is being
  // destroyed (when it is no longer a sub-window); never dereferenced.
  const QObject* subEvents_ = nullptr;
  bool syncing_ = false;
  bool sized_ = false;  // the sub-window took its size from the controls at its first showing
};

}  // namespace kv::shell
