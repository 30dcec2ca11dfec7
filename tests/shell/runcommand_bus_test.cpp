// The suite as the run command starts it, inside a desktop session's bus and without
// one: its rate chain (Ostrel, KMDDEAPI, the quote server) is started by the suite's
// bus from this build's service folder and answers live, moving rates, whatever the
// session's bus holds; a session manager's SIGTERM leaves nothing of it behind. A
// logout, a closed terminal or Ctrl-C closes it as File > Exit does, its layouts saved,
// in time also while its rate source hangs; started with SIGHUP ignored (nohup), it
// outlives its terminal.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

#include <unistd.h>

#include <xcb/xcb.h>

#include "ado/connection.h"
#include "components/dbus.h"
#include "automation/error.h"
#include "automation/value.h"
#include "components/dispatch.h"
#include "database/demodata.h"
#include "dde/protocol.h"
#include "exitguard.h"
#include "linkitem.h"
#include "process.h"
#include "registry/store.h"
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

// Ends what is left of a run: every process is killed, except its bus daemons, which
// are sent SIGTERM: a daemon killed outright leaves its socket in the temporary folder.
void endLeft(const QList<pid_t>& pids) {
  for (pid_t pid : pids)
    if (alive(pid)) ::kill(pid, programOf(pid).endsWith(QLatin1String("/dbus-daemon")) ? SIGTERM : SIGKILL);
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
    kvtest::execute(binDir().filePath(QStringLiteral("kvdemodb")), {QStringLiteral("--user"), QStringLiteral("tester"), db});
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
  // dbus-run-session, ended alone, would leave its bus and the run command running.
  const kvtest::TreeEndsWithThisProcess endsWithTheTest(run);
  if (GetParam().desktopBus) run.start(QStringLiteral("dbus-run-session"), QStringList{QStringLiteral("--")} + launch);
  else run.start(launch.first(), launch.mid(1));
  ASSERT_TRUE(run.waitForStarted());
  const auto top = static_cast<pid_t>(run.processId());
  // Every process of the run that was seen; whatever the outcome, none outlives the test.
  QList<pid_t> everything;
  const auto cleanup = qScopeGuard([&] {
    endLeft(everything + descendants(top));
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

// --- The suite ended from outside, as a logout, a closed terminal or Ctrl-C end it ---

namespace {

// An X display of the test's own (Xvfb, black root), where the test does what a window
// manager does for a user: finds a program's window, moves it, closes it, and reads
// where it is and what it shows.
class OwnDisplay {
 public:
  OwnDisplay() {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
      error_ = QStringLiteral("no Xvfb");
      return;
    }
    kvtest::endWithThisProcess(server_);
    server_.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                         QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-br")});
    QByteArray out;
    (void)QTest::qWaitFor([&] {
      out += server_.readAllStandardOutput();
      return out.contains('\n') || server_.state() == QProcess::NotRunning;
    }, 30000);
    name_ = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
    int screen = 0;
    conn_ = xcb_connect(name_.toLatin1().constData(), &screen);
    if (!out.contains('\n') || xcb_connection_has_error(conn_)) {
      error_ = QStringLiteral("Xvfb did not start: ") + QString::fromLocal8Bit(server_.readAllStandardError());
      return;
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  }
  ~OwnDisplay() {
    if (conn_) xcb_disconnect(conn_);
    server_.terminate();
    if (!server_.waitForFinished(10000)) server_.kill();
    server_.waitForFinished();
  }
  QString error() const { return error_; }
  QString name() const { return name_; }

  // The shown top-level window of the process with a title bar whose title begins
  // with `title` (a splash screen has none).
  xcb_window_t find(pid_t pid, const QString& title) {
    auto* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
    if (!tree) return 0;
    xcb_window_t found = 0;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      auto* attributes = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, children[i]), nullptr);
      const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      free(attributes);
      const QByteArray owner = property(children[i], "_NET_WM_PID");
      uint32_t ownerPid = 0;
      if (owner.size() == 4) std::memcpy(&ownerPid, owner.constData(), 4);
      if (shown && ownerPid == uint32_t(pid) && decorated(children[i]) &&
          QString::fromUtf8(property(children[i], "_NET_WM_NAME")).startsWith(title))
        found = children[i];
    }
    free(tree);
    return found;
  }
  QRect geometry(xcb_window_t w) {
    auto* g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr);
    if (!g) return {};
    auto* at = xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, w, root_, 0, 0), nullptr);
    const QRect r = at ? QRect(at->dst_x, at->dst_y, g->width, g->height) : QRect();
    free(at);
    free(g);
    return r;
  }
  void move(xcb_window_t w, const QRect& r) {
    const uint32_t values[] = {uint32_t(r.x()), uint32_t(r.y()), uint32_t(r.width()), uint32_t(r.height())};
    xcb_configure_window(conn_, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    xcb_flush(conn_);
  }
  // The colour shown at a point of the window (0: black, the root's, nothing drawn).
  uint32_t pixel(xcb_window_t w, QPoint at) {
    auto* image = xcb_get_image_reply(conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, at.x(), at.y(), 1, 1, ~0u), nullptr);
    uint32_t value = 0;
    if (image && xcb_get_image_data_length(image) >= 4) std::memcpy(&value, xcb_get_image_data(image), 4);
    free(image);
    return value & 0xFFFFFF;
  }
  // The window manager's "restore" of a maximised window: its state no longer says
  // maximised.
  void restore(xcb_window_t w) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 0, nullptr);
    xcb_flush(conn_);
  }
  // The window's close button: the window manager's request to close it.
  void close(xcb_window_t w) {
    xcb_client_message_event_t event = {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(conn_, false, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(conn_);
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : 0;
    free(reply);
    return a;
  }
  // Whether the window asks for a frame: its Motif hints, where it has them, name
  // decorations.
  bool decorated(xcb_window_t w) {
    const QByteArray hints = property(w, "_MOTIF_WM_HINTS");
    uint32_t fields[3] = {};
    if (hints.size() < int(sizeof fields)) return true;
    std::memcpy(fields, hints.constData(), sizeof fields);
    return !(fields[0] & 2) || fields[2] != 0;  // MWM_HINTS_DECORATIONS, decorations
  }
  QByteArray property(xcb_window_t w, const char* name) {
    auto* reply = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    QByteArray value;
    if (reply) value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
    free(reply);
    return value;
  }

  QProcess server_;
  QString name_, error_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
};

// The user hive of a session, read and written as the suite does.
class SessionSettings {
 public:
  explicit SessionSettings(const Session& s) { kv::reg::Store::setFolderOverride(s.home + QStringLiteral("/config/Korvane")); }
  ~SessionSettings() { kv::reg::Store::setFolderOverride({}); }
  // The layouts the suite saves as it closes: the main window's place and each open
  // report's columns.
  QStringList layouts() const {
    QStringList found;
    if (store_.read(QStringLiteral("Main Window"), QStringLiteral("Placement"))) found << QStringLiteral("Main Window\\Placement");
    std::function<void(const QString&)> walk = [&](const QString& key) {
      for (const QString& sub : store_.subKeys(key)) {
        const QString path = key.isEmpty() ? sub : key + QLatin1Char('\\') + sub;
        if (path.endsWith(QLatin1String("\\Property\\Columns")) && !store_.valueNames(path).isEmpty()) found << path;
        walk(path);
      }
    };
    walk({});
    return found;
  }
  kv::reg::Store& store() { return store_; }

  // A report's stored column layout (each value "position|caption|width"): the user
  // gives its first column `width` (a width of the user's, not one the grid fits to
  // the texts), and gets the column's name back.
  QString giveFirstColumn(const QString& columns, int width) {
    for (const auto& [name, value] : store_.values(columns)) {
      const QString data = value.toString();
      if (data.section(QLatin1Char('|'), 0, 0) != QLatin1String("1")) continue;
      store_.write(columns, name, kv::Value(data.left(data.lastIndexOf(QLatin1Char('|')) + 1) + QString::number(width)));
      store_.deleteValue(columns.chopped(int(std::strlen("Columns"))) + QStringLiteral("Fitted Columns"), name);
      return name;
    }
    return {};
  }
  int columnWidth(const QString& columns, const QString& name) const {
    const std::optional<kv::Value> value = store_.read(columns, name);
    return value ? value->toString().section(QLatin1Char('|'), -1).toInt() : -1;
  }

 private:
  kv::reg::Store store_;
};

std::string text(const QRect& r) { return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString(); }

struct EndCase {
  const char* name;
  int signo;  // 0: the main window's close button, as File > Exit
  // Started as `nohup` starts it, with SIGHUP ignored, in a process group of its own (a
  // shell's job), which is hung up first, as a closed terminal hangs up its jobs: the
  // suite and kv-bus leave the hang-up alone, and `signo` ends them.
  bool hangUpIgnored = false;
};

const char* signalName(int signo) { return signo == SIGTERM ? "SIGTERM" : signo == SIGHUP ? "SIGHUP" : "SIGINT"; }

// One run of the suite under the run command: the run command's process (kv-bus), the
// suite's process and its main window. Whatever of it is left when it goes is ended.
struct SuiteRun {
  QProcess process;
  pid_t top = 0, suite = 0;
  xcb_window_t frame = 0;
  QList<pid_t> seen;  // processes of the run found on the way
  QString errorFile;  // the run's error output (kv-bus's and the suite's)
  // What kv-bus had to force: the processes that outlived the time it gives them, and
  // a service stopped when its bus ended.
  // In a sanitizer build the suite's exit, after its close and its wait, runs the leak
  // scan, seconds at a loaded machine's pace: kv-bus cutting that scan short is not the
  // suite outliving its time (the Release build holds the suite to it), so there the
  // suite's own forced end is left out; the tests look at its close in its log.
  QStringList forced() const {
    QFile f(errorFile);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList lines;
    for (const QByteArray& line : f.readAll().split('\n'))
      if (line.startsWith("kv-bus: ") && line.contains(": sent SIG")) lines << QString::fromLocal8Bit(line);
#if defined(__SANITIZE_ADDRESS__)
    const QString suiteOutlived = QStringLiteral("(process %1) did not end within").arg(suite);
    lines.removeIf([&](const QString& line) { return suite && line.contains(suiteOutlived); });
#endif
    return lines;
  }
  ~SuiteRun() {
    endLeft((top ? descendants(top) : QList<pid_t>()) + seen);
    process.kill();
    process.waitForFinished();
  }
};

// The suite under the run command on an X display of the test's own, in a session of
// its own whose user does not keep the main window maximised (it opens where it was
// left), ended from outside.
class RunCommandEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.error().isEmpty()) GTEST_SKIP() << display_.error().toStdString();
    session_ = std::make_unique<Session>(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    db_ = session_->database();
    execute(QStringLiteral("DELETE FROM UsersSettings WHERE SettingKey = 'MainWindow\\Layout'"));
    settings_ = std::make_unique<SessionSettings>(*session_);
    QString error;
    launch_ = runCommandLaunch({QStringLiteral("/Restart=") + kv::db::connectionStringFor(db_) + QStringLiteral(";User ID=tester")},
                               &error);
    ASSERT_FALSE(launch_.isEmpty()) << error.toStdString();
  }

  void execute(const QString& sql) {
    kv::ado::Connection c;
    c.open(kv::db::connectionStringFor(db_));
    c.execute(sql);
  }
  // Lines of the suite's logs that hold `text`.
  int logCount(const QString& text) const {
    const QDir logs(session_->home + QStringLiteral("/data/Korvane/Logs"));
    int n = 0;
    for (const QString& f : logs.entryList({QStringLiteral("KorvaneManager2009_*.log")}, QDir::Files))
      n += readText(logs.filePath(f)).count(text);
    return n;
  }
  // Starts the suite as the run command does and waits for its main window;
  // `hangUpIgnored`: as `nohup` starts it, in a process group of its own.
  void start(SuiteRun& run, bool hangUpIgnored = false) {
    QProcessEnvironment env = session_->environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), display_.name());
    run.process.setProcessEnvironment(env);
    static int runs = 0;
    run.errorFile = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("suite-run-%1.err").arg(++runs));
    run.process.setStandardErrorFile(run.errorFile);
    kvtest::endWithThisProcess(run.process, SIGTERM, [hangUpIgnored] {
      // As a terminal starts it, whatever this test was started with.
      for (int signo : {SIGTERM, SIGHUP, SIGINT}) ::signal(signo, SIG_DFL);
      if (hangUpIgnored) {
        ::setsid();
        ::signal(SIGHUP, SIG_IGN);
      }
    });
    const int startsBefore = logCount(QStringLiteral("Main Library Version"));
    run.process.start(launch_.first(), launch_.mid(1));
    ASSERT_TRUE(run.process.waitForStarted());
    run.top = static_cast<pid_t>(run.process.processId());
    ASSERT_TRUE(QTest::qWaitFor([&] {
      if (!run.suite) run.suite = findProgram(descendants(run.top), QStringLiteral("KorvaneManager2009"));
      if (run.suite && logCount(QStringLiteral("Main Library Version")) > startsBefore)
        run.frame = display_.find(run.suite, QStringLiteral("Korvane Manager 2009"));
      return run.frame || run.process.state() == QProcess::NotRunning;
    }, 90000)) << "the suite did not come up";
    ASSERT_NE(run.frame, 0u);
    run.seen << run.suite;
  }
  // The user restores the main window from maximised and gives it `place`, reaching
  // lower than before, and the suite draws itself there: the area it reaches into anew
  // was the black of the root (looked at where no window in `over` lies on it). It
  // draws only once its window's thread is free.
  void moveMainWindow(const SuiteRun& run, const QRect& place, const QRect& over = {}) {
    display_.restore(run.frame);
    display_.move(run.frame, place);
    QPoint bottom;
    for (const int x : {place.width() / 2, 4, place.width() - 4})
      if (!over.contains(place.topLeft() + QPoint(x, place.height() - 4))) {
        bottom = QPoint(x, place.height() - 4);
        break;
      }
    ASSERT_FALSE(bottom.isNull()) << "the main window's bottom lies under " << text(over);
    ASSERT_TRUE(QTest::qWaitFor([&] { return display_.pixel(run.frame, bottom) != 0; }, 30000)) << "not drawn at its new size";
  }

  OwnDisplay display_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<SessionSettings> settings_;
  QString db_;
  QStringList launch_;
};

