/*
 * Builds the user's interface inside the windows of the program set as Parent, from a JSON window
 * list that Activate loads once into catalogue_. Activate gets the main frame from the program
 * through GetMDIWindow, builds its menus and can reopen the windows named in the stored user
 * settings. OpenWindow looks an entry up by key or caption and goes one of two ways. A "control"
 * entry gets a host window from the program with a fresh script host and its control loaded into
 * it. An "object" entry is created in another process without blocking, kept in creations_ until
 * it finishes and then in objects_. The maps hosts_, windows_, objects_ and creations_ share the
 * lower-cased, trimmed key, and CloseWindow and UnloadAll run each window's "_Unload" procedure
 * before they ask the program to remove it.
 */
#include "sarnova/veyla.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QWidget>

#include "ado/command.h"
#include "automation/error.h"
#include "components/component.h"
#include "components/dbus.h"
#include "components/dispatch.h"
#include "marlowin/logon.h"
#include "script/scripthost.h"
#include "automation/text.h"

namespace kv::sarnova {

using kv::com::call;
using kv::com::getProperty;

namespace {

// Function-local static, so a path set through setCatalogPath holds for every instance and stays
// empty until someone sets it.
QString& catalogOverride() {
  static QString path;
  return path;
}

// Trims and lower-cases, so " Rates" and "rates" give the same map key; every map and name
// comparison in this file goes through this form.
QString lower(const QString& s) { return s.trimmed().toLower(); }

}  // namespace

// --- event bag ---

QObject* EventBag::Properties(const QString& Name) const {
  // Linear scan in insertion order, so with duplicate names the item added first is returned.
  for (EventItem* i : items_)
    if (i->name().compare(Name, Qt::CaseInsensitive) == 0) return i;
  return nullptr;
}

EventItem* EventBag::add(const QString& name, const kv::Value& value) {
  // The item is parented to the bag and Qt deletes it with the bag; items_ only lists the items
  // and does not own them.
  auto* item = new EventItem(name, value, this);
  items_.push_back(item);
  return item;
}

kv::Value EventBag::value(const QString& name) const {
  // An unknown name gives a default-constructed Value rather than an error.
  if (auto* i = qobject_cast<EventItem*>(Properties(name))) return i->value();
  return {};
}

// --- catalogue ---

Catalogue Catalogue::load(const QString& path) {
  // Any failure raises instead of returning a partial catalogue, so the caller's catalogue_ keeps
  // its old value.
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) kv::raise(53, QStringLiteral("The window list \"%1\" cannot be read.").arg(path));
  QJsonParseError pe;
  const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &pe);
  // Raises in two cases: a parse error, or a valid document whose top level is not an object (an
  // array, for example). The message carries the parser's text and byte offset.
  if (pe.error != QJsonParseError::NoError || !doc.isObject())
    kv::raise(13, kv::fillIn(QStringLiteral("The window list \"%1\" is damaged: %2 at offset %3."), path, pe.errorString(), pe.offset));
  const QJsonObject root = doc.object();
  Catalogue c;
  // A missing "frame" gives an empty object, so each frame field below takes its default.
  const QJsonObject frame = root.value(QStringLiteral("frame")).toObject();
  c.frameName = frame.value(QStringLiteral("name")).toString(QStringLiteral("MainBrowser"));
  c.frameCaption = frame.value(QStringLiteral("caption")).toString(QStringLiteral("Korvane Manager 2009"));
  c.frameCode = frame.value(QStringLiteral("code")).toString();
  for (const QJsonValue& v : root.value(QStringLiteral("windows")).toArray()) {
    const QJsonObject o = v.toObject();
    WindowDef d;
    d.key = o.value(QStringLiteral("key")).toString();
    // Defaults are applied per field; for example {"key":"Deals","progId":"A.B"} gets caption
    // "Deals", menu "Windows", kind "control", controlType 0, windowType -1 and show "Show".
    d.caption = o.value(QStringLiteral("caption")).toString(d.key);
    d.menu = o.value(QStringLiteral("menu")).toString(QStringLiteral("Windows"));
    d.kind = o.value(QStringLiteral("kind")).toString(QStringLiteral("control"));
    d.progId = o.value(QStringLiteral("progId")).toString();
    d.control = o.value(QStringLiteral("control")).toString();
    d.controlType = o.value(QStringLiteral("controlType")).toInt(0);
    d.windowType = o.value(QStringLiteral("windowType")).toInt(-1);
    d.show = o.value(QStringLiteral("show")).toString(QStringLiteral("Show"));
    const QJsonValue code = o.value(QStringLiteral("code"));
    // Code may be written as an array of lines joined with newlines; for example ["a();","b();"]
    // becomes "a();\nb();". Any other non-string value gives empty code.
    if (code.isArray()) {
      QStringList lines;
      for (const QJsonValue& l : code.toArray()) lines << l.toString();
      d.code = lines.join(QLatin1Char('\n'));
    } else {
      d.code = code.toString();
    }
    // Checked after the entry is read. One bad entry fails the whole load, and the entries already
    // gathered in the local c are discarded.
    if (d.key.isEmpty() || d.progId.isEmpty())
      kv::raise(13, QStringLiteral("The window list \"%1\" has an entry without key or ProgID.").arg(path));
    c.windows.push_back(d);
  }
  return c;
}

