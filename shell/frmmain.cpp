/*
 * Implements the hidden root window that the interface library calls by name. It answers the
 * library's events, keeps a named registry of host windows created on demand, and drives the
 * splash window. Close and dictionary-refresh requests are deferred to one tick of a repeating 1
 * ms timer, which passes flagRefrshDic_ to the main module. The registry is a property collection
 * from the service library that maps names to host windows, while windows_ holds the same windows
 * for deletion. Opening a window adds it to both, and closing removes it from both, children
 * before frames.
 */
#include "shell/frmmain.h"

#include <algorithm>

#include "automation/error.h"
#include "components/dispatch.h"
#include "shell/hostwindow.h"
#include "shell/mainmod.h"
#include "shell/splash.h"
#include "system/system.h"

namespace kv::shell {

using kv::com::call;
using kv::com::getProperty;

FrmMain::FrmMain(MainModule& module) : module_(module) {
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("Korvane Manager 2009"));
  timer_.setInterval(1);
  timer_.setSingleShot(false);
  connect(&timer_, &QTimer::timeout, this, &FrmMain::timerTick);
}

FrmMain::~FrmMain() {
  timer_.stop();
  // Children first: a frame takes the children inside it along.
  for (auto& w : windows_)
    if (w && !qobject_cast<AddMDIWindow*>(w.data())) delete w->outerWindow();
  for (auto& w : windows_) delete w.data();
  windows_.clear();
}

bool FrmMain::ObjectsEvents(const QString& ObjectName, QObject* EventParams) {
  // A null parameter object reports the event as unhandled; every other call returns true,
  // whatever the event or its outcome.
  if (!EventParams) return false;
  if (ObjectName.toUpper() == QLatin1String("MAINBROWSER")) {
    kv::Steps steps;
    QString event;
    steps([&] {
      // The event name is the Value of the parameters' 'EventName' property, upper-cased so the
      // comparison ignores case. If the read fails, event stays empty and no branch below matches.
      QObject* item = getProperty(EventParams, QStringLiteral("Properties"), {kv::Value(QStringLiteral("EventName"))}).toObject();
      event = getProperty(item, QStringLiteral("Value")).toString().toUpper();
    });
    if (event == QLatin1String("QUERYUNLOAD")) {
      steps([&] {
        QObject* item = getProperty(EventParams, QStringLiteral("Properties"), {kv::Value(QStringLiteral("Parameters"))}).toObject();
        QObject* params = getProperty(item, QStringLiteral("Value")).toObject();
        // Setting the library's Cancel parameter to true refuses its own unload; the close is
        // carried out later by the timer tick, with the refresh flag cleared.
        QObject* cancel = getProperty(params, QStringLiteral("Properties"), {kv::Value(QStringLiteral("Cancel"))}).toObject();
        kv::com::setProperty(cancel, QStringLiteral("Value"), kv::Value(true));
      });
      steps([&] {
        flagRefrshDic_ = false;
        timer_.start();
      });
    } else if (event == QLatin1String("ABOUT")) {
      steps([&] { module_.ShowAboutBox(); });
    } else if (event == QLatin1String("CHANGEPASSWORD")) {
      steps([&] { call(module_.dataBaseLibrary(), QStringLiteral("ChangePasswordSQL")); });
    }
  }
  return true;
}

void FrmMain::RefreshDic() {
  // The flag tells the module's timerTick to refresh the dictionaries rather than close;
  // QueryUnload clears it for the same timer.
  flagRefrshDic_ = true;
  timer_.start();
}

bool FrmMain::CheckUpdatesPlatform(bool AutoUpdate, bool AutoStart) { return module_.CheckUpdates(AutoUpdate, AutoStart); }

void FrmMain::ShowAbout() {
  kv::Steps steps;
  steps([&] { module_.ShowAboutBox(); });
}

bool FrmMain::QueryUnload() {
  flagRefrshDic_ = false;
  timer_.start();
  return true;
}

void FrmMain::ChangePassword() {
  kv::Steps steps;
  steps([&] { call(module_.dataBaseLibrary(), QStringLiteral("ChangePasswordSQL")); });
}

void FrmMain::SetProgressText(const QString& PrText) {
  kv::Steps steps;
  steps([&] { module_.splash()->SetProgressText(PrText); });
}

void FrmMain::ShowSplash() {
  kv::Steps steps;
  FrmSplash* s = module_.splash();
  steps([&] { s->show(); });
  steps([&] { kv::sys::setTopmost(s, true); });
  steps([&] { s->InitAnim(); });
  steps([&] { s->repaint(); });
}

void FrmMain::UnloadSplash() {
  kv::Steps steps;
  steps([&] { module_.splash()->hide(); });
}

void FrmMain::timerTick() {
  timer_.stop();  // one tick per request
  module_.timerTick(flagRefrshDic_);
}

