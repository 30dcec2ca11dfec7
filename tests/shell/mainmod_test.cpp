// Start-up, logon, role, settings reset, shutdown and dictionary refresh of the main
// program, driven through the real maker objects with their test hooks.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThread>

#include <atomic>
#include <csignal>
#include <functional>

#include "registry/store.h"
#include "shell/frmmain.h"
#include "shell/hostwindow.h"
#include "shell/commandline.h"
#include "shell/mainmod.h"
#include "shell/splash.h"
#include "shell/stopsignals.h"
#include "shellfixture.h"

using namespace shelltest;
using kv::shell::MainModule;

namespace {

// Separator the system box puts before its closing "Application Terminate.", which the service
// failure case checks with endsWith.
const QString kCrLf = QStringLiteral("\r\n");

// Writes the window list that SetUp names in KV_WINDOW_LIST: a MainBrowser frame whose QueryUnload
// script hands the close to Veyla.FrameQueryUnload, a TestWindow whose Open script sets its
// control's caption, and a window whose progId is No.SuchControl; the file is truncated on each
// call, so every test starts from the same list.
QString writeCatalogue() {
  const QString path = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("windows-test.json"));
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(R"({"frame": {"name": "MainBrowser", "caption": "Korvane Manager 2009",
  "code": "function MainBrowser_QueryUnload(p) { Veyla.FrameQueryUnload(p); }"},
 "windows": [
  {"key": "TestWindow", "caption": "Test Window", "menu": "Tests", "progId": "Test.Control", "control": "Ctl1",
   "code": "function TestWindow_Open() { Ctl1.Caption = 'Opened by script'; }"},
  {"key": "Broken", "caption": "Broken Window", "menu": "Tests", "progId": "No.SuchControl", "control": "Ctl1",
   "code": "function Broken_Open() {}"}
 ]})");
  return path;
}

// Polls pred, letting queued events run for up to 20 ms and then sleeping 2 ms each round, and
// gives false once more than ms have passed. Closes, refreshes and signal closes finish from
// timers, so they only happen while events are processed here.
template <class Pred>
bool waitFor(Pred pred, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

}  // namespace

// Each test gets a fresh database, the window list and a MainModule whose exit, sleep, system box
// and About actions are recorded in the fields below.
class MainTest : public ::testing::Test {
 public:
  // Makers are registered and logs cleared before the database is made, and all hooks are set
  // before any test calls Main. The dialog hook counts the dialog and keeps the connection string
  // it was shown with. With a user set, it fills in this database's connection and the user and
  // tries to accept.
  void SetUp() override {
    registerMakers();
    clearLogs();
    db = freshDatabase();
    qputenv("KV_WINDOW_LIST", writeCatalogue().toLocal8Bit());
    // Exit codes go into exits, so a test checks how the program would end while the test process
    // goes on.
    m.terminateHook = [this](int code) { exits.push_back(code); };
    m.sleepHook = [this](int ms) { sleeps.push_back(ms); };
    m.systemMessage = [this](const QString& t) { systemBoxes << t; };
    m.aboutHook = [this] { ++abouts; };
    kv::marlowin::Pellago::setDialogHook([this](kv::marlowin::LogonDialog& d) {
      ++dialogs;
      dialogConnection = d.connectionString();
      if (user.isEmpty()) return false;  // the user gives up
      d.setConnectionString(kv::db::connectionStringFor(db));
      d.setUserName(user);
      const bool ok = d.tryAccept();
      // Runs only after an accepted logon and before the role is read, which is how a test can
      // change the Staff table between the two.
      if (ok && afterLogon) afterLogon();
      return ok;
    });
  }
  // The dialog and launcher hooks are set through the classes, not through m, so they are cleared
  // here to keep them out of the next test.
  void TearDown() override {
    kv::marlowin::Pellago::setDialogHook({});
    kv::orbisca::Renfal::setLauncher({});
    qunsetenv("KV_WINDOW_LIST");
  }
  // The catalogue's MainBrowser host window, or nullptr when Main has made no main form or it has
  // been released.
  QObject* frame() const {
    return m.mainForm() ? static_cast<QObject*>(m.mainForm()->hostWindow(QStringLiteral("MainBrowser"))) : nullptr;
  }

