// Builds the demo deal database a benchmark reads, in a temporary folder, and says
// how long that took.
#pragma once

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>

#include "database/demodata.h"

namespace kvbench {

// Returns the path of the new database file `fileName` inside `dir`.
inline QString buildDemoDatabase(const QTemporaryDir& dir, const QString& fileName, int liveDeals) {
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
