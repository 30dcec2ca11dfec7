// The resident memory of another process, as the system counts it.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace kvtest {

// VmRSS of the process in KiB (0 once it is gone).
inline qint64 residentKb(uint pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return 0;
}

}  // namespace kvtest