  QString db;
  // Clearing user makes the dialog hook give up, which is the refused-logon case.
  QString user = QStringLiteral("tester");
  std::function<void()> afterLogon;
  // msgs.texts gathers the message boxes' texts; msgs.answers gives the buttons they are answered
  // with, as the clear test uses them.
  MessageLog msgs;
  MainModule m;
  // exits holds the codes passed to terminateHook, and sleeps the waits in ms in the order asked,
  // e.g. one 5000 for a shutdown.
  std::vector<int> exits, sleeps;
  QStringList systemBoxes;
  // dialogs counts the logon dialogs shown; abouts counts About events from the main library.
  int dialogs = 0, abouts = 0;
  // Connection string the last logon dialog was opened with, that is, the one Main offered it.
  QString dialogConnection;
};

// Every outside object failing to create, the logon refused, and the role errors:
// what the user is told and how the process ends.
struct FailureCase {
  // Used as the test's name; "service" also picks the system-box branch of the check.
  const char* name;
  // Changes the fixture before Main runs, e.g. a class made to fail or the user cleared.
  std::function<void(MainTest&)> setup;
  QString commandLine;
  QString message;  // the last message box (or the system box for the service object)
  int exitCode;
  // When true, the log must hold the deactivation line and sleeps a 5000 ms wait; when false,
  // neither.
  bool deactivated;  // the shutdown ran (log line, 5 s wait)
};

class StartFailure : public MainTest, public ::testing::WithParamInterface<FailureCase> {};

// Main gives a value only when the program ends during start-up; nullopt would mean it runs on.
// The service failure is told by the system box alone, with no message box. Every other case is
// told in the last message box. In every case the main form is gone.
TEST_P(StartFailure, ReportsAndEnds) {
  const FailureCase& c = GetParam();
  c.setup(*this);
  const std::optional<int> code = m.Main(c.commandLine);
  ASSERT_TRUE(code.has_value()) << "the program must not run on";
  EXPECT_EQ(*code, c.exitCode);
  ASSERT_FALSE(exits.empty());
  if (QString(c.name) == QLatin1String("service")) {
    ASSERT_EQ(systemBoxes.size(), 1);
    EXPECT_TRUE(systemBoxes[0].startsWith(c.message)) << qPrintable(systemBoxes[0]);
    EXPECT_TRUE(systemBoxes[0].endsWith(kCrLf + QStringLiteral("Application Terminate.")));
    EXPECT_TRUE(msgs.texts.isEmpty());
    return;
  }
  ASSERT_FALSE(msgs.texts.isEmpty());
  EXPECT_TRUE(msgs.texts.last().startsWith(c.message)) << qPrintable(msgs.texts.join(QStringLiteral(" | ")));
  EXPECT_EQ(mainLog().contains(QStringLiteral("Korvane Manager 2009 Deactivated.")), c.deactivated);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 5000) > 0, c.deactivated);
  EXPECT_EQ(m.mainForm(), nullptr);
}

