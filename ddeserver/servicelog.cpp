/*
 * Writes the server's log lines by appending timestamped text to a per-name file in the user's
 * data folder. A message goes into the log and is also shown in a box when a widget application
 * runs on a real platform.
 */
#include "servicelog.h"
#include "system/privatefile.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStandardPaths>

namespace kv::kmdde {

void FileServiceLog::setLogFileName(const QString& name) {
  QString clean = name;
  // Every character other than letters, digits, '_', '.' and '-' becomes '_', e.g. "a/b c" →
  // "a_b_c". An empty name keeps the previous one.
  clean.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]")), QStringLiteral("_"));
  if (!clean.isEmpty()) name_ = clean;
}

QString FileServiceLog::filePath() const {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Korvane/logs");
  return dir + QLatin1Char('/') + name_ + QStringLiteral(".log");
}

void FileServiceLog::write(const QString& line) {
  kv::sys::appendPrivate(filePath(),
                         (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz ")) + line + '\n').toUtf8());
}

void FileServiceLog::storeMessageToLog(const QString& text) { write(QStringLiteral("[INFO] ") + text); }

void FileServiceLog::storeErrorToLog(std::int32_t number, const QString& text) {
  write(QStringLiteral("[ERROR %1] ").arg(number) + text);
}

int FileServiceLog::msgActivate(const QString& text, int, int, int) {
  write(QStringLiteral("[MESSAGE] ") + text);
  // With no QApplication, or on the offscreen platform, no box is shown; 1 is returned in both
  // cases, never the declined value 2.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()) ||
      QGuiApplication::platformName() == QLatin1String("offscreen"))
    return 1;
  QMessageBox::critical(nullptr, QStringLiteral("KMDDEAPI"), text);
  return 1;
}


}  // namespace kv::kmdde
