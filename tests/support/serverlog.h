// What the servers started by a private bus (or directly) write on their error output,
// as a test sees it in their log (kv::com::serverErrorLog()).
#pragma once

#include <QFile>
#include <QFileInfo>
#include <QString>

#include "components/dbus.h"

namespace kvtest {

// The servers' log from the moment this object is made.
class ServerLog {
 public:
  ServerLog() : start_(QFileInfo(kv::com::serverErrorLog()).size()) {}
  QString text() const {
    QFile log(kv::com::serverErrorLog());
    if (!log.open(QIODevice::ReadOnly) || !log.seek(start_)) return {};
    return QString::fromUtf8(log.readAll());
  }
  bool says(const QString& what) const { return text().contains(what); }

 private:
  qint64 start_;
};

}  // namespace kvtest
