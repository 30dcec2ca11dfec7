#pragma once
// A small demo database shared by the tests of one executable, and a helper that
// calls a stored procedure the way the analysis control does.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <initializer_list>
#include <memory>
#include <utility>

#include "ado/command.h"
#include "ado/connection.h"
#include "database/demodata.h"

namespace kvdbtest {

inline const QDate kBaseDate(2026, 12, 11);

inline kv::db::DemoOptions smallDemo(std::uint64_t seed = 7) {
  kv::db::DemoOptions o;
  o.seed = seed;
  o.liveDeals = 4000;
  o.archiveDeals = 1000;
  o.baseDate = kBaseDate;
  return o;
}

class DemoDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir;
    path_ = QDir(dir_->path()).filePath(QStringLiteral("demo.db"));
    kv::db::createDemoDatabase(path_, smallDemo());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A private copy for tests that write.
  QString writableCopy() {
    const QString copy = QDir(dir_->path()).filePath(QStringLiteral("copy%1.db").arg(++copies_));
    EXPECT_TRUE(QFile::copy(path_, copy));
    return copy;
  }
  static QString cs(const QString& path, const QString& user = QStringLiteral("tester")) {
    return kv::db::connectionStringFor(path) + QStringLiteral(";User ID=") + user;
  }

  static inline QTemporaryDir* dir_ = nullptr;
  static inline QString path_;
  static inline int copies_ = 0;
};

using Params = std::vector<std::pair<const char*, kv::Value>>;

// New command on `conn`, Parameters.Refresh, parameters by name, execute (within the
// command's time-out in seconds, 0 for none).
inline kv::ado::RecordsetPtr call(kv::ado::Connection& conn, const char* proc, const Params& params = {},
                                  std::unique_ptr<kv::ado::Command>* keep = nullptr, int timeoutSeconds = 30) {
  auto c = std::make_unique<kv::ado::Command>();
  c->setCommandTimeout(timeoutSeconds);
  c->setCommandType(kv::ado::adCmdStoredProc);
  c->setCommandText(QLatin1String(proc));
  c->setActiveConnection(&conn);
  c->parameters().refresh();
  for (const auto& [name, value] : params) c->parameters()[QLatin1String(name)].setValue(value);
  kv::ado::RecordsetPtr rs = c->execute();
  if (keep) *keep = std::move(c);
  return rs;
}

inline int scalar(kv::ado::Connection& conn, const QString& sql, const std::vector<kv::Value>& params = {}) {
  return conn.execute(sql, params)->value(0).toInt32();
}

}  // namespace kvdbtest
