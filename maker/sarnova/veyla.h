#pragma once
// Sarnova.Veyla: the maker's interface library. It builds the user's windows in the
// host windows of the program that activates it: the main window (an MDI frame with a
// menu of the suite's windows, a status bar, the about, change-password, refresh and
// exit commands) and one child window per opened window, each with a control created
// by ProgID and driven by its own script host. Which windows exist, what each loads
// and its event code (JavaScript) come from the data file KorvaneWindows.json in the
// program folder.
//
// The program is reached only through its root window (Parent): GetMDIWindow,
// RemoveMDIWindow, RefreshDic and the event sink ObjectsEvents, to which the library
// reports "MainBrowser" events ("QueryUnload", "About", "ChangePassword") with a
// property bag (Properties("EventName"), Properties("Parameters")).

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>

#include "automation/value.h"
#include "kv_sarnova_export.h"

class QMdiArea;
class QMenu;

namespace kv::script {
class ScriptHost;
}
namespace kv::com {
class ObjectCreation;
}

namespace kv::sarnova {

// One item of an event bag: a value that the receiver may change.
class EventItem : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString Name READ name)
  Q_PROPERTY(kv::Value Value READ value WRITE setValue)
 public:
  EventItem(const QString& name, const kv::Value& value, QObject* parent) : QObject(parent), name_(name), value_(value) {}
  QString name() const { return name_; }
  kv::Value value() const { return value_; }
  void setValue(const kv::Value& v) { value_ = v; }

 private:
  QString name_;
  kv::Value value_;
};

// The property bag of a reported event: Properties(Name) gives the item (null when
// there is none); names compare without regard to case.
class KV_SARNOVA_EXPORT EventBag : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE QObject* Properties(const QString& Name) const;
  EventItem* add(const QString& name, const kv::Value& value);
  kv::Value value(const QString& name) const;

 private:
  QList<EventItem*> items_;
};

// The library's form object; the program sets its vParent to the root window.
class FormObject : public QObject {
  Q_OBJECT
  Q_PROPERTY(kv::Value vParent READ vParent WRITE setVParent)
 public:
  using QObject::QObject;
  kv::Value vParent() const { return vParent_; }
  void setVParent(const kv::Value& v) { vParent_ = v; }

 private:
  kv::Value vParent_;
};

// One entry of the data file.
struct WindowDef {
  QString key;          // window name, prefix of its script procedures
  QString caption;      // window caption and menu text
  QString menu;         // menu group
  QString kind;         // "control" (a host window with a control) or "object" (a program window)
  QString progId;
  QString control;      // control name
  int controlType = 0;
  int windowType = -1;  // the analysis window type, -1 for others
  QString code;         // event code (JavaScript)
  QString show = QStringLiteral("Show");  // "object": the method that shows its window
};

// Reads the data file; throws AutomationError (53 missing, 13 malformed).
struct KV_SARNOVA_EXPORT Catalogue {
  QString frameName;
  QString frameCaption;
  QString frameCode;
  QList<WindowDef> windows;
  static Catalogue load(const QString& path);
  const WindowDef* find(const QString& keyOrCaption) const;
};

class KV_SARNOVA_EXPORT Veyla : public QObject {
  Q_OBJECT
  Q_PROPERTY(kv::Value Version READ version)
  Q_PROPERTY(QObject* Parent READ parentObject WRITE setParentObject)
  Q_PROPERTY(bool WithProgress READ withProgress WRITE setWithProgress)
  Q_PROPERTY(QObject* FormObject READ formObject)
  Q_PROPERTY(QString StatusText READ statusText WRITE setStatusText)
  Q_PROPERTY(QString UserName READ userName)
  Q_PROPERTY(int OwnID READ ownId)

 public:
  explicit Veyla(QObject* parent = nullptr);
  ~Veyla() override;

  // The longest the main window's thread waits for the server of a program window of
  // another process (the rates window), as the suite's windows wait for their servers.
  static constexpr int kServerWaitMs = 5000;

  kv::Value version() const;
  QObject* parentObject() const { return parent_.data(); }
  void setParentObject(QObject* p) { parent_ = p; }
  bool withProgress() const { return withProgress_; }
  void setWithProgress(bool b) { withProgress_ = b; }
  QObject* formObject() { return &form_; }
  QString statusText() const { return status_; }
  void setStatusText(const QString& text);
  QString userName() const;
  int ownId() const { return ownId_; }

  // Builds the main window and opens the windows of the stored user settings.
  Q_INVOKABLE bool Activate(bool FlagUserSettings, int& Own_ID);
  // Closes every window of the interface.
  Q_INVOKABLE bool UnloadAll();
  // Opens (or brings up) the window of the data file's key or caption.
  Q_INVOKABLE bool OpenWindow(const QString& Key);
  Q_INVOKABLE bool CloseWindow(const QString& Key);
  // The main window's QueryUnload from its script: reported to the program, whose
  // answer (Cancel) goes back into the collection.
  Q_INVOKABLE void FrameQueryUnload(QObject* Parameters);
  Q_INVOKABLE void About();
  Q_INVOKABLE void ChangePassword();
  Q_INVOKABLE void RefreshDictionaries();
  Q_INVOKABLE void Exit();

  const Catalogue& catalogue() const { return catalogue_; }
  QObject* frame() const { return frame_.data(); }
  // The catalogue file (KorvaneWindows.json in the program folder unless set).
  static QString catalogPath();
  static void setCatalogPath(const QString& path);

 private:
  bool raiseEvent(const QString& event, EventBag* parameters);
  void buildMenu();
  void fillWindowMenu(QMenu* menu, QMdiArea* area);
  void applyUserSettings(int ownId);
  kv::script::ScriptHost* newScriptHost(const QString& key);
  void unloadProcedure(const QString& key);
  // Program windows of other processes (kind "object"): created without a wait of the
  // window's thread, shown with a bounded one.
  bool openObjectWindow(const WindowDef& d);
  void objectWindowCreated(const QString& key, kv::com::ObjectCreation* creation);
  void dropLater(std::unique_ptr<kv::com::ObjectCreation> creation);
  bool takeObjectWindow(const WindowDef& d, kv::com::ObjectCreation& creation);
  bool showObjectWindow(const WindowDef& d);
  void tellNotOpened(const WindowDef& d, const QString& why);
  // The library's log ("Sarnova_" of the maker's service object): what the status text
  // says in words, with the details behind it. Failures to log are ignored.
  void logError(int number, const QString& text);

  QPointer<QObject> parent_;
  bool withProgress_ = true;
  FormObject form_;
  QString status_;
  int ownId_ = 0;
  Catalogue catalogue_;
  QPointer<QObject> frame_;
  std::map<QString, std::shared_ptr<kv::script::ScriptHost>> hosts_;  // by lower-case key
  std::map<QString, std::shared_ptr<QObject>> objects_;               // program windows by key
  // Program windows whose object is on its way, by key; `late`: its server did not
  // answer within kServerWaitMs, the user was told, and its answer is awaited on.
  struct Creation {
    std::unique_ptr<kv::com::ObjectCreation> creation;
    bool late = false;
  };
  std::map<QString, Creation> creations_;
  std::map<QString, QPointer<QObject>> windows_;                      // host windows by key
  std::shared_ptr<QObject> log_;                                      // made on first use
};

}  // namespace kv::sarnova