const QString kDeactivated = QStringLiteral("Korvane Manager 2009 Deactivated.");

}  // namespace

// The suite under the run command, its main window moved by the user, is ended by the
// close button (as File > Exit), then by each signal kv-bus passes on, then, started
// with SIGHUP ignored, by SIGTERM after a hang-up: every time through the close path,
// by that signal, within the time kv-bus gives, and the next start finds the main
// window where the user left it. The open report's first column gets a new width at
// each start, and only that start's close can save the report's layout again.
TEST_F(RunCommandEnd, ASignalClosesTheSuiteAsFileExitWithItsLayoutsSaved) {
  const std::vector<EndCase> ends{{"the close button", 0},
                                  {"SIGTERM", SIGTERM},
                                  {"SIGHUP", SIGHUP},
                                  {"SIGINT", SIGINT},
                                  {"SIGTERM after a hang-up, started with SIGHUP ignored", SIGTERM, true}};
  // The places the user gives the main window, each reaching lower than the one
  // before (and than the first start's), so that the suite's drawing there shows.
  const QRect places[] = {{40, 60, 900, 940}, {60, 80, 880, 930}, {80, 95, 860, 920}, {100, 104, 840, 916}, {120, 110, 820, 912}};
  ASSERT_EQ(std::size(places), ends.size());
  QRect place;
  QString columns;  // the report's stored layout, from the first close on
  for (std::size_t i = 0; i <= ends.size(); ++i) {
    const bool last = i == ends.size();
    SCOPED_TRACE(last ? std::string("the last start") : "ended by " + std::string(ends[i].name));
    // The width the user last gave the report's first column, new at each start.
    const int width = 70 + 9 * static_cast<int>(i);
    QString column;
    if (!last && !columns.isEmpty()) {
      column = settings_->giveFirstColumn(columns, width);
      ASSERT_FALSE(column.isEmpty()) << "no first column in " << qPrintable(columns);
    }
    SuiteRun run;
    ASSERT_NO_FATAL_FAILURE(start(run, !last && ends[i].hangUpIgnored));
    // Where the user left it (the first start opens maximised, which without a window
    // manager leaves the window where the program first put it).
    if (i > 0) {
      EXPECT_EQ(text(display_.geometry(run.frame)), text(place));
    }
    if (last) break;

    place = places[i];
    ASSERT_NO_FATAL_FAILURE(moveMainWindow(run, place));
    // The report has read its layout (it drew the moved window afterwards): only this
    // close can write it again.
    if (!columns.isEmpty()) settings_->store().deleteKey(columns);

    const int closedBefore = logCount(kDeactivated);
    const QString closesOn = QStringLiteral("closes on signal %1.").arg(QLatin1String(signalName(ends[i].signo)));
    const int closedOnBefore = logCount(closesOn);
    QElapsedTimer clock;
    clock.start();
    if (ends[i].hangUpIgnored) {
      ASSERT_EQ(::kill(-run.top, SIGHUP), 0);
    }
    if (ends[i].signo) {
      ASSERT_EQ(::kill(run.top, ends[i].signo), 0);
    } else {
      display_.close(run.frame);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.process.state() == QProcess::NotRunning; }, 60000)) << "the run did not end";
    const qint64 ms = clock.elapsed();
    std::printf("[ ended by %s ] the run ended %lld ms after it, layouts saved: %s\n", ends[i].name, static_cast<long long>(ms),
                qPrintable(settings_->layouts().join(QStringLiteral(", "))));
    EXPECT_EQ(logCount(kDeactivated), closedBefore + 1) << "not through the close path";
    if (ends[i].signo) {
      // Within the time kv-bus gives: it had to force nothing to an end.
      EXPECT_TRUE(run.forced().isEmpty()) << "longer than kv-bus gives its command: " << qPrintable(run.forced().join(QLatin1Char('\n')));
      EXPECT_EQ(logCount(closesOn), closedOnBefore + 1) << "the suite did not close on " << signalName(ends[i].signo);
      EXPECT_EQ(run.process.exitStatus(), QProcess::CrashExit);
      EXPECT_EQ(run.process.exitCode(), ends[i].signo) << "kv-bus did not end by the signal it was sent";
    }
    const QStringList layouts = settings_->layouts();
    EXPECT_TRUE(layouts.contains(QStringLiteral("Main Window\\Placement")));
    const QStringList saved = layouts.filter(QStringLiteral("\\Property\\Columns"));
    EXPECT_EQ(saved.size(), 1) << qPrintable(layouts.join(QStringLiteral(", ")));
    if (!column.isEmpty()) {
      EXPECT_EQ(settings_->columnWidth(columns, column), width) << "the report's layout was not saved by this close";
    }
    if (columns.isEmpty() && saved.size() == 1) columns = saved.first();
    // Nothing of it is left behind.
    EXPECT_FALSE(alive(run.suite));
  }
}

