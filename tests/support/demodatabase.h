#pragma once
// A demo deal database in the test's sandbox.
#include <QDir>
#include <QFile>
#include <QString>

#include "ado/connection.h"
#include "database/demodata.h"
#include "testenv.h"

namespace kvtest {

// The path of the demo database `fileName` in the sandbox, built with `options` when
// it is not there yet.
inline QString sandboxDemoDatabase(const QString& fileName, const kv::db::DemoOptions& options) {
  const QString path = QDir(sandboxDir()).filePath(fileName);
  if (!QFile::exists(path)) kv::db::createDemoDatabase(path, options);
  return path;
}

// While it lives, the stored procedure `name` of the embedded database that
// `connectionString` opens fails as a broken procedure does: its body reads a table that
// is not there. Its own body comes back at the end.
class FailingProcedure {
 public:
  FailingProcedure(const QString& connectionString, const QString& name) : name_(name) {
    db_.open(connectionString);
    const kv::ado::RecordsetPtr was =
        db_.execute(QStringLiteral("SELECT Body, Native FROM kv_Procedures WHERE Name = ?"), {kv::Value(name)});
    body_ = was->value(0);
    native_ = was->value(1);
    db_.execute(QStringLiteral("UPDATE kv_Procedures SET Native = 0, Body = 'SELECT * FROM kv_NoSuchTable' WHERE Name = ?"),
                {kv::Value(name)});
  }
  ~FailingProcedure() {
    db_.execute(QStringLiteral("UPDATE kv_Procedures SET Body = ?, Native = ? WHERE Name = ?"),
                {body_, native_, kv::Value(name_)});
  }
  FailingProcedure(const FailingProcedure&) = delete;
  FailingProcedure& operator=(const FailingProcedure&) = delete;

 private:
  kv::ado::Connection db_;
  QString name_;
  kv::Value body_, native_;
};

}  // namespace kvtest
