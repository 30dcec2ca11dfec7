// kvdemodb: writes a demo deal database file.
//
//   kvdemodb [--seed N] [--deals N | --large] [--archive N] [--date yyyy-MM-dd]
//            [--user NAME] [--rebuild] <file>
//
// An existing file is refused, unless --rebuild is given: then it is moved aside to
// "<file>.damaged-<time>" (never deleted) and a new database is written.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>

#include "automation/error.h"
#include "database/demodata.h"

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
  p.addPositionalArgument(QStringLiteral("file"),
                          QStringLiteral("The database file to create (must not exist, unless --rebuild is given)."));
  p.process(app);
  if (p.positionalArguments().size() != 1) {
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
  const QString file = p.positionalArguments().front();
  QElapsedTimer t;
  t.start();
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