// Returns a pointer into windows, so it must not be held across a reload of the catalogue.
const WindowDef* Catalogue::find(const QString& keyOrCaption) const {
  for (const WindowDef& d : windows)
    if (lower(d.key) == lower(keyOrCaption) || lower(d.caption) == lower(keyOrCaption)) return &d;
  return nullptr;
}

// --- library ---

Veyla::Veyla(QObject* parent) : QObject(parent) {}

Veyla::~Veyla() {
  creations_.clear();
  objects_.clear();
  hosts_.clear();
}

// Precedence: the value set through setCatalogPath, then the KV_WINDOW_LIST environment variable,
// then KorvaneWindows.json beside the executable.
QString Veyla::catalogPath() {
  if (!catalogOverride().isEmpty()) return catalogOverride();
  const QString env = qEnvironmentVariable("KV_WINDOW_LIST");
  if (!env.isEmpty()) return env;
  return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("KorvaneWindows.json"));
}

void Veyla::setCatalogPath(const QString& path) { catalogOverride() = path; }

kv::Value Veyla::version() const {
  // An array indexed from 1 to 4, as the at() calls use it: three integers 1, 0 and 0, then a
  // description string.
  kv::Array a(1, 4);
  a.at(1) = kv::Value(std::int32_t(1));
  a.at(2) = kv::Value(std::int32_t(0));
  a.at(3) = kv::Value(std::int32_t(0));
  a.at(4) = kv::Value(QStringLiteral("Sarnova interface library"));
  return kv::Value(a);
}

QString Veyla::userName() const { return kv::marlowin::currentUserName(); }

// The text is kept even when no frame exists. The bar is found by object name on the frame widget,
// and frame_ is a QPointer, so a destroyed frame simply skips the update.
void Veyla::setStatusText(const QString& text) {
  status_ = text;
  if (auto* w = qobject_cast<QWidget*>(frame_.data()))
    if (auto* bar = w->findChild<QStatusBar*>(QStringLiteral("StatusBar"))) bar->showMessage(text);
}

kv::script::ScriptHost* Veyla::newScriptHost(const QString& key) {
  // Every host exposes this library to its scripts as "Veyla". Assigning under an existing key
  // replaces the earlier host, and the map's reference to it is dropped.
  auto host = std::make_shared<kv::script::ScriptHost>();
  host->addObject(QStringLiteral("Veyla"), this);
  hosts_[lower(key)] = host;
  return host.get();
}

// Own_ID is stored before any check, so OwnID reads the passed value even when activation fails.
bool Veyla::Activate(bool FlagUserSettings, int& Own_ID) {
  ownId_ = Own_ID;
  // Without a Parent nothing is loaded; load errors go to the status text and give false.
  if (!parent_) return false;
  try {
    catalogue_ = Catalogue::load(catalogPath());
  } catch (const kv::AutomationError& e) {
    status_ = e.description();
    return false;
  }
  try {
    // The frame's host is keyed by frameName. Its code is added before GetMDIWindow, so the host
    // already has its procedures when the program creates the window.
    kv::script::ScriptHost* host = newScriptHost(catalogue_.frameName);
    if (!catalogue_.frameCode.isEmpty()) host->addCode(catalogue_.frameCode);
    const kv::Value frame = call(parent_, QStringLiteral("GetMDIWindow"),
                                 {kv::Value(catalogue_.frameName), kv::Value(true), kv::Value(std::int32_t(0)),
                                  kv::Value::object(host)});
    // A result that is not an object leaves frame_ null, and activation fails.
    frame_ = frame.isObject() ? frame.toObject() : nullptr;
    if (!frame_) return false;
    kv::com::setProperty(frame_, QStringLiteral("Caption"), kv::Value(catalogue_.frameCaption));
  } catch (const kv::AutomationError& e) {
    status_ = e.description();
    return false;
  }
  // The menu needs the frame and the catalogue. Settings come last because they open windows
  // through OpenWindow.
  buildMenu();
  if (auto* w = qobject_cast<QWidget*>(frame_.data())) w->show();
  setStatusText(QStringLiteral("Ready. User: %1").arg(userName()));
  if (FlagUserSettings) applyUserSettings(Own_ID);
  return true;
}

