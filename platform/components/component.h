#pragma once
// Object creation by ProgID or class id.
//
// Classes come from three places, all listed in one registry of classes:
//  - factories registered in code (classes built into the program),
//  - in-process plugins in the plugin folder that declare their ProgIDs and class ids
//    in their JSON metadata (loaded only when one of their classes is created),
//  - out-of-process servers: D-Bus services whose activation files in the service
//    folder name the ProgID (see dbus.h).
// A name that is not in the registry is never turned into a library path.

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtPlugin>

#include <functional>
#include <memory>
#include <mutex>

#include "automation/value.h"
#include "kv_components_export.h"

namespace kv::com {

// Interface of an in-process component library. The plugin's metadata lists its
// classes: {"Classes": [{"ProgID": "X.Y", "CLSID": "{...}"}, ...]}.
class KV_COMPONENTS_EXPORT ComponentPlugin {
 public:
  virtual ~ComponentPlugin() = default;
  // Creates a new instance of the class (ProgID as spelt in the metadata); may return a
  // QWidget for controls. nullptr when the class cannot be created.
  virtual QObject* create(const QString& progId) = 0;
};

// Where a class lives.
enum class ClassKind { Factory, Plugin, Server };

struct ClassInfo {
  QString progId;     // canonical spelling
  QString clsid;      // "{...}" upper case, may be empty
  ClassKind kind = ClassKind::Factory;
  QString location;   // plugin file or service bus name
  QString exec;       // server executable (from the activation file)
};

using Factory = std::function<QObject*()>;

class KV_COMPONENTS_EXPORT Registry {
 public:
  static Registry& instance();

  // Classes built into the program.
  void registerFactory(const QString& progId, Factory factory, const QString& clsid = {});
  void unregister(const QString& progId);

  // Folders scanned on first use (and after rescan()): plugins from KV_PLUGIN_PATH
  // (colon-separated) or <exe dir>/plugins; services from KV_SERVICE_PATH or
  // <exe dir>/dbus-services.
  QStringList pluginPaths() const;
  QStringList servicePaths() const;
  void setPluginPaths(const QStringList& paths);
  void setServicePaths(const QStringList& paths);
  void rescan();

  // Looks a ProgID or a class id up without regard to case.
  std::optional<ClassInfo> find(const QString& progIdOrClsid);
  QList<ClassInfo> classes();

  // Test hook, set through code only: creation of this ProgID fails with 429 (in a
  // program a test starts, a test-side probe sets it).
  void setFailing(const QString& progId, bool failing);
  bool isFailing(const QString& progId) const;

  // Creates an instance; throws AutomationError 429 "Cannot create object 'X': reason".
  // The object of an out-of-process class is awaited `timeoutMs` at the most (its
  // server's answer), and each of its calls as long (kDefaultCallTimeoutMs: 120 s).
  std::shared_ptr<QObject> create(const QString& progIdOrClsid);
  std::shared_ptr<QObject> create(const QString& progIdOrClsid, int timeoutMs);

 private:
  struct Entry;
  Registry();
  void scanLocked();
  std::shared_ptr<QObject> createEntry(const Entry& entry, const QString& name, int timeoutMs);
  mutable std::recursive_mutex mutex_;
  bool scanned_ = false;
  QStringList pluginPaths_, servicePaths_;
  QHash<QString, std::shared_ptr<Entry>> byProgId_;  // key: lower-case ProgID
  QHash<QString, QString> clsidToProgId_;           // key: upper-case class id
  QHash<QString, bool> failing_;                     // key: lower-case ProgID
};

// Shortcuts.
KV_COMPONENTS_EXPORT std::shared_ptr<QObject> createObject(const QString& progIdOrClsid);
KV_COMPONENTS_EXPORT std::shared_ptr<QObject> createObject(const QString& progIdOrClsid, int timeoutMs);
// The object as an owning automation value.
KV_COMPONENTS_EXPORT Value createValue(const QString& progIdOrClsid);

// Deleter used for created objects: deletes the object unless a parent has taken it
// (controls placed into a window are owned by the window).
std::shared_ptr<QObject> adoptObject(QObject* object);

}  // namespace kv::com

#define KvComponentPlugin_iid "org.korvane.ComponentPlugin/1.0"
Q_DECLARE_INTERFACE(kv::com::ComponentPlugin, KvComponentPlugin_iid)
