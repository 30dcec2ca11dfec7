#pragma once
// What the kernel says of a process or thread in its stat file (/proc/<pid>/stat,
// /proc/self/task/<tid>/stat): its name and the fields after it. Header only, Qt Core
// only, for the programs and libraries without widgets.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <optional>

namespace kv::sys {

struct ProcessStat {
  QByteArray name;
  QList<QByteArray> fields;  // state, parent, ... (the stat file's third field on)
  // The state letter (R running, S sleeping, T stopped, Z ended and not reaped, ...).
  char state() const { return fields.isEmpty() || fields.front().isEmpty() ? '\0' : fields.front().at(0); }
};

// Nothing for a process or thread that is gone. The name, in parentheses, may itself
// hold parentheses and blanks: the fields follow the last closing one.
inline std::optional<ProcessStat> readProcessStat(const QString& statFile) {
  QFile stat(statFile);
  if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray text = stat.readAll();
  const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
  if (open < 0 || close < open) return std::nullopt;
  return ProcessStat{text.mid(open + 1, close - open - 1), text.mid(close + 2).split(' ')};
}

inline std::optional<ProcessStat> readProcessStat(qint64 pid) {
  return readProcessStat(QStringLiteral("/proc/%1/stat").arg(pid));
}

}  // namespace kv::sys
