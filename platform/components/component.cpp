/*
 * Keeps one process-wide table of creatable classes, keyed by lower-cased ProgID with a separate
 * CLSID-to-key index. The table has three sources: factories registered in code, plugin libraries
 * on the plugin paths, and session-bus service files on the service paths. Lookups and creation
 * first run a lazy scan, and changing the paths or calling rescan only clears the scanned flag, so
 * the next lookup rebuilds the file-based entries and keeps the code ones. create resolves a name,
 * checks the failure switch and dispatches by kind, turning automation errors and standard
 * exceptions into the cannot-create error.
 */
#include "components/component.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>
#include <QPointer>
#include <QTextStream>

#include "components/dbus.h"

namespace kv::com {

// Factory entries use factory, Plugin entries use loader, and Server entries use neither. Entries
// are held by shared_ptr, so create can keep using one after releasing the mutex even if
// unregister or a rescan drops it from the table.
struct Registry::Entry {
  ClassInfo info;
  Factory factory;                         // Factory
  std::shared_ptr<QPluginLoader> loader;   // Plugin (shared by the classes of one file)
};

namespace {

// applicationDirPath needs a QCoreApplication, so without one the current directory stands in.
QString exeDir() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
  return QDir::currentPath();
}

// Splits on ':' and drops empty parts, so "a::b" gives a and b; an unset or empty variable gives
// just the fallback.
QStringList pathsFromEnv(const char* var, const QString& fallback) {
  const QString env = qEnvironmentVariable(var);
  if (!env.isEmpty()) return env.split(QLatin1Char(':'), Qt::SkipEmptyParts);
  return {fallback};
}

// Trims, upper-cases and adds braces when the text has no leading brace, so "ab-1" becomes
// "{AB-1}"; empty stays empty, so classes without a CLSID are never indexed.
QString normClsid(QString id) {
  id = id.trimmed().toUpper();
  if (id.isEmpty()) return id;
  if (!id.startsWith(QLatin1Char('{'))) id = QLatin1Char('{') + id + QLatin1Char('}');
  return id;
}

[[noreturn]] void cannotCreate(const QString& name, const QString& why) {
  raise(err::CannotCreateObject, QStringLiteral("Cannot create object '%1': %2").arg(name, why));
}

}  // namespace

Registry& Registry::instance() {
  static Registry registry;
  return registry;
}

Registry::Registry() = default;

// An explicitly set list wins; otherwise the environment or the default folder is resolved anew on
// each call.
QStringList Registry::pluginPaths() const {
  std::lock_guard lock(mutex_);
  return pluginPaths_.isEmpty() ? pathsFromEnv("KV_PLUGIN_PATH", exeDir() + QStringLiteral("/plugins")) : pluginPaths_;
}

QStringList Registry::servicePaths() const {
  std::lock_guard lock(mutex_);
  return servicePaths_.isEmpty() ? pathsFromEnv("KV_SERVICE_PATH", exeDir() + QStringLiteral("/dbus-services"))
                                 : servicePaths_;
}

// Only marks the table stale; the folders are read at the next find, classes or create.
void Registry::setPluginPaths(const QStringList& paths) {
  std::lock_guard lock(mutex_);
  pluginPaths_ = paths;
  scanned_ = false;
}

void Registry::setServicePaths(const QStringList& paths) {
  std::lock_guard lock(mutex_);
  servicePaths_ = paths;
  scanned_ = false;
}

void Registry::rescan() {
  std::lock_guard lock(mutex_);
  scanned_ = false;
}

// Keys are lower-cased, so lookups ignore case, and a second registration of the same ProgID
// replaces the earlier entry.
void Registry::registerFactory(const QString& progId, Factory factory, const QString& clsid) {
  std::lock_guard lock(mutex_);
  auto e = std::make_shared<Entry>();
  e->info = ClassInfo{progId, normClsid(clsid), ClassKind::Factory, {}, {}};
  e->factory = std::move(factory);
  byProgId_.insert(progId.toLower(), e);
  if (!e->info.clsid.isEmpty()) clsidToProgId_.insert(e->info.clsid, progId.toLower());
}

// An unknown name makes take return null, and nothing changes.
void Registry::unregister(const QString& progId) {
  std::lock_guard lock(mutex_);
  auto e = byProgId_.take(progId.toLower());
  if (e && !e->info.clsid.isEmpty()) clsidToProgId_.remove(e->info.clsid);
}

