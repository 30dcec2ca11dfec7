// Builds the demo deal database a benchmark reads, in a temporary folder, and says
// how long that took; or, when the benchmark was given a database built before
// (`givenDatabase()`, "--db FILE" of the view benchmarks), uses that one.
#pragma once

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>

#include "database/demodata.h"

namespace kvbench {

// A database that `kvdemodb --date 2026-12-11` built, to use instead of building one:
// it is brought up to date first as the suite does with its demo database (missing
// tables and procedures added, data left alone), so pass a copy if it must stay as
// it is. Empty: build one.
inline QString& givenDatabase() {
  static QString path;
  return path;
}

// Returns the path of the new database file `fileName` inside `dir` (or the given
// database).
inline QString buildDemoDatabase(const QTemporaryDir& dir, const QString& fileName, int liveDeals) {
  if (!givenDatabase().isEmpty()) {
    kv::db::upgradeDatabase(givenDatabase());
    std::printf("demo database: %s\n", qPrintable(givenDatabase()));
    return givenDatabase();
  }
  const QString path = QDir(dir.path()).filePath(fileName);
  kv::db::DemoOptions o;
  o.liveDeals = liveDeals;
  o.archiveDeals = 1000;
  o.baseDate = QDate(2026, 12, 11);
  QElapsedTimer t;
  t.start();
  kv::db::createDemoDatabase(path, o);
  std::printf("demo database: %d live deals built in %.1f s\n", liveDeals, t.elapsed() / 1000.0);
  return path;
}

}  // namespace kvbench