void Veyla::buildMenu() {
  auto* w = qobject_cast<QWidget*>(frame_.data());
  QMenuBar* bar = w ? w->findChild<QMenuBar*>(QStringLiteral("MenuBar")) : nullptr;
  if (!bar) return;
  // Clears the bar first, so a second Activate does not duplicate the menus.
  bar->clear();
  QMenu* file = bar->addMenu(tr("&File"));
  file->addAction(tr("&Refresh Dictionaries"), this, &Veyla::RefreshDictionaries);
  file->addAction(tr("&Change Password..."), this, &Veyla::ChangePassword);
  file->addSeparator();
  file->addAction(tr("E&xit"), this, &Veyla::Exit);
  QMap<QString, QMenu*> groups;
  QStringList order;
  // Groups appear in order of first use; for example entries with menus "Deals", "Rates", "Deals"
  // give the menus Deals then Rates.
  for (const WindowDef& d : catalogue_.windows)
    if (!order.contains(d.menu)) order << d.menu;
  for (const QString& g : order) groups[g] = bar->addMenu(g);
  for (const WindowDef& d : catalogue_.windows) {
    QAction* a = groups[d.menu]->addAction(d.caption);
    a->setObjectName(QStringLiteral("mnu") + d.key);
    // The key is copied into the lambda, because d points into catalogue_, which a later Activate
    // replaces.
    const QString key = d.key;
    connect(a, &QAction::triggered, this, [this, key] { OpenWindow(key); });
  }
  QMenu* window = bar->addMenu(tr("&Window"));
  window->setObjectName(QStringLiteral("mnuWindow"));
  // w is non-null here since bar came from it. The Window menu is refilled on each aboutToShow, so
  // it lists the subwindows open at that moment.
  if (QMdiArea* area = w->findChild<QMdiArea*>(QStringLiteral("MDIClient"))) {
    fillWindowMenu(window, area);
    connect(window, &QMenu::aboutToShow, this, [this, window, area] { fillWindowMenu(window, area); });
  }
  QMenu* help = bar->addMenu(tr("&Help"));
  help->addAction(tr("&About Korvane Manager..."), this, &Veyla::About);
}

// The arrangement commands, then the open windows in the order they were opened, the
// active one checked; choosing one brings it up.
void Veyla::fillWindowMenu(QMenu* menu, QMdiArea* area) {
  // Cleared on each fill, so the actions and window entries never accumulate.
  menu->clear();
  menu->addAction(tr("&Cascade"), area, &QMdiArea::cascadeSubWindows);
  menu->addAction(tr("&Tile"), area, &QMdiArea::tileSubWindows);
  menu->addAction(tr("Close &All"), this, [this] {
    // Keys are collected first because CloseWindow erases from hosts_, which would invalidate a
    // live iterator. The frame's own host is left out, so the main window stays open.
    std::vector<QString> keys;
    for (const auto& [k, h] : hosts_)
      if (k != lower(catalogue_.frameName)) keys.push_back(k);
    for (const QString& k : keys) CloseWindow(k);
  });
  int n = 0;
  for (QMdiSubWindow* sub : area->subWindowList(QMdiArea::CreationOrder)) {
    // Hidden and widgetless subwindows are not listed. The separator is added once, before the
    // first listed window.
    if (sub->isHidden() || !sub->widget()) continue;
    if (n == 0) menu->addSeparator();
    ++n;
    const QString title = sub->widget()->windowTitle();
    // Only the first nine get a digit mnemonic ("&1 Deals" through "&9 ..."); the tenth and later
    // show just their title.
    QAction* a = menu->addAction(n < 10 ? QStringLiteral("&%1 %2").arg(n).arg(title) : title);
    a->setCheckable(true);
    a->setChecked(sub == area->activeSubWindow());
    // A QPointer, so a window closed between filling the menu and the click makes the action do
    // nothing.
    const QPointer<QMdiSubWindow> target = sub;
    connect(a, &QAction::triggered, area, [area, target] {
      if (!target) return;
      if (target->isMinimized()) target->showNormal();
      area->setActiveSubWindow(target);
    });
  }
}