HostWindow* FrmMain::hostWindow(const QString& name) const {
  // Looks the name up through the collection's Find and casts the item's Value back. An entry
  // whose value is not a HostWindow, or any automation error, yields null.
  if (!windowCol_) return nullptr;
  try {
    const kv::Value item = call(windowCol_.get(), QStringLiteral("Find"), {kv::Value(name)});
    if (!item.isObject() || !item.toObject()) return nullptr;
    return qobject_cast<HostWindow*>(getProperty(item.toObject(), QStringLiteral("Value")).toObject());
  } catch (const kv::AutomationError&) {
    return nullptr;
  }
}

QObject* FrmMain::GetMDIWindow(const QString& WinName, bool UseEvents, int WinType, const kv::Value& RunObject) {
  kv::Steps steps;
  steps([&] {
    // The collection is fetched on first use. It is kept, and owned, only when it came without a
    // QObject parent, since a parented one is deleted by its parent.
    if (!windowCol_) {
      QObject* coll = call(module_.serviceLibrary(), QStringLiteral("GetKMProperties")).toObject();
      if (coll && !coll->parent()) windowCol_.reset(coll);
    }
  });
  // Without an ownerless collection nothing can be registered, and the call returns null.
  if (!windowCol_) return nullptr;
  bool found = false;
  steps([&] {
    const kv::Value item = call(windowCol_.get(), QStringLiteral("Find"), {kv::Value(WinName)});
    found = item.isObject() && item.toObject();
  });
  if (!found) {
    HostWindow* w = nullptr;
    steps([&] {
      // Any non-zero WinType makes a child window; 0 makes a frame.
      if (WinType != 0) w = new AddMDIChildWindow(module_.serviceLibrary());
      else w = new AddMDIWindow(module_.serviceLibrary());
      // The window is recorded for deletion before it is configured, so one whose later steps fail
      // is still freed by the destructor.
      windows_.push_back(w);
    });
    if (w) {
      steps([&] { w->setWinType(WinType); });
      steps([&] { w->setRunObject(RunObject); });
      steps([&] { w->setWindowName(WinName); });
      steps([&] { w->setUseEvents(UseEvents); });
      // The run object, name and event flag are set before load() because load forwards the
      // script's _Load event, and forwarding needs all three.
      steps([&] { w->load(); });
      steps([&] { call(windowCol_.get(), QStringLiteral("Add"), {kv::Value(WinName), kv::Value::object(w)}); });
    }
  }
  // For a name already registered, the existing window is returned and the other arguments are
  // ignored.
  return hostWindow(WinName);
}

void FrmMain::closeWindow(HostWindow* w) {
  if (!w) return;
  kv::Steps steps;
  steps([&] { w->ClearContents(); });
  // With the run object cleared, the close that unload triggers forwards no _QueryUnload or
  // _Unload, so the script cannot refuse it.
  steps([&] { w->setRunObject(kv::Value::nothing()); });
  steps([&] { w->setVParent(kv::Value::nothing()); });
  steps([&] { w->unload(); });
  // Entries whose windows are already gone are swept out at the same time.
  std::erase_if(windows_, [w](const QPointer<HostWindow>& p) { return p.data() == w || !p; });
  delete w->outerWindow();  // the sub-window of a child, which takes the child along
}

void FrmMain::RemoveMDIWindow(const QString& WinName) {
  if (!windowCol_) return;
  kv::Steps steps;
  int count = 0;
  // An empty registry ends the call before the collection is walked.
  steps([&] { count = getProperty(windowCol_.get(), QStringLiteral("Count")).toInt32(); });
  if (count == 0) return;
  // An empty name closes every registered window and then clears the registry.
  if (WinName.isEmpty()) {
    std::vector<QPointer<HostWindow>> all;
    steps([&] {
      const kv::Value items = getProperty(windowCol_.get(), QStringLiteral("PropCollection"));
      if (!items.isArray()) return;
      for (const kv::Value& v : items.toArray().cells()) {
        QObject* item = v.isObject() ? v.toObject() : nullptr;
        if (!item) continue;
        HostWindow* w = nullptr;
        steps([&] { w = qobject_cast<HostWindow*>(getProperty(item, QStringLiteral("Value")).toObject()); });
        // Each entry's Value is emptied before its window is closed, so the collection no longer
        // refers to a window that is about to be deleted.
        steps([&] { kv::com::setProperty(item, QStringLiteral("Value"), kv::Value::nothing()); });
        if (w) all.push_back(w);
      }
    });
    // Children first: closing a frame takes the children inside it along.
    std::stable_partition(all.begin(), all.end(),
                          [](const QPointer<HostWindow>& w) { return !qobject_cast<AddMDIWindow*>(w.data()); });
    for (auto& w : all)
      if (w) closeWindow(w.data());
    steps([&] { call(windowCol_.get(), QStringLiteral("Clear")); });
    return;
  }
  bool found = false;
  steps([&] {
    const kv::Value item = call(windowCol_.get(), QStringLiteral("Find"), {kv::Value(WinName)});
    found = item.isObject() && item.toObject();
  });
  if (!found) return;
  closeWindow(hostWindow(WinName));  // a window already gone only leaves its entry
  steps([&] { call(windowCol_.get(), QStringLiteral("Remove"), {kv::Value(WinName)}); });
}

}  // namespace kv::shell
