#include "database/pgschema.h"

#include <QDir>
#include <QFile>

#include <algorithm>

#include "ado/connection.h"
#include "automation/error.h"

namespace kv::db {

std::vector<std::pair<int, QString>> serverSchemaScripts() {
  std::vector<std::pair<int, QString>> out;
  const QDir dir(QStringLiteral(":/kv/postgres"));
  for (const QString& name : dir.entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name)) {
    bool ok = false;
    const int version = name.section(QLatin1Char('_'), 0, 0).toInt(&ok);
    QFile f(dir.filePath(name));
    if (!ok || !f.open(QIODevice::ReadOnly)) continue;
    out.emplace_back(version, QString::fromUtf8(f.readAll()));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

int requiredServerSchemaVersion() {
  const auto scripts = serverSchemaScripts();
  return scripts.empty() ? 0 : scripts.back().first;
}

int serverSchemaVersion(kv::ado::Connection& c) {
  const kv::Value exists = c.execute(QStringLiteral("SELECT to_regclass('kv_schemaversion') IS NOT NULL"))->value(0);
  if (!exists.toBool()) return 0;
  const kv::Value v = c.execute(QStringLiteral("SELECT max(Version) FROM kv_SchemaVersion"))->value(0);
  return v.isNull() ? 0 : v.toInt32();
}

QList<int> upgradeServerSchema(kv::ado::Connection& c, int upTo) {
  QList<int> applied;
  const int have = serverSchemaVersion(c);
  for (const auto& [version, text] : serverSchemaScripts()) {
    if (version <= have || (upTo > 0 && version > upTo)) continue;
    c.beginTrans();
    try {
      c.execute(text);
      c.execute(QStringLiteral("INSERT INTO kv_SchemaVersion (Version) VALUES (?)"), {kv::Value(version)});
      c.commitTrans();
    } catch (const kv::AutomationError& e) {
      c.rollbackTrans();
      throw kv::AutomationError(e.number(), QStringLiteral("The schema script of version %1 failed: %2").arg(version).arg(e.description()));
    }
    applied << version;
  }
  return applied;
}

QString checkServerSchema(kv::ado::Connection& c) {
  const int need = requiredServerSchemaVersion();
  const int have = serverSchemaVersion(c);
  if (have == need) return {};
  if (have == 0)
    return QStringLiteral("The database has no Korvane schema. This program needs schema version %1; the administrator "
                          "installs it with kvdemodb --schema-only.")
        .arg(need);
  if (have < need)
    return QStringLiteral("The database has schema version %1; this program needs version %2. The administrator upgrades "
                          "it with kvdemodb --schema-only.")
        .arg(have)
        .arg(need);
  return QStringLiteral("The database has schema version %1, newer than this program knows (version %2). Use the program "
                        "that belongs to the database.")
      .arg(have)
      .arg(need);
}

}  // namespace kv::db