void Veyla::applyUserSettings(int ownId) {
  // An empty string means there is no logon, so nothing is read or opened.
  const QString cs = kv::marlowin::currentConnectionString();
  if (cs.isEmpty()) return;
  QString layout, windows;
  try {
    kv::ado::Command cmd;
    cmd.setCommandType(kv::ado::adCmdStoredProc);
    cmd.setCommandText(QStringLiteral("BW_UsersSettings"));
    cmd.setActiveConnection(cs);
    // Parameters are refreshed from the server before @Action is set, so the named parameter
    // exists.
    cmd.parameters().refresh();
    cmd.parameters()[QStringLiteral("@Action")].setValue(kv::Value(std::int32_t(3)));
    kv::ado::RecordsetPtr rs = cmd.execute();
    // A null recordset or one that is not open (state other than 1) is ignored silently.
    if (!rs || rs->state() != 1) return;
    // All owners' rows come back, and the recordset filter keeps this owner's only.
    rs->setFilter(QStringLiteral("OwnerID = ") + QString::number(ownId));
    for (; !rs->eof(); rs->moveNext()) {
      const QString key = rs->value(QStringLiteral("SettingKey")).toString();
      const kv::Value v = rs->value(QStringLiteral("SettingValue"));
      const QString text = v.isNull() ? QString() : v.toString();
      // When a key repeats, the last row wins; a null value counts as empty text.
      if (key.compare(QLatin1String("MainWindow\\Layout"), Qt::CaseInsensitive) == 0) layout = text;
      if (key.compare(QLatin1String("MainWindow\\Windows"), Qt::CaseInsensitive) == 0) windows = text;
    }
  } catch (const kv::AutomationError& e) {
    setStatusText(QStringLiteral("Stored settings cannot be read: %1").arg(e.description()));
    return;
  }
  // Settings are applied only if reading succeeded; a read error leaves the frame as it is and
  // opens nothing.
  if (auto* w = qobject_cast<QWidget*>(frame_.data()); w && layout.contains(QLatin1String("maximized=1")))
    w->showMaximized();
  // The list is split on semicolons; for example "Deals; Rates;" opens "Deals" then "Rates". An
  // unknown name only sets the status text, and the loop goes on.
  for (const QString& name : windows.split(QLatin1Char(';'), Qt::SkipEmptyParts)) OpenWindow(name.trimmed());
}

