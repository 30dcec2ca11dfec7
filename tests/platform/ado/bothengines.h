#pragma once
// A database of one test on either engine, for what must hold alike on both: an
// embedded file in a folder of the test, or a database of its own on the PostgreSQL
// test cluster (those cases are skipped without one). Procedures are installed in
// each engine's own form: a catalogue body on the embedded database, a function
// returning its result sets as cursors on the server.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sqlite3.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ado/catalogue.h"
#include "ado/connection.h"
#include "pgserver.h"

namespace kvtest {

class BothEnginesTest : public ::testing::Test {
 protected:
  // For the SetUp of a test: the database on `engine`.
  void useEngine(kv::ado::Engine engine) {
    engine_ = engine;
    if (server()) {
      KV_REQUIRE_PG();
      pg_ = std::make_unique<PgDatabase>();
      return;
    }
    ASSERT_TRUE(dir_.isValid());
    path_ = dir_.filePath(QStringLiteral("t.db"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.toUtf8().constData(), &db), SQLITE_OK);
    kv::ado::Catalogue::ensureTables(db);
    sqlite3_close(db);
  }

  bool server() const { return engine_ == kv::ado::Engine::PostgreSQL; }
  QString connectionString() const {
    return server() ? pg_->connectionString() : QStringLiteral("Provider=SQLite;Data Source=") + path_;
  }
  // Runs set-up statements: the text for the engine of the test.
  void setUpWith(const QString& embedded, const QString& onServer) {
    if ((server() ? onServer : embedded).isEmpty()) return;
    kv::ado::Connection c;
    c.open(connectionString());
    c.execute(server() ? onServer : embedded);
  }
  // A procedure with the given parameters (`serverTypes`: their types on the
  // server): the catalogue body `embeddedBody` ("@Name" for a parameter), or a
  // function whose body is `serverBody` ("\"@Name\"" for a parameter; openCursor()
  // gives a result set).
  void installProcedure(const QString& name, const std::vector<kv::ado::ProcedureParameter>& params,
                        const QStringList& serverTypes, const QString& embeddedBody, const QString& serverBody) {
    if (!server()) {
      kv::ado::ProcedureDefinition d;
      d.name = name;
      d.parameters = params;
      d.body = embeddedBody;
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path_.toUtf8().constData(), &db), SQLITE_OK);
      kv::ado::Catalogue::install(db, d);
      sqlite3_close(db);
      return;
    }
    QStringList args;
    for (std::size_t i = 0; i < params.size(); ++i) {
      const QString dir = params[i].direction == kv::ado::adParamOutput        ? QStringLiteral("OUT ")
                          : params[i].direction == kv::ado::adParamInputOutput ? QStringLiteral("INOUT ")
                                                                               : QString();
      args << QStringLiteral("%1\"%2\" %3").arg(dir, params[i].name, serverTypes.value(static_cast<int>(i)));
    }
    args << QStringLiteral("OUT \"@RETURN_VALUE\" integer") << QStringLiteral("OUT \"@RESULTS\" refcursor[]");
    setUpWith({}, QStringLiteral("CREATE FUNCTION \"%1\"(%2) LANGUAGE plpgsql AS $$ DECLARE a refcursor; b refcursor; BEGIN %3"
                                 " \"@RETURN_VALUE\" := 0; END $$")
                      .arg(name, args.join(QStringLiteral(", ")), serverBody));
  }
  // The statements of a server procedure's body that return `query` as its result set.
  static QString openCursor(const QString& query) {
    return QStringLiteral("OPEN a FOR %1; \"@RESULTS\" := ARRAY[a];").arg(query);
  }

  static kv::ado::ProcedureParameter parameter(const char* name, kv::ado::DataType type,
                                               kv::ado::ParameterDirection direction = kv::ado::adParamInput) {
    kv::ado::ProcedureParameter p;
    p.name = QLatin1String(name);
    p.type = type;
    p.direction = direction;
    return p;
  }

 private:
  kv::ado::Engine engine_ = kv::ado::Engine::SQLite;
  QTemporaryDir dir_;
  QString path_;
  std::unique_ptr<PgDatabase> pg_;
};

inline const char* engineName(kv::ado::Engine e) { return e == kv::ado::Engine::PostgreSQL ? "server" : "embedded"; }

}  // namespace kvtest

namespace kv::ado {
// Failure reports name the engine of a case.
inline void PrintTo(Engine e, std::ostream* os) { *os << kvtest::engineName(e); }
}  // namespace kv::ado