// The caller must hold mutex_. The scan runs once per invalidation and drops every Plugin and
// Server entry together with its CLSID mapping before reading the folders again.
void Registry::scanLocked() {
  if (scanned_) return;
  scanned_ = true;
  // Keep classes registered in code; plugins and services are read afresh.
  for (auto it = byProgId_.begin(); it != byProgId_.end();) {
    if (it.value()->info.kind != ClassKind::Factory) {
      if (!it.value()->info.clsid.isEmpty()) clsidToProgId_.remove(it.value()->info.clsid);
      it = byProgId_.erase(it);
    } else {
      ++it;
    }
  }
  // Because code entries survive the purge and plugins are added before services, precedence is
  // code, then plugin folders in list order, then service folders.
  auto add = [this](std::shared_ptr<Entry> e) {
    const QString key = e->info.progId.toLower();
    if (byProgId_.contains(key)) return;  // the first folder wins; code wins over files
    if (!e->info.clsid.isEmpty()) clsidToProgId_.insert(e->info.clsid, key);
    byProgId_.insert(key, std::move(e));
  };
  const QStringList plugins = pluginPaths_.isEmpty()
                                  ? pathsFromEnv("KV_PLUGIN_PATH", exeDir() + QStringLiteral("/plugins"))
                                  : pluginPaths_;
  for (const QString& dir : plugins) {
    // Sorted by name, so within one folder the alphabetically first file wins a duplicate ProgID.
    const QFileInfoList files = QDir(dir).entryInfoList({QStringLiteral("*.so")}, QDir::Files, QDir::Name);
    for (const QFileInfo& fi : files) {
      auto loader = std::make_shared<QPluginLoader>(fi.absoluteFilePath());
      // metaData reads the embedded metadata without loading the library; it is loaded only when a
      // class from it is created.
      const QJsonObject meta = loader->metaData();
      if (meta.value(QStringLiteral("IID")).toString() != QLatin1String(KvComponentPlugin_iid)) continue;
      const QJsonArray classes = meta.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("Classes")).toArray();
      for (const auto& c : classes) {
        const QJsonObject o = c.toObject();
        const QString progId = o.value(QStringLiteral("ProgID")).toString();
        if (progId.isEmpty()) continue;
        auto e = std::make_shared<Entry>();
        // Every class listed by one library gets its own entry, and all of them share the one
        // loader.
        e->info = ClassInfo{progId, normClsid(o.value(QStringLiteral("CLSID")).toString()), ClassKind::Plugin,
                            fi.absoluteFilePath(), {}};
        e->loader = loader;
        add(e);
      }
    }
  }
  const QStringList services = servicePaths_.isEmpty()
                                   ? pathsFromEnv("KV_SERVICE_PATH", exeDir() + QStringLiteral("/dbus-services"))
                                   : servicePaths_;
  for (const QString& dir : services) {
    const QFileInfoList files = QDir(dir).entryInfoList({QStringLiteral("*.service")}, QDir::Files, QDir::Name);
    for (const QFileInfo& fi : files) {
      QFile f(fi.absoluteFilePath());
      if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) continue;
      QString progId, clsid, busName, exec;
      QTextStream in(&f);
      // ProgID and CLSID come from comment lines, and the bus name and command come from Name= and
      // Exec=; a later line overwrites an earlier one.
      while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(QLatin1String("# ProgID="))) progId = line.mid(9).trimmed();
        else if (line.startsWith(QLatin1String("# CLSID="))) clsid = line.mid(8).trimmed();
        else if (line.startsWith(QLatin1String("Name="))) busName = line.mid(5).trimmed();
        else if (line.startsWith(QLatin1String("Exec="))) exec = line.mid(5).trimmed();
      }
      // A file without a ProgID, or whose bus name differs from busNameFor(progId), is skipped.
      if (progId.isEmpty() || busName != busNameFor(progId)) continue;
      auto e = std::make_shared<Entry>();
      e->info = ClassInfo{progId, normClsid(clsid), ClassKind::Server, busName, exec};
      add(e);
    }
  }
}

std::optional<ClassInfo> Registry::find(const QString& name) {
  std::lock_guard lock(mutex_);
  scanLocked();
  QString key = name.trimmed().toLower();
  // A name starting with '{' is always looked up as a CLSID, and so is any name whose normalised
  // form is a known CLSID; an unknown braced CLSID maps to an empty key.
  if (key.startsWith(QLatin1Char('{')) || clsidToProgId_.contains(normClsid(name))) key = clsidToProgId_.value(normClsid(name));
  auto it = byProgId_.find(key);
  if (it == byProgId_.end()) return std::nullopt;
  return it.value()->info;
}

QList<ClassInfo> Registry::classes() {
  std::lock_guard lock(mutex_);
  scanLocked();
  QList<ClassInfo> out;
  for (const auto& e : byProgId_) out << e->info;
  // Sorted case-insensitively by ProgID so listings do not depend on hash order.
  std::sort(out.begin(), out.end(), [](const ClassInfo& a, const ClassInfo& b) {
    return a.progId.compare(b.progId, Qt::CaseInsensitive) < 0;
  });
  return out;
}