bool Veyla::OpenWindow(const QString& Key) {
  const WindowDef* d = catalogue_.find(Key);
  if (!d) {
    setStatusText(QStringLiteral("There is no window \"%1\".").arg(Key));
    return false;
  }
  // Program windows of other processes follow their own asynchronous path.
  if (d->kind == QLatin1String("object")) return openObjectWindow(*d);
  try {
    // An open window comes to the front; one the user closed is built again.
    if (auto it = windows_.find(lower(d->key)); it != windows_.end() && it->second &&
                                                getProperty(it->second, QStringLiteral("ControlCount")).toInt32() > 0) {
      call(it->second, QStringLiteral("Show"));
      // Chosen again from the menu: the window's script hears of it also when the
      // window was the active one already (the holiday calendar reopens its window).
      if (auto h = hosts_.find(lower(d->key)); h != hosts_.end() && h->second->hasProcedure(d->key + QStringLiteral("_Activate")))
        call(it->second, QStringLiteral("RunProcedure"), {kv::Value(d->key + QStringLiteral("_Activate"))});
      setStatusText(d->caption);
      return true;
    }
    // Any older host window and script host under this key are removed first, so the new host is
    // registered fresh.
    call(parent_, QStringLiteral("RemoveMDIWindow"), {kv::Value(d->key)});
    hosts_.erase(lower(d->key));
    // The host is made before the window because GetMDIWindow receives it as an argument.
    kv::script::ScriptHost* host = newScriptHost(d->key);
    QObject* win = call(parent_, QStringLiteral("GetMDIWindow"),
                        {kv::Value(d->key), kv::Value(true), kv::Value(std::int32_t(1)), kv::Value::object(host)})
                       .toObject();
    // Raising here lands in the catch below, which reports through tellNotOpened.
    if (!win) kv::raise(91, QStringLiteral("The program gave no window."));
    windows_[lower(d->key)] = win;
    kv::com::setProperty(win, QStringLiteral("Caption"), kv::Value(d->caption));
    // Arguments: ProgID, control name, event code, controlType narrowed to 16 bits, and an empty
    // object.
    const bool added = call(win, QStringLiteral("LoadControlEx"),
                            {kv::Value(d->progId), kv::Value(d->control), kv::Value(d->code),
                             kv::Value(static_cast<std::int16_t>(d->controlType)), kv::Value::nothing()})
                           .toBool();
    // On failure the window and its host are removed again.
    if (!added) {
      call(parent_, QStringLiteral("RemoveMDIWindow"), {kv::Value(d->key)});
      hosts_.erase(lower(d->key));
      QString why;
      try {
        // This direct creation only serves to obtain the error text for the message; if creation
        // succeeds, why stays empty and no reason is appended.
        kv::com::createObject(d->progId);
      } catch (const kv::AutomationError& e) {
        why = e.description();
      }
      setStatusText(QStringLiteral("The window \"%1\" cannot be opened: the control %2 cannot be created.%3")
                        .arg(d->caption, d->progId, why.isEmpty() ? QString() : QStringLiteral(" ") + why));
      return false;
    }
    call(win, QStringLiteral("Show"));
    // "<key>_Open" runs only when the script defines it, and only after the window is shown.
    if (host->hasProcedure(d->key + QStringLiteral("_Open"))) call(win, QStringLiteral("RunProcedure"), {kv::Value(d->key + QStringLiteral("_Open"))});
    setStatusText(d->caption);
    return true;
  } catch (const kv::AutomationError& e) {
    tellNotOpened(*d, e.description());
    return false;
  }
}

void Veyla::tellNotOpened(const WindowDef& d, const QString& why) {
  setStatusText(QStringLiteral("The window \"%1\" cannot be opened: %2").arg(d.caption, why));
}

// A program window of another process: its object is created without a wait of the
// window's thread and the window is shown when it comes (at once for a class of this
// process); true while it is on its way. A server that has not answered within
// kServerWaitMs is told in the status text, and is awaited on: the bus may still be
// starting it (its first use, a loaded machine), and its window opens when it answers.
bool Veyla::openObjectWindow(const WindowDef& d) {
  const QString key = lower(d.key);
  // An object already received is just shown again, and a pending one returns true without
  // starting a second creation.
  if (objects_.count(key)) return showObjectWindow(d);
  if (creations_.count(key)) return true;
  std::unique_ptr<kv::com::ObjectCreation> creation = kv::com::createLater(d.progId, kServerWaitMs);
  // The creation may already be finished (a class of this process); the object is then taken and
  // shown at once.
  if (creation->isFinished()) return takeObjectWindow(d, *creation);
  kv::com::ObjectCreation* made = creation.get();
  // The raw pointer identifies this creation in objectWindowCreated, so a signal from a creation
  // that was replaced or dropped under the same key is ignored.
  connect(made, &kv::com::ObjectCreation::finished, this, [this, key, made] { objectWindowCreated(key, made); });
  creations_[key].creation = std::move(creation);
  return true;
}

void Veyla::objectWindowCreated(const QString& key, kv::com::ObjectCreation* creation) {
  const auto it = creations_.find(key);
  // No entry means CloseWindow dropped it while it was on its way; the object is then not shown.
  if (it == creations_.end() || it->second.creation.get() != creation || !creation->isFinished()) return;
  // Looked up again by key; if the catalogue has no such entry, the creation is only dropped.
  const WindowDef* d = catalogue_.find(key);
  const bool late = it->second.late;
  try {
    creation->take();
  } catch (const kv::AutomationError& e) {
    // Awaited on once; a failure after that was told already.
    if (!late && kv::com::serverDidNotAnswer(e) && creation->waitForLateAnswer()) {
      it->second.late = true;
    } else {
      dropLater(std::move(it->second.creation));
      creations_.erase(it);
    }
    // Told only when not already late, so the user gets one message per opening.
    if (!late && d) tellNotOpened(*d, e.description());
    return;
  }
  // The entry is removed before the window is shown, and the creation is destroyed later because
  // this runs inside its own signal.
  std::unique_ptr<kv::com::ObjectCreation> taken = std::move(it->second.creation);
  creations_.erase(it);
  if (d) takeObjectWindow(*d, *taken);
  dropLater(std::move(taken));
}

