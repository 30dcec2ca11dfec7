/*
 * Parses the program's argument text for the restart and clear switches and extracts a restart's
 * connection string. That string comes either inline after the first '=' or through a one-shot
 * hand-over file named after '=@'. Every failure is raised as error 5 with a message naming the
 * file or the missing '='.
 */
#include "shell/commandline.h"

#include "automation/error.h"
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace kv::shell {

namespace {

// Reads and deletes the hand-over file of a restart. Only a regular file of this
// user that nobody else can read or write is taken.
QString takeHandoverFile(const QString& path) {
  struct stat st{};
  const QByteArray native = QFile::encodeName(path);
  // lstat rather than stat, so a symbolic link at the path is seen as a link and fails the
  // regular-file test instead of being followed.
  if (::lstat(native.constData(), &st) != 0)
    kv::raise(5, QStringLiteral("The restart file \"%1\" does not exist.").arg(path));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid())
    kv::raise(5, QStringLiteral("The restart file \"%1\" is not a file of this user.").arg(path));
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    // A file with group or other permission bits is deleted before raising, so its contents do not
    // stay on disk.
    QFile::remove(path);
    kv::raise(5, QStringLiteral("The restart file \"%1\" could be read by other users; it was not used.").arg(path));
  }
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) kv::raise(5, QStringLiteral("The restart file \"%1\" cannot be read.").arg(path));
  const QString text = QString::fromUtf8(f.readAll());
  f.close();
  QFile::remove(path);
  return text;
}

}  // namespace

// Index 0 is the program name; a list of one or no arguments gives an empty string.
QString commandLineText(const QStringList& arguments) { return arguments.mid(1).join(QLatin1Char(' ')); }

bool isRestart(const QString& commandLine) {
  return !commandLine.isEmpty() && commandLine.contains(QLatin1String("Restart"), Qt::CaseSensitive);
}

bool wantsClear(const QString& commandLine) {
  return !commandLine.isEmpty() && commandLine.contains(QLatin1String("CLEAR"), Qt::CaseInsensitive);
}

QString restartConnection(const QString& commandLine) {
  if (!isRestart(commandLine)) return {};
  // Only the first '=' splits: 'Restart=a=b' gives 'a=b'.
  const int eq = commandLine.indexOf(QLatin1Char('='));
  if (eq < 0) kv::raise(5, QStringLiteral("Invalid procedure call or argument: the restart command line carries no \"=\"."));
  const QString value = commandLine.mid(eq + 1);
  if (!value.startsWith(QLatin1Char('@'))) return value;
  return takeHandoverFile(value.mid(1));
}

}  // namespace kv::shell
