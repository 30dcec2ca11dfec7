#pragma once
// Files that hold deals, user names, settings and rates (the deal database, the logs,
// the settings hives, the rate tables) are created readable by their user only; a
// damaged one is set aside rather than overwritten, and writers that share a file
// take turns through an advisory lock.

#include <QByteArray>
#include <QString>

#include "kv_privatefile_export.h"

namespace kv::sys {

// Creates the folder and any missing parents; the folder itself is left to the user
// alone (0700), unless it is a folder shared by several users (sticky or writable by
// others, such as /tmp), which is left as it is. False when it cannot be created.
KV_PRIVATEFILE_EXPORT bool makePrivateFolder(const QString& folder);

// Appends to a file created for the user alone (0600) in a private folder. False when
// the file cannot be written.
KV_PRIVATEFILE_EXPORT bool appendPrivate(const QString& path, const QByteArray& bytes);

// Writes all of the bytes to an open file, going on after interrupted writes. False
// when a write fails.
KV_PRIVATEFILE_EXPORT bool writeAll(int fd, const QByteArray& bytes);

// Narrows an existing file to its user (0600).
KV_PRIVATEFILE_EXPORT bool makePrivateFile(const QString& path);

// Keeps a file that cannot be read as "<file>.corrupt" (or "<file>.corrupt.1", ".2" ...
// when damaged files were kept before: none is replaced), so that the file written in
// its place loses nothing of it. Returns the name it is kept under; empty when it
// could not be moved.
KV_PRIVATEFILE_EXPORT QString setAside(const QString& path);

// An exclusive advisory lock on a lock file that stays in place (created for the user
// alone when missing): the system gives the lock back when the holder ends, however
// it ends, so it is never stale, and taking it writes nothing to the disk.
class KV_PRIVATEFILE_EXPORT FileLock {
 public:
  enum Outcome { Held, Busy, Failed };
  // Waits up to `waitMs` for the lock: Busy when another holder kept it that long,
  // Failed when the lock file cannot be opened.
  FileLock(const QString& lockPath, int waitMs);
  ~FileLock();  // gives the lock back
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  Outcome outcome() const { return outcome_; }
  bool held() const { return outcome_ == Held; }

 private:
  int fd_ = -1;
  Outcome outcome_ = Failed;
};

}  // namespace kv::sys