// A creation is destroyed from the event loop, as this runs from its own signal; it is
// a child meanwhile, so that it goes with this object if no loop runs any more.
void Veyla::dropLater(std::unique_ptr<kv::com::ObjectCreation> creation) {
  // Released so the unique_ptr does not delete it synchronously here.
  kv::com::ObjectCreation* c = creation.release();
  c->setParent(this);
  c->deleteLater();
}

bool Veyla::takeObjectWindow(const WindowDef& d, kv::com::ObjectCreation& creation) {
  try {
    // A server's object waits kServerWaitMs for each call, as its creation did.
    objects_[lower(d.key)] = creation.take();
  } catch (const kv::AutomationError& e) {
    tellNotOpened(d, e.description());
    return false;
  }
  return showObjectWindow(d);
}

bool Veyla::showObjectWindow(const WindowDef& d) {
  const auto it = objects_.find(lower(d.key));
  if (it == objects_.end()) return false;
  try {
    // Calls the method the entry names in "show" ("Show" unless set).
    call(it->second.get(), d.show);
    setStatusText(d.caption);
    return true;
  } catch (const kv::AutomationError& e) {
    // A server that did not answer in time (hung, or slow) keeps its object: it shows
    // the window when it runs again, and a window it has open stays. It is told in
    // words, as its creation tells it, the bus's details go to the log. Any other
    // failure (its process gone) drops it, and the next opening makes a new one.
    if (kv::com::serverDidNotAnswer(e)) {
      logError(e.number(), QStringLiteral("The window \"%1\" cannot be opened: %2").arg(d.caption, e.description()));
      // For example, with ProgID "A.B" the reason reads "the server of 'A.B' did not answer within
      // 5000 ms."
      tellNotOpened(d, QStringLiteral("the server of '%1' did not answer within %2 ms.").arg(d.progId).arg(kServerWaitMs));
      return false;
    }
    objects_.erase(it);
    tellNotOpened(d, e.description());
    return false;
  }
}

void Veyla::logError(int number, const QString& text) {
  kv::Steps quiet;
  quiet([&] {
    // Made on first use. If creating it fails, log_ stays empty and the next call tries again.
    if (!log_) {
      log_ = kv::com::createObject(QStringLiteral("Vestrel.Tessor"));
      kv::com::setProperty(log_.get(), QStringLiteral("LogFileName"), kv::Value(QStringLiteral("Sarnova_")));
    }
    call(log_.get(), QStringLiteral("StoreErrorToLog"), {kv::Value(static_cast<std::int32_t>(number)), kv::Value(text)});
  });
}

bool Veyla::CloseWindow(const QString& Key) {
  const WindowDef* d = catalogue_.find(Key);
  // The catalogue's own key is used when the name matches a caption, because the maps are keyed by
  // key; an unknown name is used as given.
  const QString key = d ? d->key : Key;
  if (d && d->kind == QLatin1String("object")) {
    // One on its way is not opened: its object goes back to its server when it comes.
    const bool coming = creations_.erase(lower(key)) > 0;
    auto it = objects_.find(lower(key));
    if (it == objects_.end()) return coming;
    kv::Steps steps;
    // ShutDown is sent without a wait, and inside a step, so a hung server or a failed call still
    // lets the entry be erased.
    steps([&] { kv::com::callWithoutWaiting(it->second.get(), QStringLiteral("ShutDown")); });
    objects_.erase(it);
    return true;
  }
  if (!parent_) return false;
  kv::Steps steps;
  // "_Unload" must run before RemoveMDIWindow, while the host and the window still exist.
  steps([&] { unloadProcedure(key); });
  steps([&] { call(parent_, QStringLiteral("RemoveMDIWindow"), {kv::Value(key)}); });
  // The maps are cleared even if a step failed, and the result then reports the failure.
  hosts_.erase(lower(key));
  windows_.erase(lower(key));
  return steps.ok();
}