// Failures up to the logon (service, logon object, refused logon, a /Restart without '=') end with
// code 1 and no shutdown. From the dictionary on, the end is code 0 through the shutdown. E.g.
// "dictionary" makes Quendel.Lexorin fail: box "Error Activate Dictionary Library. Error Number
// 429", then the deactivation line and a 5000 ms wait.
INSTANTIATE_TEST_SUITE_P(
    Table, StartFailure,
    ::testing::Values(
        FailureCase{"service", [](MainTest&) { kv::com::Registry::instance().setFailing("Vestrel.Tessor", true); }, {},
                    QStringLiteral("Error Activate Service Library. Error Number 429\r\n"), 1, false},
        FailureCase{"login_object", [](MainTest&) { kv::com::Registry::instance().setFailing("Marlowin.Pellago", true); },
                    {}, QStringLiteral("Error Activate Data Base Library. Error Number 429\r\n"), 1, false},
        FailureCase{"login_refused", [](MainTest& t) { t.user.clear(); }, {},
                    QStringLiteral("Error DataBase Access.\r\nApplication Terminate."), 1, false},
        FailureCase{"dictionary", [](MainTest&) { kv::com::Registry::instance().setFailing("Quendel.Lexorin", true); }, {},
                    QStringLiteral("Error Activate Dictionary Library. Error Number 429\r\n"), 0, true},
        FailureCase{"interface", [](MainTest&) { kv::com::Registry::instance().setFailing("Sarnova.Veyla", true); }, {},
                    QStringLiteral("Error Load Interface.\r\nApplication Terminate."), 0, true},
        FailureCase{"role_zero", [](MainTest& t) { t.user = QStringLiteral("zero"); }, {},
                    QStringLiteral("Error Load Interface.\r\nApplication Terminate."), 0, true},
        FailureCase{"user_without_row",
                    [](MainTest& t) {
                      // Renames tester's Staff row after the logon is accepted, so the role lookup
                      // finds no row for the user.
                      t.afterLogon = [&t] {
                        exec(t.db, QStringLiteral("UPDATE Staff SET UserName = 'someone' WHERE UserName = 'tester'"));
                      };
                    },
                    {}, QStringLiteral("Error Load Interface.\r\nApplication Terminate."), 0, true},
        FailureCase{"restart_without_equals", [](MainTest&) {}, QStringLiteral("/Restart"),
                    QStringLiteral("Error Load Korvane Manager 2009. Error Number 5.\r\n"), 1, false}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

// With no Staff row, Main shows two boxes: the role error 3021 first, then (as the table checks)
// "Error Load Interface.".
TEST_F(MainTest, FailuresBeforeTheInterfaceSayWhy) {
  // The messages that come before "Error Load Interface.": the role lookup's and the
  // interface library's log entry.
  afterLogon = [this] { exec(db, QStringLiteral("UPDATE Staff SET UserName = 'someone' WHERE UserName = 'tester'")); };
  // An empty command line always goes through the logon dialog.
  m.Main({});
  ASSERT_EQ(msgs.texts.size(), 2);
  EXPECT_TRUE(msgs.texts[0].startsWith(QStringLiteral("Error get system role for current user. Error Number 3021.\r\n")));

  // The test expects the boxes shown after this point to be gathered in again, not in msgs.
  MessageLog again;
  MainModule m2;
  // No-op hooks for this second module, since only m gets recording ones; its exit and its waits
  // are swallowed.
  m2.terminateHook = [](int) {};
  m2.sleepHook = [](int) {};
  afterLogon = {};
  // Gives tester the Staff row back, so the role is read and only the interface library fails.
  exec(db, QStringLiteral("UPDATE Staff SET UserName = 'tester' WHERE UserName = 'someone'"));
  kv::com::Registry::instance().setFailing("Sarnova.Veyla", true);
  clearLogs();
  m2.Main({});
  EXPECT_TRUE(mainLog().contains(QStringLiteral("Error Load Korvane Manager 2009 Interface. Error Number 429.")));
  ASSERT_EQ(again.texts.size(), 1);  // role 32 was read; only the interface failure is shown
}

// Each user's role decides the owner id. tester gets 1000 and o'brien, with a quote mark inside
// the name, gets 1003. The id must match on the module and on the main library's OwnID property.
TEST_F(MainTest, StartsWithOwnerIdByRole) {
  struct Case {
    QString user;
    int ownId;
  };
  for (const Case& c : {Case{QStringLiteral("tester"), 1000}, Case{QStringLiteral("o'brien"), 1003}}) {
    SCOPED_TRACE(qPrintable(c.user));
    // A fresh module per user; its hooks swallow the exit and waits as m's would be recorded.
    MainModule mm;
    mm.terminateHook = [](int) {};
    mm.sleepHook = [](int) {};
    user = c.user;
    clearLogs();
    ASSERT_FALSE(mm.Main({}).has_value()) << qPrintable(msgs.texts.join(QStringLiteral(" | ")));
    EXPECT_EQ(mm.ownId(), c.ownId);
    EXPECT_EQ(kv::com::getProperty(mm.mainLibrary(), QStringLiteral("OwnID")).toInt32(), c.ownId);
    ASSERT_NE(mm.mainForm(), nullptr);
    EXPECT_FALSE(mm.mainForm()->isVisible()) << "the root window is never shown";
    ASSERT_NE(mm.mainForm()->hostWindow(QStringLiteral("MainBrowser")), nullptr);
    EXPECT_TRUE(mm.splash()->isHidden());
    const QString log = mainLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Korvane Manager 2009 Activatation. Version: ") + kv::shell::programVersion()));
    EXPECT_TRUE(log.contains(QStringLiteral("Main Library Version: 1.0.0.")));
    EXPECT_TRUE(msgs.texts.isEmpty()) << qPrintable(msgs.texts.join(QStringLiteral(" | ")));
  }
}

// "/Restart=" followed by a connection string logs on with that string directly: no dialog, and
// the current connection becomes exactly that string.
TEST_F(MainTest, RestartCommandLineLogsOnWithoutTheDialog) {
  const QString cs = connectionFor(db, QStringLiteral("tester"));
  ASSERT_FALSE(m.Main(QStringLiteral("/Restart=") + cs).has_value());
  EXPECT_EQ(dialogs, 0);
  EXPECT_EQ(kv::marlowin::currentConnectionString(), cs);
}

// A string the logon refuses is not an error: the dialog opens once, filled in with that same
// string.
TEST_F(MainTest, RefusedRestartStringGoesToTheDialog) {
  const QString bad = QStringLiteral("Provider=SQLite;Data Source=/nonexistent/deals.db");
  ASSERT_FALSE(m.Main(QStringLiteral("/Restart=") + bad).has_value());
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(dialogConnection, bad);
}

// The switch is matched with its case, so "/restart=" is not taken as a restart and the dialog
// opens.
TEST_F(MainTest, LowerCaseRestartShowsTheDialog) {
  ASSERT_FALSE(m.Main(QStringLiteral("/restart=") + connectionFor(db, QStringLiteral("tester"))).has_value());
  EXPECT_EQ(dialogs, 1);
}

// Clearing settings asks first. Cancel (answer 2) keeps everything. OK (answer 1) deletes tester's
// rows of owner 1003 only, even though tester's own id is 1000. Rows of owner 1000 and another
// user's rows of owner 1003 stay; the switch is accepted as "--Clear" and "--clear".
TEST_F(MainTest, ClearDeletesOnlyTheUsersOwnRowsOfOwner1003) {
  auto count = [&](const char* u, int owner) {
    return scalar(db, QStringLiteral("SELECT COUNT(*) FROM UsersSettings WHERE UserName = ? AND OwnerID = ?"),
                  {kv::Value(QString::fromLatin1(u)), kv::Value(std::int32_t(owner))});
  };
  // The fresh database holds two rows of tester for owner 1003 to start with.
  ASSERT_EQ(count("tester", 1003), 2);
  msgs.answers = {2};  // Cancel: the stored settings stay
  {
    // Own scope, so this module is gone before m runs the second start.
    MainModule mm;
    mm.terminateHook = [](int) {};
    mm.sleepHook = [](int) {};
    ASSERT_FALSE(mm.Main(QStringLiteral("--Clear")).has_value());
  }
  ASSERT_FALSE(msgs.texts.isEmpty());
  // The first box is the confirmation naming the clearing of the user settings.
  EXPECT_TRUE(msgs.texts[0].contains(QStringLiteral("зачисткой пользовательских настроек")));
  EXPECT_EQ(count("tester", 1003), 2);

  msgs.texts.clear();
  msgs.answers = {1};  // OK; the user has role 32, still only owner 1003 goes
  ASSERT_FALSE(m.Main(QStringLiteral("--clear")).has_value());
  EXPECT_EQ(count("tester", 1003), 0);
  EXPECT_EQ(count("tester", 1000), 2);
  EXPECT_EQ(count("avdeev", 1003), 2) << "another user's settings are not touched";
  EXPECT_EQ(m.ownId(), 1000);
}

// Closing the main window is cancelled by the frame's QueryUnload script. The shutdown then runs
// later from a timer: exit code 0, one 5000 ms wait, the deactivation line, and both libraries
// released.
TEST_F(MainTest, ClosingTheMainWindowShutsDownThroughTheTimer) {
  ASSERT_FALSE(m.Main({}).has_value());
  auto* frame = qobject_cast<QWidget*>(this->frame());
  ASSERT_NE(frame, nullptr);
  ASSERT_TRUE(frame->isVisible());
  frame->close();  // the user closes the main window
  EXPECT_TRUE(frame->isVisible()) << "the close is cancelled and replaced by the timer";
  EXPECT_TRUE(exits.empty()) << "nothing is released inside the library's call";
  ASSERT_TRUE(waitFor([&] { return !exits.empty(); }));
  EXPECT_EQ(exits.front(), 0);
  EXPECT_EQ(sleeps, std::vector<int>{5000});
  EXPECT_TRUE(mainLog().contains(QStringLiteral("Korvane Manager 2009 Deactivated.")));
  EXPECT_EQ(m.mainLibrary(), nullptr);
  EXPECT_EQ(m.serviceLibrary(), nullptr);
}

// A session's end, a closed terminal or Ctrl-C: wired as the program's entry point
// wires them, a signal before the interface is loaded takes the action it had before
// at once (the start-up may be busy long before its event loop runs); once loaded it
// closes the program as the main window's close does, once, also when it comes twice
// (Ctrl-C in a terminal reaches the program itself and through kv-bus) and again
// during the close, and never the previous action.
class StopSignal : public MainTest, public ::testing::WithParamInterface<int> {};

namespace {
// Counts calls of the action installed before StopSignals; it is atomic because the signal handler
// writes it.
std::atomic<int> previousActions{0};
void previousAction(int) { ++previousActions; }
}  // namespace

// The recording action is installed before StopSignals is made, so StopSignals takes it as the
// signal's previous action. The guard gives back the action from before the test even when an
// assertion returns early.
TEST_P(StopSignal, EndsAtOnceBeforeTheInterfaceThenClosesOnceThroughTheTimer) {
  const int signo = GetParam();
  struct sigaction before = {}, recording = {};
  recording.sa_handler = previousAction;
  ::sigemptyset(&recording.sa_mask);
  ASSERT_EQ(::sigaction(signo, &recording, &before), 0);
  // The signal's action as it was before the test, however the test ends.
  const auto restore = qScopeGuard([&] { ::sigaction(signo, &before, nullptr); });
  previousActions = 0;
  {
    kv::shell::StopSignals stop([this](int s) { m.closeOnSignal(s); });
    ASSERT_TRUE(stop.installed());
    // Before Main nothing is loaded, so signals are not deferred; interfaceChanged switches
    // deferring on once the interface loads.
    stop.setDeferring(false);
    m.interfaceChanged = [&stop](bool loaded) { stop.setDeferring(loaded); };
    // Its deleter clears interfaceChanged at the end of the block. Being made after stop, it goes
    // first, so m, which lives on as a fixture member, never calls into a destroyed stop.
    const std::shared_ptr<void> unwire(nullptr, [this](void*) { m.interfaceChanged = nullptr; });
    // Raised before Main, the signal takes the recording action at once: previousActions becomes
    // 1.
    ASSERT_EQ(::raise(signo), 0);
    EXPECT_EQ(previousActions, 1) << "before the interface the signal's previous action is taken at once";
    ASSERT_FALSE(m.Main({}).has_value());
    // Raises the signal again inside the shutdown's 5 s wait and runs events, so a signal during
    // the close is tried too.
    m.sleepHook = [&](int ms) {
      sleeps.push_back(ms);
      ::raise(signo);  // during the close's wait
      QCoreApplication::processEvents();
    };
    // Two signals in a row must still close once; right after them nothing has been released, as
    // the close only runs later from the event loop.
    ASSERT_EQ(::raise(signo), 0);
    ASSERT_EQ(::raise(signo), 0);
    EXPECT_TRUE(exits.empty()) << "nothing is released inside the signal";
    ASSERT_TRUE(waitFor([&] { return !exits.empty(); }, 30000)) << qPrintable(mainLog());
    // A few more rounds of events, so a second queued close would show up in the checks below.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(sleeps, std::vector<int>{5000});
    EXPECT_EQ(previousActions, 1) << "once the interface is loaded, also during its close, signals wait for the close path";
    EXPECT_EQ(mainLog().count(QStringLiteral("Korvane Manager 2009 Deactivated.")), 1);
    EXPECT_EQ(mainLog().count(QStringLiteral("Korvane Manager 2009 closes on signal ")), 1) << qPrintable(mainLog());
    EXPECT_EQ(m.mainLibrary(), nullptr);
    EXPECT_EQ(m.serviceLibrary(), nullptr);
  }
  // After StopSignals is gone, the signal's action must be the recording one again.
  struct sigaction after = {};
  ::sigaction(signo, nullptr, &after);
  EXPECT_EQ(after.sa_handler, &previousAction) << "the signal's action is given back";
}

// A stop signal ignored when the program starts (nohup ignores SIGHUP, so that the
// program outlives its terminal) stays ignored, before the interface is loaded and
// after, and when the handlers go; the other stop signals still reach the program.
TEST(StopSignals, ASignalIgnoredAtTheStartStaysIgnored) {
  // SIGHUP is ignored before StopSignals is made, as nohup leaves it; the guard restores the
  // earlier action.
  struct sigaction before = {}, ignore = {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
  const auto restore = qScopeGuard([&] { ::sigaction(SIGHUP, &before, nullptr); });
  const auto action = [] {
    struct sigaction now = {};
    ::sigaction(SIGHUP, nullptr, &now);
    return now.sa_handler;
  };
  std::vector<int> taken;
  {
    kv::shell::StopSignals stop([&](int s) { taken.push_back(s); });
    ASSERT_TRUE(stop.installed());
    // Deferring on and off must both leave SIGHUP ignored.
    for (const bool deferring : {false, true}) {
      stop.setDeferring(deferring);
      EXPECT_EQ(action(), SIG_IGN) << (deferring ? "with the interface loaded" : "before the interface");
    }
    // The raised SIGHUP is dropped and SIGTERM reaches the callback, so taken ends as just
    // {SIGTERM}.
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(waitFor([&] { return !taken.empty(); }));
    EXPECT_EQ(taken, std::vector<int>{SIGTERM});
  }
  // Ignored still after the handlers are gone.
  EXPECT_EQ(action(), SIG_IGN);
}

// Names the cases after the signal, e.g. StopSignal/SIGHUP.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGHUP, SIGINT), [](const auto& info) {
  return std::string(info.param == SIGTERM ? "SIGTERM" : info.param == SIGHUP ? "SIGHUP" : "SIGINT");
});

// With the restart helper's class failing, RefreshDic reloads in the process. The main form is
// replaced by a new one with the interface loaded again, and the process does not exit. The waits
// come as three of 1000 ms and one of 5000 ms, in that order, and the owner id stays 1000.
TEST_F(MainTest, RefreshWithoutRestartHelperReloadsInProcess) {
  kv::com::Registry::instance().setFailing("Orbisca.Renfal", true);
  ASSERT_FALSE(m.Main({}).has_value());
  // QPointer, since the old form may be deleted by the reload; only its address is compared.
  QPointer<kv::shell::FrmMain> first = m.mainForm();
  first->RefreshDic();
  ASSERT_TRUE(waitFor([&] { return mainLog().contains(QStringLiteral("End Refresh Dictionary Korvane Manager 2009.")); }));
  EXPECT_TRUE(mainLog().contains(QStringLiteral("Start Refresh Dictionary Korvane Manager 2009.")));
  EXPECT_TRUE(exits.empty());
  ASSERT_NE(m.mainForm(), nullptr);
  EXPECT_NE(m.mainForm(), first.data());
  EXPECT_FALSE(m.mainForm()->flagRefrshDic());
  EXPECT_NE(m.mainForm()->hostWindow(QStringLiteral("MainBrowser")), nullptr) << "the interface is loaded again";
  EXPECT_EQ(sleeps, (std::vector<int>{1000, 1000, 1000, 5000}));
  EXPECT_EQ(m.ownId(), 1000);
}

// With a launcher that reports success, RefreshDic hands the restart to it. The six arguments
// carry this pid at 1, the program's own path at 3 and a file at 5. The password travels only in
// that file: owner-only permissions, read once into the same connection string, then deleted. It
// never appears in the arguments or in the log.
TEST_F(MainTest, RefreshWithRestartHelperHandsTheConnectionOverPrivately) {
  QString program;
  QStringList args;
  kv::orbisca::Renfal::setLauncher([&](const QString& p, const QStringList& a) {
    program = p;
    args = a;
    return true;
  });
  const QString cs = connectionFor(db, QStringLiteral("tester")) + QStringLiteral(";Password=secret");
  ASSERT_FALSE(m.Main(QStringLiteral("/Restart=") + cs).has_value());
  m.mainForm()->RefreshDic();
  ASSERT_TRUE(waitFor([&] { return !exits.empty(); }));
  ASSERT_EQ(args.size(), 6);
  EXPECT_EQ(args[1], QString::number(QCoreApplication::applicationPid()));
  EXPECT_EQ(args[3], QCoreApplication::applicationFilePath()) << "the program's own path, nothing appended";
  EXPECT_FALSE(args.join(QLatin1Char(' ')).contains(QStringLiteral("secret")));
  const QFileInfo handover(args[5]);
  ASSERT_TRUE(handover.exists());
  EXPECT_EQ(handover.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                      QFileDevice::WriteOther),
            QFileDevice::Permissions());
  // The new process reads the string from the file named on its command line.
  EXPECT_EQ(kv::shell::restartConnection(kv::orbisca::restartArgument(args[5])), cs);
  EXPECT_FALSE(QFileInfo::exists(args[5])) << "read once, then deleted";
  EXPECT_TRUE(mainLog().contains(QStringLiteral("Start Refresh Dictionary Korvane Manager 2009.")));
  EXPECT_FALSE(mainLog().contains(QStringLiteral("secret")));
}