// Both profit-and-loss views and the rates window open (the user's stored windows name
// them), each view holding its object of the rate source, when the rate source hangs,
// and the session ends: the suite ends through its close path, every layout saved,
// without waiting for the rate source, and kv-bus ends the stopped rate source with
// the rest of the run, all within the time kv-bus gives its command. The next start
// finds the main window where the user left it.
TEST_F(RunCommandEnd, ASessionsEndWithTheRateSourceHungEndsTheRunInTimeWithItsLayoutsSaved) {
  const QStringList reports{QStringLiteral("Profit/Loss"), QStringLiteral("Profit/Loss USD/RUB")};
  execute(QStringLiteral("UPDATE UsersSettings SET SettingValue = '%1;Rates' WHERE SettingKey = 'MainWindow\\Windows'")
              .arg(reports.join(QLatin1Char(';'))));
  QStringList columns;
  for (const QString& r : reports) columns << QStringLiteral("Software\\Korvane, Ltd.\\%1\\Property\\Columns").arg(r);
  const QRect place{40, 60, 900, 940};
  {
    SuiteRun run;
    ASSERT_NO_FATAL_FAILURE(start(run));
    // The rates window opens after both views have their objects of the rate source:
    // the suite asked for its object after theirs, and the rate source answers in turn.
    pid_t ostrel = 0;
    xcb_window_t rates = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] {
      if (!ostrel) ostrel = findProgram(descendants(run.top), QStringLiteral("Ostrel"));
      return ostrel && (rates = display_.find(ostrel, QString()));
    }, 90000)) << "the rates window did not open";
    run.seen << ostrel;
    // The suite has had the answer to its showing of the rates window (it draws the
    // moved main window only after that): the rate source hangs afterwards.
    ASSERT_NO_FATAL_FAILURE(moveMainWindow(run, place, display_.geometry(rates)));
    // The views have read their layouts: only this close can write them again.
    for (const QString& c : columns) settings_->store().deleteKey(c);
    const QList<pid_t> processes = descendants(run.top);  // the suite, the bus and its servers
    kvtest::StoppedProcess stopped(static_cast<uint>(ostrel));
    ASSERT_TRUE(stopped.stopped());
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.halted(); }, 10000));

    const int closedBefore = logCount(kDeactivated);
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(::kill(run.top, SIGTERM), 0);
    qint64 suiteEnded = -1;
    ASSERT_TRUE(QTest::qWaitFor([&] {
      if (suiteEnded < 0 && !alive(run.suite)) suiteEnded = clock.elapsed();
      return run.process.state() == QProcess::NotRunning;
    }, 60000)) << "the run did not end";
    const qint64 ms = clock.elapsed();
    const bool closed = logCount(kDeactivated) == closedBefore + 1;
    std::printf("[ figures  ] both Profit/Loss views, rate source stopped, SIGTERM to kv-bus: the suite ended %lld ms after "
                "it, kv-bus %lld ms, \"Deactivated\" logged: %s\n",
                static_cast<long long>(suiteEnded), static_cast<long long>(ms), closed ? "yes" : "no");
    EXPECT_TRUE(closed) << "not through the close path";
    // kv-bus forced the stopped rate source alone, and says so; nothing outlived the
    // time it gives.
    const QStringList forced = run.forced();
    EXPECT_TRUE(forced.size() == 1 &&
                forced[0] == QStringLiteral("kv-bus: Ostrel (process %1) was stopped when its bus ended: sent SIGTERM").arg(ostrel))
        << "expected the stopped rate source alone: " << qPrintable(forced.join(QLatin1Char('\n')));
    EXPECT_EQ(run.process.exitCode(), SIGTERM) << "kv-bus did not end by the signal it was sent";
    const QStringList layouts = settings_->layouts();
    EXPECT_TRUE(layouts.contains(QStringLiteral("Main Window\\Placement"))) << qPrintable(layouts.join(QStringLiteral(", ")));
    for (const QString& c : columns) EXPECT_TRUE(layouts.contains(c)) << qPrintable(c) << " was not saved";
    // Nothing of the run is left, the stopped rate source included.
    QStringList behind;
    (void)QTest::qWaitFor([&] {
      behind.clear();
      for (pid_t pid : processes + run.seen)
        if (alive(pid)) behind << QStringLiteral("%1 %2").arg(pid).arg(QString(field(pid, "cmdline")).replace(QChar(0), QChar(' ')));
      return behind.isEmpty();
    }, 5000);
    EXPECT_TRUE(behind.isEmpty()) << "left running: " << behind.join(QStringLiteral(", ")).toStdString();
  }
  SuiteRun run;
  ASSERT_NO_FATAL_FAILURE(start(run));
  EXPECT_EQ(text(display_.geometry(run.frame)), text(place));
}
