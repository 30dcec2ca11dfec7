/*
 * Carries a connection string from a running program to its restarted copy through a file rather
 * than the command line. RestartProcess writes the text with writeHandoverFile and then starts the
 * helper program detached, passing it the pid to wait for, the program and the file. The restarted
 * program later reads the file with takeHandoverFile, which deletes it. A single static launcher
 * is shared by all Renfal objects, so tests can replace the detached start.
 */
#include "orbisca/renfal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <sys/stat.h>
#include <unistd.h>

namespace kv::orbisca {

namespace {
Renfal::Launcher& launcher() {
  // Created on first use; while it stays empty, RestartProcess falls back to
  // QProcess::startDetached.
  static Renfal::Launcher l;
  return l;
}
}  // namespace

// For example, "/tmp/a" gives "/Restart=@/tmp/a".
QString restartArgument(const QString& handoverFile) { return QStringLiteral("/Restart=@") + handoverFile; }

QString writeHandoverFile(const QString& text) {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  // Uses the temporary folder when no runtime folder is reported or that path is not an existing
  // directory.
  if (dir.isEmpty() || !QFileInfo(dir).isDir()) dir = QDir::tempPath();
  QTemporaryFile file(QDir(dir).filePath(QStringLiteral("korvane-restart-XXXXXX")));
  // The file must outlive this object, because the helper and the restarted program open it later
  // by name.
  file.setAutoRemove(false);
  // QTemporaryFile creates the file with owner-only permissions; make sure of it.
  if (!file.open()) return {};
  // If the permissions, the write or the flush fails, the partly written file is deleted and an
  // empty path is returned, which callers treat as failure.
  if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
      file.write(text.toUtf8()) < 0 || !file.flush()) {
    file.remove();
    return {};
  }
  file.close();
  return file.fileName();
}

bool takeHandoverFile(const QString& path, QString* text, QString* error) {
  auto fail = [&](const QString& why) {
    if (error) *error = why;
    return false;
  };
  struct stat st{};
  const QByteArray native = QFile::encodeName(path);
  // lstat does not follow a symbolic link, so a link fails the regular-file check below.
  if (::lstat(native.constData(), &st) != 0) return fail(QStringLiteral("The restart file \"%1\" does not exist.").arg(path));
  if (!S_ISREG(st.st_mode)) return fail(QStringLiteral("The restart file \"%1\" is not a regular file.").arg(path));
  if (st.st_uid != ::getuid()) return fail(QStringLiteral("The restart file \"%1\" belongs to another user.").arg(path));
  // Any group or other permission bit refuses the file: for example, mode 0600 passes and 0640
  // fails.
  if (st.st_mode & (S_IRWXG | S_IRWXO))
    return fail(QStringLiteral("The restart file \"%1\" can be read by other users; it is not used.").arg(path));
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return fail(QStringLiteral("The restart file \"%1\" cannot be read.").arg(path));
  const QByteArray data = f.readAll();
  f.close();
  // The file is deleted once it is read, even when text is null, so each file is taken at most
  // once.
  QFile::remove(path);
  if (text) *text = QString::fromUtf8(data);
  return true;
}

Renfal::Renfal(QObject* parent) : QObject(parent) {}

QString Renfal::helperPath() {
  const QString env = qEnvironmentVariable("KV_ORBISCA_HELPER");
  if (!env.isEmpty()) return env;
  return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("OrbiscaRestart"));
}

void Renfal::setLauncher(Launcher l) { launcher() = std::move(l); }

bool Renfal::RestartProcess(kv::Value& ConnectionString, kv::Value& ProgramPath, kv::Value& ProcessID) {
  const QString program = ProgramPath.toString();
  if (program.isEmpty()) return false;
  // An empty or null connection string still produces a file, holding empty text.
  const QString handover = writeHandoverFile(ConnectionString.isEmpty() || ConnectionString.isNull()
                                                 ? QString()
                                                 : ConnectionString.toString());
  if (handover.isEmpty()) return false;
  const QStringList args = {QStringLiteral("--wait-pid"), QString::number(ProcessID.toInt64()),
                            QStringLiteral("--program"), program, QStringLiteral("--restart-file"), handover};
  const bool started = launcher() ? launcher()(helperPath(), args) : QProcess::startDetached(helperPath(), args);
  // After a failed start nothing would read the file, so it is removed here.
  if (!started) QFile::remove(handover);
  return started;
}

}  // namespace kv::orbisca
