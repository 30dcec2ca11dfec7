#include "system/privatefile.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::sys {

bool makePrivateFolder(const QString& folder) {
  if (!QDir().mkpath(folder)) return false;
  const QByteArray native = QFile::encodeName(folder);
  struct stat st {};
  if (::stat(native.constData(), &st) != 0) return false;
  // A folder shared by several users (sticky, or writable by others, as /tmp is) holds
  // our file but is not ours to narrow: the file itself is private.
  if (st.st_mode & (S_ISVTX | S_IWOTH)) return true;
  // Changed only when it is not private yet: a change of mode is an event to every
  // watcher of the folder.
  if ((st.st_mode & 07777) == S_IRWXU) return true;
  return ::chmod(native.constData(), S_IRWXU) == 0;
}

bool appendPrivate(const QString& path, const QByteArray& bytes) {
  if (!makePrivateFolder(QFileInfo(path).absolutePath())) return false;
  const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  const bool written = writeAll(fd, bytes);
  ::close(fd);
  return written;
}

bool writeAll(int fd, const QByteArray& bytes) {
  qint64 done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

bool makePrivateFile(const QString& path) {
  return ::chmod(QFile::encodeName(path).constData(), S_IRUSR | S_IWUSR) == 0;
}

QString setAside(const QString& path) {
  // A damaged file kept earlier stays: each one is kept under a name of its own.
  const QString first = path + QStringLiteral(".corrupt");
  for (int n = 0; n < 1000; ++n) {
    const QString aside = n == 0 ? first : first + QLatin1Char('.') + QString::number(n);
    if (QFileInfo::exists(aside) || QFileInfo(aside).isSymLink()) continue;
    return QFile::rename(path, aside) ? aside : QString();
  }
  return {};
}

FileLock::FileLock(const QString& lockPath, int waitMs) {
  fd_ = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    if (std::chrono::steady_clock::now() > deadline) {
      outcome_ = Busy;
      return;
    }
    ::usleep(2000);
  }
  outcome_ = Held;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing gives the lock back
}

}  // namespace kv::sys