// Keyed by the trimmed, lower-cased name, so the switch ignores case and surrounding blanks.
void Registry::setFailing(const QString& progId, bool failing) {
  std::lock_guard lock(mutex_);
  if (failing) failing_.insert(progId.trimmed().toLower(), true);
  else failing_.remove(progId.trimmed().toLower());
}

bool Registry::isFailing(const QString& progId) const {
  std::lock_guard lock(mutex_);
  return failing_.contains(progId.trimmed().toLower());
}

std::shared_ptr<QObject> Registry::create(const QString& name) { return create(name, kDefaultCallTimeoutMs); }

// The entry is looked up under the lock, which is released before construction, so factories,
// plugin code and bus calls run unlocked; isFailing locks the mutex again on its own. Unlike find,
// a braced name with no known CLSID is tried as a ProgID and then fails as not registered.
std::shared_ptr<QObject> Registry::create(const QString& name, int timeoutMs) {
  if (name.trimmed().isEmpty()) cannotCreate(name, QStringLiteral("no class name was given"));
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    scanLocked();
    QString key = name.trimmed().toLower();
    if (clsidToProgId_.contains(normClsid(name))) key = clsidToProgId_.value(normClsid(name));
    entry = byProgId_.value(key);
  }
  if (!entry) cannotCreate(name, QStringLiteral("the class is not registered"));
  const ClassInfo& info = entry->info;
  // Checking both the resolved ProgID and the name as given lets a CLSID be set to fail as well.
  if (isFailing(info.progId) || isFailing(name)) cannotCreate(name, QStringLiteral("creation of this class is set to fail"));
  try {
    return createEntry(*entry, name, timeoutMs);
  } catch (const AutomationError& e) {
    // Cannot-create errors pass through unchanged, so they are not wrapped twice; other automation
    // errors keep only their description.
    if (e.number() == err::CannotCreateObject) throw;
    cannotCreate(name, e.description());
  } catch (const std::exception& e) {
    cannotCreate(name, QString::fromUtf8(e.what()));
  }
}

std::shared_ptr<QObject> Registry::createEntry(const Entry& entry_, const QString& name, int timeoutMs) {
  const Entry* entry = &entry_;
  const ClassInfo& info = entry->info;
  switch (info.kind) {
    case ClassKind::Factory: {
      QObject* o = entry->factory ? entry->factory() : nullptr;
      if (!o) cannotCreate(name, QStringLiteral("the class returned no object"));
      return adoptObject(o);
    }
    case ClassKind::Plugin: {
      QObject* root = nullptr;
      {
        std::lock_guard lock(mutex_);
        // The loader is shared by every entry of its file, and instance() loads the library on
        // first use, so the call is serialised under mutex_.
        root = entry->loader->instance();
      }
      if (!root) cannotCreate(name, entry->loader->errorString());
      auto* plugin = qobject_cast<ComponentPlugin*>(root);
      if (!plugin) cannotCreate(name, QStringLiteral("the library is not a component library"));
      QObject* o = plugin->create(info.progId);
      if (!o) cannotCreate(name, QStringLiteral("the component library returned no object"));
      return adoptObject(o);
    }
    case ClassKind::Server:
      return createRemote(info, QDBusConnection::sessionBus(), timeoutMs);
  }
  // Reached only when the kind holds a value outside the three enumerators.
  cannotCreate(name, QStringLiteral("unknown class kind"));
}

namespace {
// The QPointer becomes null once the object is destroyed elsewhere, and an object that has since
// gained a Qt parent is left for that parent to delete; both cases avoid a double delete.
struct ParentAwareDeleter {
  QPointer<QObject> object;
  void operator()(QObject*) const {
    if (object && !object->parent()) delete object.data();
  }
};
}  // namespace

std::shared_ptr<QObject> adoptObject(QObject* object) {
  if (!object) return {};
  return std::shared_ptr<QObject>(object, ParentAwareDeleter{QPointer<QObject>(object)});
}

std::shared_ptr<QObject> createObject(const QString& progIdOrClsid) { return Registry::instance().create(progIdOrClsid); }

std::shared_ptr<QObject> createObject(const QString& progIdOrClsid, int timeoutMs) {
  return Registry::instance().create(progIdOrClsid, timeoutMs);
}

// The ObjectRef is owning, so the object lives as long as any copy of the returned Value.
Value createValue(const QString& progIdOrClsid) { return Value(ObjectRef(createObject(progIdOrClsid))); }

}  // namespace kv::com
