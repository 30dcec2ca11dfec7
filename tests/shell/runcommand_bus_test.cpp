// The suite as the run command starts it, inside a desktop session's bus and without
// one: its rate chain (Ostrel, KMDDEAPI, the quote server) is started by the suite's
// bus from this build's service folder and answers live, moving rates, whatever the
// session's bus holds; a session manager's SIGTERM leaves nothing of it behind.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <csignal>

#include "components/dbus.h"
#include "automation/error.h"
#include "automation/value.h"
#include "components/dispatch.h"
#include "database/demodata.h"
#include "dde/protocol.h"
#include "linkitem.h"
#include "testenv.h"

namespace {

QString readText(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QDir binDir() { return QDir(QCoreApplication::applicationDirPath()); }

// How scripts/run.sh starts the suite: the words of its one "exec" line, with the
// program folder for $bin and `args` for "$@".
QStringList runCommandLaunch(const QStringList& args, QString* error) {
  const QString script = readText(kvtest::sourcePath(QStringLiteral("scripts/run.sh")));
  const QRegularExpression execLine(QStringLiteral(R"(^\s*exec\s+(.*)$)"), QRegularExpression::MultilineOption);
  QStringList lines;
  for (auto m = execLine.globalMatch(script); m.hasNext();) lines << m.next().captured(1);
  if (lines.size() != 1) {
    *error = QStringLiteral("run.sh starts the suite in %1 ways: %2").arg(lines.size()).arg(lines.join(QStringLiteral(" | ")));
    return {};
  }
  QStringList words;
  const QRegularExpression word(QStringLiteral(R"re("([^"]*)"|(\S+))re"));
  for (auto m = word.globalMatch(lines.first()); m.hasNext();) {
    const auto w = m.next();
    QString text = w.captured(1).isNull() ? w.captured(2) : w.captured(1);
    if (text == QLatin1String("$@")) {
      words += args;
      continue;
    }
    text.replace(QLatin1String("$bin"), binDir().absolutePath());
    if (text.contains(QLatin1Char('$'))) {
      *error = QStringLiteral("run.sh's start names what this test does not know: ") + text;
      return {};
    }
    words << text;
  }
  return words;
}

// What /proc tells of a process.
QString field(pid_t pid, const char* file) { return readText(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file))); }
QString environOf(pid_t pid, const QString& name) {
  for (const QString& entry : field(pid, "environ").split(QLatin1Char('\0')))
    if (entry.startsWith(name + QLatin1Char('='))) return entry.mid(name.size() + 1);
  return {};
}
QString programOf(pid_t pid) { return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget(); }
bool alive(pid_t pid) {
  const QString stat = field(pid, "stat");
  return !stat.isEmpty() && stat.mid(stat.lastIndexOf(QLatin1Char(')')) + 2, 1) != QLatin1String("Z");
}
// Every process below `root` (only its children when `direct`).
QList<pid_t> descendants(pid_t root, bool direct = false) {
  QMultiHash<pid_t, pid_t> children;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    const pid_t pid = entry.toInt(&numeric);
    if (!numeric) continue;
    const QString stat = field(pid, "stat");
    const QStringList fields = stat.mid(stat.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
    if (fields.size() > 1) children.insert(fields.at(1).toInt(), pid);
  }
  QList<pid_t> out, todo{root};
  while (!todo.isEmpty()) {
    const QList<pid_t> next = children.values(todo.takeFirst());
    out += next;
    if (!direct) todo += next;
  }
  return out;
}
pid_t findProgram(const QList<pid_t>& pids, const QString& program) {
  for (pid_t pid : pids)
    if (programOf(pid) == binDir().filePath(program)) return pid;
  return 0;
}

// The next date from today whose item is the spot item.
QDate spotDate() {
  const QDate today = QDate::currentDate();
  for (int i = 0; i < 10; ++i)
    if (auto t = kv::ostrel::LinkBuilder::tenorFor(today.addDays(i), today); t && t->isEmpty()) return today.addDays(i);
  return {};
}

struct Rate {
  double state = 0, bid = 0;
};

// A user's session: data and settings folders of its own, and in the user's service
// folder the activation files a removed build left for the suite's names.
struct Session {
  QString home, services;
  QStringList staleFiles;
  explicit Session(const QString& name) {
    home = QDir(kvtest::sandboxDir()).filePath(name);
    services = home + QStringLiteral("/data/dbus-1/services");
    QDir().mkpath(services);
    QDir().mkpath(home + QStringLiteral("/config"));
    QDir().mkpath(home + QStringLiteral("/rates"));
    const QStringList names{kv::com::busNameFor(QStringLiteral("Ostrel.BaseClass")),
                            kv::com::busNameFor(QStringLiteral("KMDDEAPI.CommonDDE")),
                            kv::dde::protocol::busNameForService(QStringLiteral("REUTER"))};
    const QStringList programs{QStringLiteral("Ostrel"), QStringLiteral("KMDDEAPI"), QStringLiteral("kvquoteserver")};
    for (int i = 0; i < names.size(); ++i) {
      QFile f(services + QLatin1Char('/') + names[i] + QStringLiteral(".service"));
      if (f.open(QIODevice::WriteOnly))
        f.write(QStringLiteral("[D-BUS Service]\nName=%1\nExec=/removed/build/bin/%2\n").arg(names[i], programs[i]).toUtf8());
      staleFiles << f.fileName();
    }
  }
  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("KV_RATE_FOLDER"), home + QStringLiteral("/rates"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
  }
  // The demo database as the run command writes it.
  QString database() const {
    const QString db = home + QStringLiteral("/data/Korvane/KorvaneDeals.db");
    QDir().mkpath(QFileInfo(db).absolutePath());
    QProcess::execute(binDir().filePath(QStringLiteral("kvdemodb")), {QStringLiteral("--user"), QStringLiteral("tester"), db});
    return db;
  }
  bool suiteIsUp() const {
    const QDir logs(home + QStringLiteral("/data/Korvane/Logs"));
    for (const QString& f : logs.entryList({QStringLiteral("KorvaneManager2009_*.log")}, QDir::Files))
      if (readText(logs.filePath(f)).contains(QStringLiteral("Main Library Version"))) return true;
    return false;
  }
};

struct StartCase {
  const char* name;
  bool desktopBus;  // started inside dbus-run-session, as from a desktop session's terminal
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class RunCommandBus : public ::testing::TestWithParam<StartCase> {};

TEST_P(RunCommandBus, RatesGoLiveFromTheSuitesOwnServersAndASessionManagersSigtermLeavesNothing) {
  for (const char* program : {"kv-bus", "KorvaneManager2009", "Ostrel", "KMDDEAPI", "kvquoteserver", "kvdemodb"})
    ASSERT_TRUE(binDir().exists(QString::fromLatin1(program))) << program << " is missing: the test depends on it";
  const QDate spot = spotDate();
  ASSERT_TRUE(spot.isValid());
  Session session(QString::fromLatin1(GetParam().name));
  const QString db = session.database();
  ASSERT_TRUE(QFile::exists(db));
  QString error;
  const QStringList launch =
      runCommandLaunch({QStringLiteral("/Restart=") + kv::db::connectionStringFor(db) + QStringLiteral(";User ID=tester")}, &error);
  ASSERT_FALSE(launch.isEmpty()) << error.toStdString();

  QProcess run;
  run.setProcessEnvironment(session.environment());
  run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  if (GetParam().desktopBus) run.start(QStringLiteral("dbus-run-session"), QStringList{QStringLiteral("--")} + launch);
  else run.start(launch.first(), launch.mid(1));
  ASSERT_TRUE(run.waitForStarted());
  const auto top = static_cast<pid_t>(run.processId());
  // Every process of the run that was seen; whatever the outcome, none outlives the test.
  QList<pid_t> everything;
  const auto cleanup = qScopeGuard([&] {
    for (pid_t pid : everything + descendants(top))
      if (alive(pid)) ::kill(pid, SIGKILL);
    run.kill();
    run.waitForFinished();
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return session.suiteIsUp() || run.state() == QProcess::NotRunning; }, 90000));
  ASSERT_TRUE(session.suiteIsUp()) << "the suite did not come up";

  // What the run command started: below dbus-run-session (beside its bus), or itself.
  pid_t launched = top;
  if (GetParam().desktopBus)
    for (pid_t pid : descendants(top, true))
      if (!programOf(pid).endsWith(QLatin1String("/dbus-daemon"))) launched = pid;
  const pid_t suite = findProgram(descendants(top) << top, QStringLiteral("KorvaneManager2009"));
  ASSERT_NE(suite, 0);
  const QString desktop = environOf(launched, QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  const QString own = environOf(suite, QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  EXPECT_EQ(desktop.isEmpty(), !GetParam().desktopBus);
  ASSERT_FALSE(own.isEmpty());
  EXPECT_NE(own.toStdString(), desktop.toStdString()) << "the suite runs on the session's bus";

  {
    // A client of the suite's bus asks the rate source for EUR as a view does: the bus
    // starts Ostrel, Ostrel has it start KMDDEAPI, whose conversation has it start the
    // quote server.
    QDBusConnection bus = QDBusConnection::connectToBus(own, QStringLiteral("suite"));
    ASSERT_TRUE(bus.isConnected());
    const QStringList servers{kv::com::busNameFor(QStringLiteral("Ostrel.BaseClass")),
                              kv::com::busNameFor(QStringLiteral("KMDDEAPI.CommonDDE")),
                              kv::dde::protocol::busNameForService(QStringLiteral("REUTER"))};
    const auto serverPids = [&] {
      for (const QString& name : servers)
        if (const auto pid = static_cast<pid_t>(bus.interface()->servicePid(name).value())) everything << pid;
    };
    try {
      auto ostrel = kv::com::createRemote(QStringLiteral("Ostrel.BaseClass"), bus, 30000);
      auto rate = [&] {
        const kv::Value v = kv::com::call(ostrel.get(), QStringLiteral("GetRate"),
                                          {kv::Value(QStringLiteral("EUR")), kv::Value(kv::Date::fromQDate(spot))});
        return Rate{v.toArray().at(0).toDouble(), v.toArray().at(1).toDouble()};
      };
      Rate live;
      const bool wentLive = QTest::qWaitFor([&] { return (live = rate()).state == 1 && live.bid > 0; }, 30000);
      serverPids();
      ASSERT_TRUE(wentLive) << "EUR did not go live: state " << live.state << ", bid " << live.bid;
      Rate moved;
      EXPECT_TRUE(QTest::qWaitFor([&] { return (moved = rate()).state == 1 && moved.bid != live.bid; }, 15000))
          << "EUR stays at " << live.bid;
    } catch (const kv::AutomationError& e) {
      serverPids();
      FAIL() << e.number() << ": " << e.description().toStdString();
    }

    // Each server of the chain is this build's program, started by the suite's bus.
    for (const QString& name : servers) {
      const auto pid = static_cast<pid_t>(bus.interface()->servicePid(name).value());
      ASSERT_NE(pid, 0) << name.toStdString() << " has no owner on the suite's bus";
      EXPECT_EQ(environOf(pid, QStringLiteral("DBUS_STARTER_ADDRESS")), own) << name.toStdString() << " was not started by the bus";
      EXPECT_TRUE(programOf(pid).startsWith(binDir().absolutePath() + QLatin1Char('/'))) << qPrintable(programOf(pid));
    }
    everything += descendants(top);
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("suite"));

  // The session's bus was left alone: its folder holds what it held, and none of the
  // suite's names is served on it.
  if (GetParam().desktopBus) {
    QDBusConnection outer = QDBusConnection::connectToBus(desktop, QStringLiteral("desktop"));
    ASSERT_TRUE(outer.isConnected());
    EXPECT_FALSE(outer.interface()->isServiceRegistered(kv::com::busNameFor(QStringLiteral("Ostrel.BaseClass"))).value());
    EXPECT_FALSE(outer.interface()->isServiceRegistered(kv::dde::protocol::busNameForService(QStringLiteral("REUTER"))).value());
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("desktop"));
  QStringList left;
  for (const QFileInfo& fi : QDir(session.services).entryInfoList(QDir::Files)) left << fi.absoluteFilePath();
  left.sort();
  QStringList stale = session.staleFiles;
  stale.sort();
  EXPECT_EQ(left, stale);

  // The session ends: its manager sends what the run command started SIGTERM.
  ASSERT_EQ(::kill(launched, SIGTERM), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return run.state() == QProcess::NotRunning; }, 60000)) << "the run did not end";
  // (dbus-run-session stops its own bus without waiting for it.)
  QStringList behind;
  (void)QTest::qWaitFor([&] {
    behind.clear();
    for (pid_t pid : everything)
      if (alive(pid)) behind << QStringLiteral("%1 %2").arg(pid).arg(QString(field(pid, "cmdline")).replace(QChar(0), QChar(' ')));
    return behind.isEmpty();
  }, 5000);
  EXPECT_TRUE(behind.isEmpty()) << "left running: " << behind.join(QStringLiteral(", ")).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Starts, RunCommandBus,
                         ::testing::Values(StartCase{"InsideADesktopSessionsBus", true}, StartCase{"WithoutABus", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
