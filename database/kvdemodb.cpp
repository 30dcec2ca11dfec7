// kvdemodb: writes a demo deal database file, or installs the schema on a database
// server and fills it.
//
//   kvdemodb [--seed N] [--deals N | --large] [--archive N] [--date yyyy-MM-dd]
//            [--user NAME] [--rebuild] <file>
//   kvdemodb --server "Provider=PostgreSQL;Host=...;Database=...;User ID=..."
//            [--schema-only] [same data options]
//
// An existing file is refused, unless --rebuild is given: then it is moved aside to
// "<file>.damaged-<time>" (never deleted) and a new database is written. A server
// password comes from PGPASSWORD or the password file, never from the command line,
// where every user of the machine could read it.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>

#include "automation/error.h"
#include "ado/connection.h"
#include "ado/pgsession.h"
#include "database/demodata.h"
#include "database/pgschema.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("kvdemodb"));
  QCommandLineParser p;
  p.setApplicationDescription(QStringLiteral("Writes a demo deal database (schema, procedures and deals)."));
  p.addHelpOption();
  p.addOption({QStringLiteral("seed"), QStringLiteral("Seed of the generator."), QStringLiteral("N"), QStringLiteral("20240611")});
  p.addOption({QStringLiteral("deals"), QStringLiteral("Live deals (table Tickets)."), QStringLiteral("N"), QStringLiteral("20000")});
  p.addOption({QStringLiteral("large"), QStringLiteral("1,000,000 live deals, for benchmarks.")});
  p.addOption({QStringLiteral("archive"), QStringLiteral("Archived deals (table Archive)."), QStringLiteral("N"), QStringLiteral("10000")});
  p.addOption({QStringLiteral("date"), QStringLiteral("Base date of the data (default today)."), QStringLiteral("yyyy-MM-dd")});
  p.addOption({QStringLiteral("user"), QStringLiteral("Login name to add to the staff with role 32."), QStringLiteral("NAME")});
  p.addOption({QStringLiteral("rebuild"),
               QStringLiteral("Replace an existing (for example damaged) file; it is moved aside, not deleted.")});
  p.addOption({QStringLiteral("server"), QStringLiteral("A PostgreSQL database to install the schema into and fill."),
               QStringLiteral("connection")});
  p.addOption({QStringLiteral("schema-only"), QStringLiteral("With --server: install or upgrade the schema, no data.")});
  p.addPositionalArgument(QStringLiteral("file"),
                          QStringLiteral("The database file to create (must not exist, unless --rebuild is given)."));
  p.process(app);
  const bool server = p.isSet(QStringLiteral("server"));
  if (!server && p.positionalArguments().size() != 1) {
    std::fprintf(stderr, "kvdemodb: give exactly one database file.\n");
    return 2;
  }
  kv::db::DemoOptions o;
  bool ok = true;
  o.seed = p.value(QStringLiteral("seed")).toULongLong(&ok);
  if (!ok) {
    std::fprintf(stderr, "kvdemodb: --seed needs a whole number.\n");
    return 2;
  }
  o.liveDeals = p.isSet(QStringLiteral("large")) ? kv::db::kBenchmarkLiveDeals : p.value(QStringLiteral("deals")).toInt(&ok);
  if (!ok || o.liveDeals < 0) {
    std::fprintf(stderr, "kvdemodb: --deals needs a whole number of at least 0.\n");
    return 2;
  }
  o.archiveDeals = p.value(QStringLiteral("archive")).toInt(&ok);
  if (!ok || o.archiveDeals < 0) {
    std::fprintf(stderr, "kvdemodb: --archive needs a whole number of at least 0.\n");
    return 2;
  }
  if (p.isSet(QStringLiteral("date"))) {
    o.baseDate = QDate::fromString(p.value(QStringLiteral("date")), QStringLiteral("yyyy-MM-dd"));
    if (!o.baseDate.isValid()) {
      std::fprintf(stderr, "kvdemodb: --date needs a date written yyyy-MM-dd.\n");
      return 2;
    }
  }
  o.extraUser = p.value(QStringLiteral("user"));
  QElapsedTimer t;
  t.start();
  if (server) {
    const QString cs = p.value(QStringLiteral("server"));
    try {
      const kv::ado::ConnectionString parsed = kv::ado::ConnectionString::parse(cs);
      if (parsed.contains(QStringLiteral("Password")) || parsed.contains(QStringLiteral("PWD"))) {
        std::fprintf(stderr, "kvdemodb: give the password through PGPASSWORD or a password file, not on the command line.\n");
        return 2;
      }
      kv::ado::Connection c;
      c.setCommandTimeout(0);
      c.open(cs);
      if (c.engine() != kv::ado::Engine::PostgreSQL) {
        std::fprintf(stderr, "kvdemodb: --server takes a Provider=PostgreSQL connection string.\n");
        return 2;
      }
      // A wait for another session's lock (a dealer's open transaction on a table the
      // upgrade changes, another installation under way) is said when it starts.
      const kv::db::LockWaitWatch watch(c, cs, [](const QString& line) {
        std::fprintf(stderr, "kvdemodb: %s\n", qPrintable(line));
        std::fflush(stderr);
      });
      const QList<int> applied = kv::db::upgradeServerSchema(c);
      std::printf("schema version %d%s\n", kv::db::serverSchemaVersion(c), applied.isEmpty() ? " (up to date)" : "");
      if (!o.extraUser.isEmpty()) {
        // The demo user logs on as a dealer role of its own name.
        if (c.execute(QStringLiteral("SELECT count(*) FROM pg_roles WHERE rolname = ?"), {kv::Value(o.extraUser)})->value(0).toInt32() == 0)
          c.execute(QStringLiteral("CREATE ROLE %1 LOGIN IN ROLE korvane_dealer")
                        .arg(QString::fromUtf8(kv::ado::detail::quotedIdentifier(o.extraUser))));
        else
          c.execute(QStringLiteral("GRANT korvane_dealer TO %1").arg(QString::fromUtf8(kv::ado::detail::quotedIdentifier(o.extraUser))));
      }
      if (!p.isSet(QStringLiteral("schema-only"))) kv::db::generateDemoData(c, o);
    } catch (const kv::AutomationError& e) {
      std::fprintf(stderr, "kvdemodb: %s\n", qPrintable(e.description()));
      return 1;
    }
    if (!p.isSet(QStringLiteral("schema-only")))
      std::printf("%s: %d live and %d archived deals in %.1f s\n", qPrintable(kv::ado::ConnectionString::maskText(cs)),
                  o.liveDeals, o.archiveDeals, t.elapsed() / 1000.0);
    return 0;
  }
  const QString file = p.positionalArguments().front();
  try {
    if (p.isSet(QStringLiteral("rebuild"))) {
      const QString aside = kv::db::rebuildDemoDatabase(file, o);
      if (!aside.isEmpty()) std::printf("The former file was moved to %s\n", qPrintable(aside));
    } else {
      kv::db::createDemoDatabase(file, o);
    }
  } catch (const kv::AutomationError& e) {
    std::fprintf(stderr, "kvdemodb: %s\n", qPrintable(e.description()));
    if (e.number() == 5 && QFileInfo::exists(file))
      std::fprintf(stderr, "kvdemodb: give --rebuild to replace it (the file is moved aside, not deleted).\n");
    return 1;
  }
  std::printf("%s: %d live and %d archived deals in %.1f s\n", qPrintable(file), o.liveDeals, o.archiveDeals,
              t.elapsed() / 1000.0);
  return 0;
}
