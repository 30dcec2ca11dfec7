#pragma once
// A demo deal database in the test's sandbox.
#include <QDir>
#include <QFile>
#include <QString>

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

}  // namespace kvtest
