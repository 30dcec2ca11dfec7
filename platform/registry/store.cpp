#include "registry/store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHash>
#include <QMutex>
#include <QRecursiveMutex>
#include <QCoreApplication>
#include <QSet>
#include <QStandardPaths>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string_view>
#include <type_traits>

#include "automation/error.h"
#include "system/privatefile.h"

namespace kv::reg {

namespace {

// --- The hive in memory -------------------------------------------------------------------
//
// Each hive file is read once and kept as a tree; it is read again only when the file
// changed on disk (another process wrote it). Writes take a lock file shared by all
// processes, apply the change to the current file's content and replace the file
// atomically.

struct Entry {
  QString name;  // spelling as first written
  QString text;  // typed text as stored
  Value value;   // decoded once
};

struct Node {
  QString name;                                   // spelling as first written
  std::map<QString, std::unique_ptr<Node>> keys;  // by case-folded name
  std::map<QString, Entry> values;                // by case-folded name
};

QString fold(const QString& s) { return s.toCaseFolded(); }

struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtimeNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stampOf(const QByteArray& nativePath) {
  FileStamp s;
  struct stat st {};
  if (::stat(nativePath.constData(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return s;
}

// A counter every process shares through a small mapped file next to the hive
// ("<file>.gen"): each write of the hive adds one. A reader learns of another
// process's write by looking at the counter, without asking the file system; edits
// made by other programs are still seen, because the file itself is looked at again
// when kRecheck has passed since the last look.
constexpr auto kRecheck = std::chrono::milliseconds(100);

struct SharedCounter {
  std::uint64_t* word = nullptr;

  bool open(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && (st.st_size >= 8 || ::ftruncate(fd, 8) == 0);
    void* p = ok ? ::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (p == MAP_FAILED) return false;
    word = static_cast<std::uint64_t*>(p);
    return true;
  }
  std::uint64_t load() const { return std::atomic_ref<std::uint64_t>(*word).load(std::memory_order_acquire); }
  std::uint64_t bump() { return std::atomic_ref<std::uint64_t>(*word).fetch_add(1, std::memory_order_acq_rel) + 1; }
};

struct HiveState {
  QString path;
  QByteArray nativePath;
  QRecursiveMutex mutex;  // a batch holds it while its changes call back in
  Node root;
  FileStamp stamp;
  bool loaded = false;
  // Keys looked up by their path as given (nullptr: no such key); emptied whenever
  // the tree changes.
  QHash<QString, const Node*> lookups;
  // The batch of changes under way on this hive (its thread holds the mutex).
  bool batching = false;
  bool batchChanged = false;
  // The lock file shared with other processes, while a change holds it.
  std::unique_ptr<kv::sys::FileLock> fileLock;
  // The shared write counter, the value last seen and when the file was last looked at.
  SharedCounter counter;
  bool counterTried = false;
  std::uint64_t seen = 0;
  std::chrono::steady_clock::time_point lastLook;

  void openCounter() {
    if (counter.word || counterTried) return;
    counterTried = counter.open(path + QStringLiteral(".gen"));
  }
  // Whether the file may have changed since it was last looked at.
  bool mayHaveChanged() {
    openCounter();
    if (!counter.word) return true;
    const std::uint64_t now = counter.load();
    const auto time = std::chrono::steady_clock::now();
    if (now == seen && time - lastLook < kRecheck) return false;
    seen = now;
    lastLook = time;
    return true;
  }
  // After this process wrote or set aside the file.
  void wrote() {
    counterTried = false;  // the folder exists now
    openCounter();
    if (counter.word) seen = counter.bump();
    lastLook = std::chrono::steady_clock::now();
  }
};

QMutex& globalMutex() {
  static QMutex m;
  return m;
}
QString& folderOverride() {
  static QString s;
  return s;
}
QSet<QString>& resetFiles() {
  static QSet<QString> s;
  return s;
}
// The states by file, and the state of each hive under the current folder (found
// once; setting the folder override finds them again).
std::map<QString, std::unique_ptr<HiveState>>& statesByPath() {
  static std::map<QString, std::unique_ptr<HiveState>> states;
  return states;
}
HiveState*& currentState(Hive hive) {
  static HiveState* current[2] = {nullptr, nullptr};
  return current[hive == Hive::CurrentUser ? 0 : 1];
}

QString resolveFilePath(Hive hive, const QString& overrideFolder) {
  const QString folder = overrideFolder.isEmpty()
                             ? QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) + QStringLiteral("/Korvane")
                             : overrideFolder;
  return QDir(folder).absoluteFilePath(hive == Hive::CurrentUser ? QStringLiteral("user.kvreg")
                                                                  : QStringLiteral("machine.kvreg"));
}

HiveState& hiveState(Hive hive) {
  QMutexLocker lock(&globalMutex());
  HiveState*& current = currentState(hive);
  if (!current) {
    const QString path = resolveFilePath(hive, folderOverride());
    auto& s = statesByPath()[path];
    if (!s) {
      s = std::make_unique<HiveState>();
      s->path = path;
      s->nativePath = QFile::encodeName(path);
    }
    current = s.get();
  }
  return *current;
}

bool parseNode(const QJsonObject& o, Node& node) {
  const QJsonValue keys = o.value(QStringLiteral("keys"));
  const QJsonValue values = o.value(QStringLiteral("values"));
  if ((!keys.isUndefined() && !keys.isObject()) || (!values.isUndefined() && !values.isObject())) return false;
  const QJsonObject vo = values.toObject();
  for (auto it = vo.begin(); it != vo.end(); ++it) {
    if (!it.value().isString()) return false;
    const QString text = it.value().toString();
    std::optional<Value> value = Store::decode(text);
    if (!value) return false;
    node.values.try_emplace(fold(it.key()), Entry{it.key(), text, std::move(*value)});
  }
  const QJsonObject ko = keys.toObject();
  for (auto it = ko.begin(); it != ko.end(); ++it) {
    if (!it.value().isObject() || it.key().isEmpty()) return false;
    auto child = std::make_unique<Node>();
    child->name = it.key();
    if (!parseNode(it.value().toObject(), *child)) return false;
    node.keys.try_emplace(fold(it.key()), std::move(child));
  }
  return true;
}

QJsonObject writeNode(const Node& node) {
  QJsonObject o;
  if (!node.values.empty()) {
    QJsonObject vo;
    for (const auto& [folded, v] : node.values) vo.insert(v.name, v.text);
    o.insert(QStringLiteral("values"), vo);
  }
  if (!node.keys.empty()) {
    QJsonObject ko;
    for (const auto& [folded, child] : node.keys) ko.insert(child->name, writeNode(*child));
    o.insert(QStringLiteral("keys"), ko);
  }
  return o;
}

// The note of damaged files set aside that no program has told the user of yet: one
// kept file name a line, next to the hive.
QString untoldPath(const QString& hivePath) { return hivePath + QStringLiteral(".damaged"); }

QString lockPathOf(const QString& hivePath) { return hivePath + QStringLiteral(".lock"); }

// Sets an unreadable hive file aside, under the lock every writer takes (unless this
// process holds it already) and only while it is still the file that was read: another
// process may have set it aside and written a new one meanwhile. The kept name goes
// into the note of untold damage. False when the file changed since it was read.
bool setAsideDamaged(HiveState& h, const FileStamp& read) {
  std::unique_ptr<kv::sys::FileLock> lock;
  if (!h.fileLock) {
    kv::sys::makePrivateFolder(QFileInfo(h.path).absolutePath());
    lock = std::make_unique<kv::sys::FileLock>(lockPathOf(h.path), 10000);
  }
  if (stampOf(h.nativePath) != read) return false;
  const QString aside = kv::sys::setAside(h.path);
  if (!aside.isEmpty()) kv::sys::appendPrivate(untoldPath(h.path), QFile::encodeName(aside) + '\n');
  {
    QMutexLocker guard(&globalMutex());
    resetFiles().insert(QFileInfo(h.path).absoluteFilePath());
  }
  if (aside.isEmpty())
    qWarning("registry: the unreadable settings file %s cannot be moved aside; defaults are used", h.nativePath.constData());
  else
    qWarning("registry: the unreadable settings file %s is kept as %s; defaults are used", h.nativePath.constData(),
             QFile::encodeName(aside).constData());
  return true;
}

// Brings the tree up to date with the file. An unreadable file is set aside (kept as
// "<file>.corrupt") and the hive starts empty, so the program runs on its defaults.
// True when the tree was read again.
bool refresh(HiveState& h, bool look = false) {
  // The counter is read before the file, so a write after the look counts as new.
  const bool maybe = h.mayHaveChanged();
  if (h.loaded && !look && !maybe) return false;
  const FileStamp now = stampOf(h.nativePath);
  if (h.loaded && now == h.stamp) return false;
  const QString& path = h.path;
  h.root = Node{};
  h.lookups.clear();
  h.loaded = true;
  h.stamp = now;
  if (!now.exists) return true;
  QFile f(path);
  bool ok = f.open(QIODevice::ReadOnly);
  QByteArray data;
  if (ok) data = f.readAll();
  f.close();
  // The store never writes an empty file: one of 0 bytes (what a write cut short by a
  // crash can leave) is as damaged as any other that cannot be read, and kept.
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
  ok = ok && error.error == QJsonParseError::NoError && doc.isObject() &&
       doc.object().value(QStringLiteral("format")).toString() == QLatin1String("korvane-registry") &&
       doc.object().value(QStringLiteral("root")).isObject();
  Node parsed;
  if (ok) ok = parseNode(doc.object().value(QStringLiteral("root")).toObject(), parsed);
  if (ok) {
    h.root = std::move(parsed);
    return true;
  }
  if (!setAsideDamaged(h, now)) {
    h.loaded = false;  // replaced since it was read: read the new file
    return refresh(h, true);
  }
  h.stamp = stampOf(h.nativePath);
  h.wrote();
  return true;
}

// Removes the temporary files that writers killed in the middle of a write left
// behind ("<file>.<pid>.tmp"). Only under the hive's lock: every writer holds it from
// creating its temporary file to renaming it, so none of them is live.
void removeStaleTemporaries(const HiveState& h) {
  const qsizetype slash = h.nativePath.lastIndexOf('/');
  const QByteArray folder = h.nativePath.left(slash + 1);
  const QByteArray prefix = h.nativePath.mid(slash + 1) + '.';
  DIR* dir = ::opendir(folder.isEmpty() ? "." : folder.constData());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(std::string_view(prefix.constData(), prefix.size())) || !name.ends_with(".tmp")) continue;
    const std::string_view pid = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    if (!pid.empty() && std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

void save(HiveState& h) {
  const QString& path = h.path;
  QJsonObject doc;
  doc.insert(QStringLiteral("format"), QStringLiteral("korvane-registry"));
  doc.insert(QStringLiteral("version"), 1);
  doc.insert(QStringLiteral("root"), writeNode(h.root));
  const QByteArray data = QJsonDocument(doc).toJson(QJsonDocument::Indented);
  // A temporary file renamed over the hive: readers see the old file or the new one,
  // never a part. It is not forced to the disk first (the rename over an existing
  // file orders that on the usual file systems), so a settings change never waits
  // for a busy disk; a file damaged by a crash is set aside like any unreadable one.
  removeStaleTemporaries(h);
  const QString temp = path + QStringLiteral(".%1.tmp").arg(QCoreApplication::applicationPid());
  const QByteArray nativeTemp = QFile::encodeName(temp);
  bool ok = false;
  {
    // The user's settings are the user's alone: the new file is made so, whatever
    // the one it replaces was.
    QFile f(temp);
    ok = f.open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
         f.write(data) == data.size();
    f.close();
    ok = ok && f.error() == QFileDevice::NoError;
  }
  if (ok) ok = kv::sys::makePrivateFile(temp) && ::rename(nativeTemp.constData(), h.nativePath.constData()) == 0;
  if (!ok) {
    ::unlink(nativeTemp.constData());
    h.loaded = false;  // the change is not on disk: forget it
    h.lookups.clear();
    kv::raise(ErrorWriteFailed, QStringLiteral("Cannot write the settings file %1").arg(path));
  }
  h.stamp = stampOf(h.nativePath);
  h.wrote();
}

const Node* findKey(const Node& root, const QStringList& parts) {
  const Node* n = &root;
  for (const QString& p : parts) {
    auto it = n->keys.find(fold(p));
    if (it == n->keys.end()) return nullptr;
    n = it->second.get();
  }
  return n;
}

Node* makeKey(Node& root, const QStringList& parts) {
  Node* n = &root;
  for (const QString& p : parts) {
    auto& slot = n->keys[fold(p)];
    if (!slot) {
      slot = std::make_unique<Node>();
      slot->name = p;
    }
    n = slot.get();
  }
  return n;
}

// The key at a path, looked up once per path while the tree stays the same.
const Node* lookupKey(HiveState& h, const QString& path) {
  const auto it = h.lookups.constFind(path);
  if (it != h.lookups.cend()) return *it;
  const Node* n = findKey(h.root, Store::splitPath(path));
  h.lookups.insert(path, n);
  return n;
}

// Runs a read under the hive's lock with the tree up to date.
template <class F>
auto withHive(Hive hive, F&& f) {
  HiveState& h = hiveState(hive);
  QMutexLocker lock(&h.mutex);
  if (!h.batching) refresh(h);
  return f(h);
}

void takeFileLock(HiveState& h) {
  kv::sys::makePrivateFolder(QFileInfo(h.path).absolutePath());
  auto lock = std::make_unique<kv::sys::FileLock>(lockPathOf(h.path), 10000);
  if (lock->outcome() == kv::sys::FileLock::Busy)
    kv::raise(ErrorWriteFailed, QStringLiteral("The settings file %1 is locked by another program").arg(h.path));
  if (!lock->held()) kv::raise(ErrorWriteFailed, QStringLiteral("Cannot write the settings file %1").arg(h.path));
  h.fileLock = std::move(lock);
}

// Runs a change under the hive's lock. A change that changes nothing in the hive as
// this process knows it touches no file; one that does takes the lock file shared
// with other processes, applies itself to the file as it is then (another process
// may have written it) and writes it, or, inside a batch, leaves the writing and the
// lock to the end of the batch.
template <class F>
bool changeHive(Hive hive, F&& f) {
  HiveState& h = hiveState(hive);
  QMutexLocker lock(&h.mutex);
  if (!h.fileLock) refresh(h);
  bool changed = f(h.root);
  if (!changed) return false;
  h.lookups.clear();
  if (!h.fileLock) {
    try {
      takeFileLock(h);
    } catch (...) {
      h.loaded = false;  // the change is not on disk: forget it
      h.lookups.clear();
      throw;
    }
    if (refresh(h, true)) {
      changed = f(h.root);
      h.lookups.clear();
    }
  }
  if (h.batching) {
    h.batchChanged = h.batchChanged || changed;
    return changed;
  }
  struct Release {
    HiveState& h;
    ~Release() { h.fileLock.reset(); }
  } release{h};
  if (changed) save(h);
  return changed;
}

bool isDigits(const QString& s) {
  if (s.isEmpty()) return false;
  return std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Store::Store(Hive hive) : hive_(hive) {}

void Store::setFolderOverride(const QString& folder) {
  QMutexLocker lock(&globalMutex());
  folderOverride() = folder;
  currentState(Hive::CurrentUser) = nullptr;
  currentState(Hive::LocalMachine) = nullptr;
}

QString Store::filePath(Hive hive) {
  const QString path = hiveState(hive).path;
  kv::sys::makePrivateFolder(QFileInfo(path).absolutePath());
  return path;
}

QString Store::filePath() const { return filePath(hive_); }

bool Store::wasReset(Hive hive) {
  const QString path = hiveState(hive).path;
  QMutexLocker lock(&globalMutex());
  return resetFiles().contains(path);
}

QStringList Store::takeSetAside(Hive hive) {
  HiveState& h = hiveState(hive);
  QMutexLocker lock(&h.mutex);
  if (!h.batching) refresh(h);  // a damaged file not read yet is found now
  const QString note = untoldPath(h.path);
  if (!QFileInfo::exists(note)) return {};
  std::unique_ptr<kv::sys::FileLock> fileLock;
  if (!h.fileLock) fileLock = std::make_unique<kv::sys::FileLock>(lockPathOf(h.path), 10000);
  if (!h.fileLock && !fileLock->held()) return {};  // another process is taking it
  QFile f(note);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray text = f.readAll();
  f.close();
  QFile::remove(note);
  QStringList kept;
  for (const QByteArray& line : text.split('\n'))
    if (!line.isEmpty() && QFileInfo::exists(QFile::decodeName(line))) kept << QFile::decodeName(line);
  return kept;
}

QStringList Store::splitPath(const QString& path) { return path.split(u'\\', Qt::SkipEmptyParts); }

bool Store::keyExists(const QString& path) const {
  return withHive(hive_, [&](HiveState& h) { return lookupKey(h, path) != nullptr; });
}

void Store::createKey(const QString& path) {
  const QStringList parts = splitPath(path);
  changeHive(hive_, [&](Node& root) {
    if (findKey(root, parts)) return false;
    makeKey(root, parts);
    return true;
  });
}

std::optional<Value> Store::read(const QString& path, const QString& name) const {
  return withHive(hive_, [&](HiveState& h) -> std::optional<Value> {
    const Node* n = lookupKey(h, path);
    if (!n) return std::nullopt;
    auto it = n->values.find(fold(name));
    if (it == n->values.end()) return std::nullopt;
    return it->second.value;
  });
}

Value Store::read(const QString& path, const QString& name, const Value& fallback) const {
  auto v = read(path, name);
  return v ? *v : fallback;
}

void Store::write(const QString& path, const QString& name, const Value& value) {
  const QString text = encode(value);  // raises 13 before anything is written
  const QStringList parts = splitPath(path);
  changeHive(hive_, [&](Node& root) {
    Node* n = makeKey(root, parts);
    auto [it, added] = n->values.try_emplace(fold(name), Entry{name, text, *decode(text)});
    if (!added) {
      if (it->second.text == text) return false;
      it->second.text = text;  // the first spelling of the name stays
      it->second.value = *decode(text);
    }
    return true;
  });
}

bool Store::deleteValue(const QString& path, const QString& name) {
  const QStringList parts = splitPath(path);
  return changeHive(hive_, [&](Node& root) {
    Node* n = const_cast<Node*>(findKey(root, parts));
    return n && n->values.erase(fold(name)) > 0;
  });
}

bool Store::deleteKey(const QString& path) {
  QStringList parts = splitPath(path);
  if (parts.isEmpty()) return false;  // the hive itself cannot be deleted
  const QString last = parts.takeLast();
  return changeHive(hive_, [&](Node& root) {
    Node* parent = const_cast<Node*>(findKey(root, parts));
    return parent && parent->keys.erase(fold(last)) > 0;
  });
}

QStringList Store::subKeys(const QString& path) const {
  QStringList names = withHive(hive_, [&](HiveState& h) {
    QStringList out;
    if (const Node* n = lookupKey(h, path))
      for (const auto& [folded, child] : n->keys) out << child->name;
    return out;
  });
  std::sort(names.begin(), names.end(), lessName);
  return names;
}

QStringList Store::valueNames(const QString& path) const {
  QStringList names;
  for (const auto& [name, value] : values(path)) names << name;
  return names;
}

std::vector<std::pair<QString, Value>> Store::values(const QString& path) const {
  std::vector<std::pair<QString, Value>> out = withHive(hive_, [&](HiveState& h) {
    std::vector<std::pair<QString, Value>> found;
    if (const Node* n = lookupKey(h, path))
      for (const auto& [folded, v] : n->values) found.emplace_back(v.name, v.value);
    return found;
  });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return lessName(a.first, b.first); });
  return out;
}

void Store::batch(const std::function<void()>& changes) {
  HiveState& h = hiveState(hive_);
  QMutexLocker lock(&h.mutex);
  if (h.batching) {  // inside a batch of this hive already: part of it
    changes();
    return;
  }
  h.batching = true;
  h.batchChanged = false;
  // The end writes what changed, also when `changes` throws, as single writes would
  // have been written, and gives the lock file back.
  struct End {
    HiveState& h;
    bool write() {
      h.batching = false;
      const bool changed = std::exchange(h.batchChanged, false);
      struct Release {
        HiveState& h;
        ~Release() { h.fileLock.reset(); }
      } release{h};
      if (changed && h.fileLock) save(h);
      return changed;
    }
    ~End() {
      if (h.batching) write();
    }
  } end{h};
  try {
    changes();
  } catch (...) {
    kv::Steps()([&] { end.write(); });
    throw;
  }
  end.write();
}

bool Store::lessName(const QString& a, const QString& b) {
  const bool na = isDigits(a), nb = isDigits(b);
  if (na && nb) {
    // Compare as numbers of any length: strip leading zeros, then length, then text.
    auto strip = [](const QString& s) {
      qsizetype i = 0;
      while (i + 1 < s.size() && s[i] == u'0') ++i;
      return s.mid(i);
    };
    const QString sa = strip(a), sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() < sb.size();
    if (sa != sb) return sa < sb;
    return a.size() < b.size();
  }
  if (na != nb) return na;  // numeric names first
  const int c = a.compare(b, Qt::CaseInsensitive);
  if (c != 0) return c < 0;
  return a < b;
}

QString Store::encode(const Value& value) {
  return std::visit(
      Overloaded{
          [](std::monostate) { return QStringLiteral("E:"); },
          [](NullTag) { return QStringLiteral("N:"); },
          [](bool b) { return b ? QStringLiteral("B:1") : QStringLiteral("B:0"); },
          [](std::uint8_t v) { return QStringLiteral("U1:%1").arg(v); },
          [](std::int16_t v) { return QStringLiteral("I2:%1").arg(v); },
          [](std::int32_t v) { return QStringLiteral("I4:%1").arg(v); },
          [](std::int64_t v) { return QStringLiteral("I8:%1").arg(v); },
          [](float v) { return QStringLiteral("R4:") + QString::number(double(v), 'g', 9); },
          [](double v) { return QStringLiteral("R8:") + QString::number(v, 'g', 17); },
          [](Currency c) { return QStringLiteral("CY:%1").arg(c.scaled); },
          [](Date d) { return QStringLiteral("D:") + QString::number(d.serial, 'g', 17); },
          [](const QString& s) { return QStringLiteral("S:") + s; },
          [](const ObjectRef&) -> QString {
            kv::raise(ErrorUnsupportedType, QStringLiteral("An object cannot be stored in the registry"));
          },
          [](const std::shared_ptr<Array>&) -> QString {
            kv::raise(ErrorUnsupportedType, QStringLiteral("An array cannot be stored in the registry"));
          },
      },
      value.raw());
}

std::optional<Value> Store::decode(const QString& text) {
  const qsizetype colon = text.indexOf(u':');
  if (colon < 0) return std::nullopt;
  const QString tag = text.left(colon);
  const QString body = text.mid(colon + 1);
  bool ok = true;
  if (tag == QLatin1String("S")) return Value(body);
  if (tag == QLatin1String("E")) return Value();
  if (tag == QLatin1String("N")) return Value::null();
  if (tag == QLatin1String("B")) {
    if (body == QLatin1String("1")) return Value(true);
    if (body == QLatin1String("0")) return Value(false);
    return std::nullopt;
  }
  if (tag == QLatin1String("U1")) {
    const uint v = body.toUInt(&ok);
    if (ok && v <= 255) return Value(static_cast<std::uint8_t>(v));
    return std::nullopt;
  }
  if (tag == QLatin1String("I2")) {
    const short v = body.toShort(&ok);
    return ok ? std::optional<Value>(Value(static_cast<std::int16_t>(v))) : std::nullopt;
  }
  if (tag == QLatin1String("I4")) {
    const int v = body.toInt(&ok);
    return ok ? std::optional<Value>(Value(static_cast<std::int32_t>(v))) : std::nullopt;
  }
  if (tag == QLatin1String("I8")) {
    const qlonglong v = body.toLongLong(&ok);
    return ok ? std::optional<Value>(Value(static_cast<std::int64_t>(v))) : std::nullopt;
  }
  if (tag == QLatin1String("R4")) {
    const float v = body.toFloat(&ok);
    return ok ? std::optional<Value>(Value(v)) : std::nullopt;
  }
  if (tag == QLatin1String("R8")) {
    const double v = body.toDouble(&ok);
    return ok ? std::optional<Value>(Value(v)) : std::nullopt;
  }
  if (tag == QLatin1String("CY")) {
    const qlonglong v = body.toLongLong(&ok);
    return ok ? std::optional<Value>(Value(Currency::fromScaled(v))) : std::nullopt;
  }
  if (tag == QLatin1String("D")) {
    const double v = body.toDouble(&ok);
    return ok && std::isfinite(v) ? std::optional<Value>(Value(Date::fromSerial(v))) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kv::reg
