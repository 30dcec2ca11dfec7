#pragma once
// A demo deal database in the test's sandbox, and stored procedures replaced for a test.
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

// While it lives, the stored procedure `name` of the database that `connectionString`
// opens runs `body` instead of its own: on the embedded engine `body` is its SQL body
// (statements, a result set each that returns rows), on the server the body of its
// function (from DECLARE or BEGIN to END), its parameters and results as they were.
// Its own body comes back at the end.
class ReplacedProcedure {
 public:
  ReplacedProcedure(const QString& connectionString, const QString& name, const QString& body) : name_(name) {
    db_.open(connectionString);
    if (db_.engine() == kv::ado::Engine::PostgreSQL) {
      // The whole definition, whose body lies between "AS $function$" and "$function$".
      definition_ = db_.execute(QStringLiteral("SELECT pg_get_functiondef(oid) FROM pg_proc WHERE lower(proname) = lower(?) "
                                               "AND '@RESULTS' = ANY (proargnames)"),
                                {kv::Value(name)})
                        ->value(0);
      const QString text = definition_.toString(), as = QStringLiteral("\nAS $function$\n");
      db_.execute(text.left(text.indexOf(as) + as.size()) + body + QStringLiteral("\n$function$"));
      return;
    }
    const kv::ado::RecordsetPtr was =
        db_.execute(QStringLiteral("SELECT Body, Native FROM kv_Procedures WHERE Name = ?"), {kv::Value(name)});
    body_ = was->value(0);
    native_ = was->value(1);
    db_.execute(QStringLiteral("UPDATE kv_Procedures SET Native = 0, Body = ? WHERE Name = ?"), {kv::Value(body), kv::Value(name)});
  }
  ~ReplacedProcedure() {
    if (db_.engine() == kv::ado::Engine::PostgreSQL)
      db_.execute(definition_.toString());
    else
      db_.execute(QStringLiteral("UPDATE kv_Procedures SET Body = ?, Native = ? WHERE Name = ?"), {body_, native_, kv::Value(name_)});
  }
  ReplacedProcedure(const ReplacedProcedure&) = delete;
  ReplacedProcedure& operator=(const ReplacedProcedure&) = delete;

 private:
  kv::ado::Connection db_;
  QString name_;
  kv::Value body_, native_, definition_;
};

// While it lives, the stored procedure `name` of an embedded database fails as a broken
// procedure does: its body reads a table that is not there.
class FailingProcedure : public ReplacedProcedure {
 public:
  FailingProcedure(const QString& connectionString, const QString& name)
      : ReplacedProcedure(connectionString, name, QStringLiteral("SELECT * FROM kv_NoSuchTable")) {}
};

}  // namespace kvtest
