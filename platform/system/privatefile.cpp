#include "system/privatefile.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::sys {

bool makePrivateFolder(const QString& folder) {
  if (!QDir().mkpath(folder)) return false;
  return ::chmod(QFile::encodeName(folder).constData(), S_IRWXU) == 0;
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

}  // namespace kv::sys
