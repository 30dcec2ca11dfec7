#pragma once
// The registry as a typed hierarchical store.
//
// Paths use "\" as the separator ("Software\Korvane, Ltd.\Profit/Loss\Property");
// empty parts (a leading, trailing or doubled "\") are ignored, and a "/" is part of
// the name it stands in. Key and value names compare without regard to case and keep
// the spelling they were first written with. A value reads back with the type it was
// written with, also in another process. Sub-keys and values list with numeric names
// in numeric order.
//
// Each hive is one file in the user's configuration folder (Korvane/), written
// atomically and locked across processes. Each process keeps the hive parsed in
// memory and reads the file again only when it changed on disk. A file that cannot
// be read is set aside (as "<file>.corrupt") and the hive starts empty, so the
// program runs on defaults; the kept name is noted for the program that tells the
// user (takeSetAside). The folder is found once per process.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "automation/value.h"
#include "kv_registry_export.h"

namespace kv::reg {

enum class Hive { CurrentUser, LocalMachine };

// Error numbers raised by the store (as the registry API reports them).
inline constexpr int ErrorUnsupportedType = 13;   // Object, Array, Error values
inline constexpr int ErrorWriteFailed = 75;       // path/file access error

class KV_REGISTRY_EXPORT Store {
 public:
  explicit Store(Hive hive = Hive::CurrentUser);

  Hive hive() const { return hive_; }
  // The file that holds the hive.
  QString filePath() const;
  static QString filePath(Hive hive);
  // Overrides the folder of all hive files (tests); empty restores the default.
  static void setFolderOverride(const QString& folder);

  // Splits a "\"-separated path into its non-empty parts.
  static QStringList splitPath(const QString& path);

  bool keyExists(const QString& path) const;
  // Creates the key and its parents (no error when it exists).
  void createKey(const QString& path);

  // The value or nothing when the key or the value is absent.
  std::optional<Value> read(const QString& path, const QString& name) const;
  // The value, or `fallback` when absent.
  Value read(const QString& path, const QString& name, const Value& fallback) const;
  // Writes the value with its type (creates the key). Empty, Null, Boolean, the
  // integers, Single, Double, Currency, Date and String are stored; anything else
  // raises 13. A failure to write the file raises 75.
  void write(const QString& path, const QString& name, const Value& value);

  // Deletes one value; false when it did not exist.
  bool deleteValue(const QString& path, const QString& name);
  // Deletes the key with all its sub-keys and values; false when it did not exist.
  bool deleteKey(const QString& path);

  // Names as first spelt, numeric names in numeric order, then the others without
  // regard to case.
  QStringList subKeys(const QString& path) const;
  QStringList valueNames(const QString& path) const;
  std::vector<std::pair<QString, Value>> values(const QString& path) const;

  // Runs `changes` as one change of the hive: the store calls it makes on this thread
  // (writes, deletes, reads) see and change the hive in memory under one lock, and
  // the file is written once at the end (also when `changes` throws, with what it
  // changed so far).
  void batch(const std::function<void()>& changes);

  // True when the hive's file was found unreadable since the process started (it
  // was set aside and the hive started empty).
  static bool wasReset(Hive hive);
  // The names the hive's damaged files were kept under, when set aside by this or any
  // other process, that no caller has taken yet: each one is handed out once, to the
  // one program that tells the user. Reads the hive first, so a damaged file is found
  // now if nothing read it before. Kept files removed since are left out.
  static QStringList takeSetAside(Hive hive);

  // Sort order used for listings.
  static bool lessName(const QString& a, const QString& b);

  // Typed text form of a value, as stored ("I4:5", "S:text" ...), and back.
  static QString encode(const Value& value);
  static std::optional<Value> decode(const QString& text);

 private:
  Hive hive_;
};

}  // namespace kv::reg
