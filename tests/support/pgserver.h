#pragma once
// The PostgreSQL test cluster that scripts/test.sh starts (KV_PG_TEST_HOST and
// KV_PG_TEST_PORT name its socket folder and port; the administrator is
// KV_PG_TEST_USER), and databases of one test process on it. Tests that need the
// server begin with KV_REQUIRE_PG(), which skips them when no cluster is there.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QString>

#include <atomic>

#include "ado/connection.h"
#include "buildtree.h"
#include "exitguard.h"

namespace kvtest {

inline bool pgAvailable() { return !qEnvironmentVariableIsEmpty("KV_PG_TEST_HOST"); }

#define KV_REQUIRE_PG()                                                                                 \
  do {                                                                                                  \
    if (!kvtest::pgAvailable()) GTEST_SKIP() << "No PostgreSQL test cluster (scripts/test.sh starts one)."; \
  } while (0)

// "Provider=PostgreSQL;..." for a database of the cluster, as `role` (the
// administrator when empty).
inline QString pgConnectionString(const QString& database, const QString& role = {}, const QString& host = {},
                                  const QString& port = {}) {
  const QString r = role.isEmpty() ? qEnvironmentVariable("KV_PG_TEST_USER", QStringLiteral("postgres")) : role;
  return QStringLiteral("Provider=PostgreSQL;Host=%1;Port=%2;Database=%3;User ID=%4")
      .arg(host.isEmpty() ? qEnvironmentVariable("KV_PG_TEST_HOST") : host,
           port.isEmpty() ? qEnvironmentVariable("KV_PG_TEST_PORT", QStringLiteral("5432")) : port, database, r);
}

// A name unique to this test process: "<prefix>_<pid>_<n>".
inline QString pgUniqueName(const QString& prefix) {
  static std::atomic<int> n{0};
  return QStringLiteral("%1_%2_%3").arg(prefix).arg(QCoreApplication::applicationPid()).arg(++n);
}

// An empty database of its own (UTF-8, byte-order collation), dropped at the end
// together with the roles the test made through role().
class PgDatabase {
 public:
  PgDatabase() : name_(pgUniqueName(QStringLiteral("kvt"))) {
    admin_.open(pgConnectionString(QStringLiteral("postgres")));
    admin_.execute(QStringLiteral("CREATE DATABASE \"%1\" TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'").arg(name_));
  }
  ~PgDatabase() {
    try {
      admin_.execute(QStringLiteral("DROP DATABASE IF EXISTS \"%1\" WITH (FORCE)").arg(name_));
      for (const QString& r : roles_) admin_.execute(QStringLiteral("DROP ROLE IF EXISTS \"%1\"").arg(r));
    } catch (...) {
    }
  }
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  const QString& name() const { return name_; }
  QString connectionString(const QString& role = {}) const { return pgConnectionString(name_, role); }
  // A log-on role of this test; `memberOf` a group role such as "korvane_dealer".
  QString role(const QString& prefix, const QString& memberOf = {}, const QString& password = {}) {
    const QString r = pgUniqueName(prefix);
    QString sql = QStringLiteral("CREATE ROLE \"%1\" LOGIN").arg(r);
    if (!password.isEmpty()) sql += QStringLiteral(" PASSWORD '%1'").arg(QString(password).replace(QLatin1Char('\''), QStringLiteral("''")));
    if (!memberOf.isEmpty()) sql += QStringLiteral(" IN ROLE %1").arg(memberOf);
    admin_.execute(sql);
    roles_ << r;
    return r;
  }
  // Drops roles made outside role() at the end too.
  void adoptRole(const QString& r) { roles_ << r; }

 private:
  QString name_;
  kv::ado::Connection admin_;
  QStringList roles_;
};

// A cluster of one test alone (to stop and start it), through scripts/pgcluster.sh. It
// is stopped at the end, and also when the test process ends without getting there.
class PgPrivateCluster {
 public:
  explicit PgPrivateCluster(const QString& dir)
      : dir_(dir), guard_({"bash", script().toStdString(), "stop", QFile::encodeName(dir).toStdString()}) {
    ok_ = run(QStringLiteral("start"));
  }
  ~PgPrivateCluster() {
    if (run(QStringLiteral("stop"))) guard_.dismiss();
  }
  bool ok() const { return ok_; }
  const QString& output() const { return output_; }
  bool halt() { return run(QStringLiteral("halt")); }
  bool resume() { return run(QStringLiteral("resume")); }
  QString connectionString(const QString& database, const QString& role = {}) const {
    return pgConnectionString(database, role, dir_, QStringLiteral("5432"));
  }

 private:
  static QString script() { return kvtest::sourceTreeDir() + QStringLiteral("/scripts/pgcluster.sh"); }
  bool run(const QString& cmd) {
    QProcess p;
    endWithThisProcess(p);  // the cluster it starts has a guard of its own
    p.start(QStringLiteral("bash"), {script(), cmd, dir_});
    const bool done = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    output_ = QString::fromLocal8Bit(p.readAllStandardError());
    return done;
  }
  QString dir_;
  ExitGuard guard_;
  QString output_;
  bool ok_ = false;
};

}  // namespace kvtest