// The program releases the window's script host before it closes a window on the
// library's request, so the window's "_Unload" procedure (where its controls are
// released as a host must release them, their settings saved) runs here first. A
// window the user closed has had it already and holds no control any more.
void Veyla::unloadProcedure(const QString& key) {
  const auto host = hosts_.find(lower(key));
  const auto win = windows_.find(lower(key));
  // Returns quietly when there is no host, no recorded window, or the window is gone.
  if (host == hosts_.end() || win == windows_.end() || !win->second) return;
  if (getProperty(win->second, QStringLiteral("ControlCount")).toInt32() == 0) return;
  const QString procedure = key + QStringLiteral("_Unload");
  if (host->second->hasProcedure(procedure)) call(win->second, QStringLiteral("RunProcedure"), {kv::Value(procedure)});
}

bool Veyla::UnloadAll() {
  kv::Steps steps;
  // Every catalogue entry is tried, including "object" ones, which have no host and return early.
  for (const WindowDef& d : catalogue_.windows) steps([&] { unloadProcedure(d.key); });
  // A single removal call to the program, made after all unload procedures have run.
  if (parent_) steps([&] { call(parent_, QStringLiteral("RemoveMDIWindow"), {kv::Value(QString())}); });
  hosts_.clear();
  windows_.clear();
  frame_ = nullptr;
  // The program windows of other processes (the rates window) go last, after the
  // settings of this program's windows (report layouts, the main window's place) are
  // saved, and without a wait for their servers: one that hangs holds up nothing.
  creations_.clear();
  for (auto& [key, object] : objects_) steps([&] { kv::com::callWithoutWaiting(object.get(), QStringLiteral("ShutDown")); });
  objects_.clear();
  // Always true; failures inside the steps do not change the result.
  return true;
}

// Both bags live only for the duration of the call, so the program must not keep them. The source
// is always "MainBrowser", whatever frameName says.
bool Veyla::raiseEvent(const QString& event, EventBag* parameters) {
  if (!parent_) return false;
  EventBag bag;
  bag.add(QStringLiteral("EventName"), kv::Value(event));
  bag.add(QStringLiteral("Parameters"), kv::Value::object(parameters));
  return call(parent_, QStringLiteral("ObjectsEvents"), {kv::Value(QStringLiteral("MainBrowser")), kv::Value::object(&bag)})
      .toBool();
}

void Veyla::FrameQueryUnload(QObject* Parameters) {
  EventBag params;
  // Cancel starts false, and a failed raise leaves it false.
  EventItem* cancel = params.add(QStringLiteral("Cancel"), kv::Value(false));
  kv::Value mode(std::int16_t(0));
  kv::Steps steps;
  steps([&] {
    // UnloadMode is copied from the caller's collection, or stays 0 when the item is missing or
    // the lookup fails.
    QObject* item = call(Parameters, QStringLiteral("Find"), {kv::Value(QStringLiteral("UnloadMode"))}).toObject();
    if (item) mode = getProperty(item, QStringLiteral("Value"));
  });
  params.add(QStringLiteral("UnloadMode"), mode);
  steps([&] { raiseEvent(QStringLiteral("QueryUnload"), &params); });
  // Read after the event, so a receiver that set Cancel's Value to true makes the value -1 written
  // back; otherwise it is 0.
  const bool cancelled = cancel->value().toBoolOr(false);
  steps([&] {
    QObject* item = call(Parameters, QStringLiteral("Find"), {kv::Value(QStringLiteral("Cancel"))}).toObject();
    if (item) kv::com::setProperty(item, QStringLiteral("Value"), kv::Value(std::int16_t(cancelled ? -1 : 0)));
  });
}

void Veyla::About() {
  EventBag params;
  kv::Steps steps;
  // An empty parameter bag; any failure of the report is swallowed by the step.
  steps([&] { raiseEvent(QStringLiteral("About"), &params); });
}

void Veyla::ChangePassword() {
  EventBag params;
  kv::Steps steps;
  steps([&] { raiseEvent(QStringLiteral("ChangePassword"), &params); });
}

void Veyla::RefreshDictionaries() {
  kv::Steps steps;
  // Nothing happens without a Parent; a failure of RefreshDic is swallowed.
  if (parent_) steps([&] { call(parent_, QStringLiteral("RefreshDic")); });
}

void Veyla::Exit() {
  // Does nothing when there is no frame or it is not a widget.
  if (auto* w = qobject_cast<QWidget*>(frame_.data())) w->close();
}

}  // namespace kv::sarnova