// The library's About event goes to aboutHook; ChangePassword gives exactly one Pellago notice.
// The notice hook is cleared here, since TearDown does not.
TEST_F(MainTest, AboutAndPasswordEventsFromTheLibrary) {
  ASSERT_FALSE(m.Main({}).has_value());
  QStringList notices;
  kv::marlowin::Pellago::setNoticeHook([&](const QString& t) { notices << t; });
  kv::com::call(m.mainLibrary(), QStringLiteral("About"));
  EXPECT_EQ(abouts, 1);
  kv::com::call(m.mainLibrary(), QStringLiteral("ChangePassword"));
  EXPECT_EQ(notices.size(), 1);
  kv::marlowin::Pellago::setNoticeHook({});
}

// Settings damaged before the start are told at the start, once, naming where the
// damaged file is kept (byte for byte); a damage found while the program runs is told
// then. The program runs on with the defaults.
TEST_F(MainTest, DamagedSettingsAreToldOnceWithWhereTheFileIsKept) {
  using kv::reg::Hive;
  using kv::reg::Store;
  // The current user's settings file; kept copies lie beside it under names starting
  // "user.kvreg.corrupt".
  const QString hive = Store::filePath(Hive::CurrentUser);
  const QDir folder = QFileInfo(hive).absoluteDir();
  const auto keptFiles = [&] { return folder.entryList({QStringLiteral("user.kvreg.corrupt*")}, QDir::Files, QDir::Name); };
  // Boxes naming this settings file as unreadable; filter matches by substring, so each told
  // damage counts once.
  const auto told = [&] { return msgs.texts.filter(QStringLiteral("The settings file '%1' cannot be read.").arg(hive)); };
  const auto damage = [&](const QByteArray& bytes) {
    QFile f(hive);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    QThread::msleep(150);  // past the store's next look at the file
  };
  // Kept copies from before are subtracted, so exactly one new copy must come from this start.
  const QStringList keptBefore = keptFiles();
  // Settings text cut off inside its root, so it cannot be read.
  const QByteArray bytes = "{ \"format\": \"korvane-registry\", \"root\": [";
  damage(bytes);
  ASSERT_FALSE(m.Main(QStringLiteral("/Restart=") + connectionFor(db, QStringLiteral("tester"))).has_value());
  ASSERT_EQ(told().size(), 1) << qPrintable(msgs.texts.join(QStringLiteral(" | ")));
  QStringList kept = keptFiles();
  for (const QString& k : keptBefore) kept.removeOne(k);
  ASSERT_EQ(kept.size(), 1);
  const QString keptPath = folder.filePath(kept.front());
  // The box names the kept copy's full path and says the defaults are used; the same text is
  // logged.
  EXPECT_TRUE(told().front().contains(QStringLiteral("It is kept as '%1'.").arg(keptPath))) << qPrintable(told().front());
  EXPECT_TRUE(told().front().contains(QStringLiteral("The settings start again from their defaults")));
  EXPECT_TRUE(mainLog().contains(told().front()));
  QFile keptFile(keptPath);
  ASSERT_TRUE(keptFile.open(QIODevice::ReadOnly));
  // The kept copy holds the damaged bytes unchanged.
  EXPECT_EQ(keptFile.readAll(), bytes);
  ASSERT_NE(m.mainForm(), nullptr) << "the program runs on";

  // Called again after the start-up has told the damage, it adds no box.
  m.tellDamagedSettings();  // told already: nothing more
  EXPECT_EQ(told().size(), 1);

  // Found while the program runs (a settings read of any part of it): told at once.
  damage("damaged while running");
  // A read by any Store finds the damage and returns nothing; the running program then tells it
  // once more, which waitFor lets arrive through the events.
  EXPECT_FALSE(Store().read(QStringLiteral("Software"), QStringLiteral("X")).has_value());
  EXPECT_TRUE(waitFor([&] { return told().size() == 2; })) << qPrintable(msgs.texts.join(QStringLiteral(" | ")));
}
