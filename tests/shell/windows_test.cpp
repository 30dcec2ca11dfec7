// The splash and about windows, the interface library's window list, and a picture
// of the main window with an open host window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMenuBar>
#include <QToolButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QMdiArea>
#include <QStatusBar>
#include <QPointer>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <cstdio>
#include <functional>

#include "automation/error.h"
#include "registry/store.h"
#include "shell/frmmain.h"
#include "shell/hostwindow.h"
#include "shell/mainmod.h"
#include "shell/splash.h"
#include "shellfixture.h"
#include "testenv.h"
#include "widgets/animation.h"
#include "widgets/suiteicon.h"

using namespace shelltest;

namespace {

void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

}  // namespace

TEST(Splash, VersionProgressAndAnimation) {
  kv::shell::FrmSplash s;
  EXPECT_EQ(s.versionText(), QStringLiteral("Version ") + kv::shell::programVersion());
  EXPECT_EQ(s.progressText(), QStringLiteral("Идет загрузка..."));
  s.show();
  s.SetProgressText(QStringLiteral("DataBase Access"));
  EXPECT_EQ(s.progressText(), QStringLiteral("DataBase Access"));
  // The clip ships next to the program; without it the splash runs without animation.
  EXPECT_TRUE(s.animation()->isPlaying());
  pump(200);
  const QString shot = kvtest::screenshotPath(QStringLiteral("shell_splash"));
  ASSERT_TRUE(s.grab().save(shot));
  std::printf("Splash screenshot: %s\n", qPrintable(shot));
  s.setClipFolder(QDir(kvtest::sandboxDir()).filePath(QStringLiteral("no-clip-here")));
  s.InitAnim();
  EXPECT_TRUE(s.animation()->isHidden());
  EXPECT_EQ(kv::shell::clipPath(QStringLiteral("/")), QStringLiteral("/ProgressFxMtDr.pra"));
  EXPECT_EQ(kv::shell::clipPath(QStringLiteral("/opt/k")), QStringLiteral("/opt/k/ProgressFxMtDr.pra"));
}

TEST(About, TellsWhenNoSystemInformationProgramExists) {
  kv::shell::FrmAbout about;
  EXPECT_EQ(about.windowTitle(), QStringLiteral("О программе Korvane Manager 2008"));
  EXPECT_EQ(about.versionText(), QStringLiteral("Версия ") + kv::shell::programVersion());
  const QString shot = kvtest::screenshotPath(QStringLiteral("shell_about"));
  ASSERT_TRUE(about.grab().save(shot));
  std::printf("About screenshot: %s\n", qPrintable(shot));
  QStringList shown;
  kv::shell::FrmAbout::setMessageHook([&](const QString& t, const QString&) { shown << t; });
  about.StartSysInfo();
  kv::shell::FrmAbout::setMessageHook({});
  EXPECT_EQ(shown, QStringList{QStringLiteral("System Information Is Unavailable At This Time")});
  QString value = QStringLiteral("stale");
  EXPECT_FALSE(kv::shell::FrmAbout::GetKeyValue(QStringLiteral("HKEY_LOCAL_MACHINE"), QStringLiteral("SOFTWARE\\None"),
                                                QStringLiteral("PATH"), value));
  EXPECT_TRUE(value.isEmpty());
}

TEST(About, StartsTheSystemInformationProgramTheRegistryNames) {
  // A folder value alone, naming a folder with the program in it, is enough.
  const QDir dir(kvtest::sandboxDir());
  const QString folder = dir.filePath(QStringLiteral("sysinfo-folder"));
  QDir().mkpath(folder);
  const QString marker = dir.filePath(QStringLiteral("about-sysinfo-ran"));
  const QString program = QDir(folder).filePath(QStringLiteral("MSINFO32.EXE"));
  {
    QFile f(program);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
  }
  QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  kv::reg::Store machine(kv::reg::Hive::LocalMachine);
  const QString key = QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools Location");
  machine.write(key, QStringLiteral("MSINFO"), kv::Value(folder));
  QString value;
  EXPECT_TRUE(kv::shell::FrmAbout::GetKeyValue(QStringLiteral("HKEY_LOCAL_MACHINE"), key, QStringLiteral("MSINFO"), value));
  EXPECT_EQ(value, folder);

  QStringList shown;
  kv::shell::FrmAbout::setMessageHook([&](const QString& t, const QString&) { shown << t; });
  kv::shell::FrmAbout about;
  about.StartSysInfo();
  kv::shell::FrmAbout::setMessageHook({});
  machine.deleteKey(key);
  EXPECT_TRUE(shown.isEmpty());
  QElapsedTimer t;
  t.start();
  while (!QFile::exists(marker) && t.elapsed() < 10000) QThread::msleep(20);
  EXPECT_TRUE(QFile::exists(marker));
}

TEST(WindowList, ShippedListHasEveryWindowOfTheSuite) {
  const auto c = kv::sarnova::Catalogue::load(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("KorvaneWindows.json")));
  std::vector<int> types;
  for (const auto& w : c.windows)
    if (w.progId == QLatin1String("PendrelSQL.Pendrel")) types.push_back(w.windowType);
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<int>{0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_NE(c.find(QStringLiteral("Holiday Calendar")), nullptr);
  ASSERT_NE(c.find(QStringLiteral("Rates")), nullptr);
  EXPECT_EQ(c.find(QStringLiteral("Rates"))->kind, QStringLiteral("object"));
  EXPECT_EQ(c.frameName, QStringLiteral("MainBrowser"));
}

TEST(MainWindow, OpensHostWindowsAndRendersToPng) {
  registerMakers();
  // The analysis control when its plugin is built (KV_SHOT_WITHOUT_ANALYSIS skips it);
  // the test control stands in otherwise.
  const bool analysis = !qEnvironmentVariableIsSet("KV_SHOT_WITHOUT_ANALYSIS") &&
                        kv::com::Registry::instance().find(QStringLiteral("PendrelSQL.Pendrel")).has_value();
  const QString db = freshDatabase();
  QString list;
  if (!analysis) {
    list = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("windows-shot.json"));
    QFile f(list);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(R"({"frame": {"name": "MainBrowser", "caption": "Korvane Manager 2009",
      "code": "function MainBrowser_QueryUnload(p) { Veyla.FrameQueryUnload(p); }"},
      "windows": [{"key": "OpenPosition", "caption": "Currency Pairs", "menu": "Positions", "progId": "Test.Control",
        "control": "Pendrel1", "code": "function OpenPosition_Open() { Pendrel1.Caption = 'Currency Pairs'; }"},
       {"key": "HolidayCalendar", "caption": "Holiday Calendar", "menu": "Tools", "progId": "No.Calendar", "control": "C"}]})");
    qputenv("KV_WINDOW_LIST", list.toLocal8Bit());
  }
  // The shipped window list for the tests after this one, however it ends.
  const auto unsetList = qScopeGuard([&] {
    if (!list.isEmpty()) qunsetenv("KV_WINDOW_LIST");
  });
  RunningSuite suite(db);
  ASSERT_TRUE(suite.started) << qPrintable(suite.msgs.texts.join(QStringLiteral(" | ")));
  kv::shell::MainModule& m = suite.m;
  QObject* lib = m.mainLibrary();
  auto* frame = qobject_cast<kv::shell::AddMDIWindow*>(m.mainForm()->hostWindow(QStringLiteral("MainBrowser")));
  ASSERT_NE(frame, nullptr);
  // The demo user's stored settings open the Currency Pairs window only, at a size
  // that shows its control.
  {
    const auto subs = frame->mdiArea()->subWindowList();
    ASSERT_EQ(subs.size(), 1);
    EXPECT_EQ(subs[0]->widget()->windowTitle(), QStringLiteral("Currency Pairs"));
    EXPECT_GE(subs[0]->width(), 600);
    EXPECT_GE(subs[0]->height(), 400);
    EXPECT_EQ(qobject_cast<kv::shell::HostWindow*>(subs[0]->widget())->ControlCount(), 1);
  }
  // A window whose control cannot be created says so in the status bar.
  kv::com::Registry::instance().setFailing(QStringLiteral("Tamrio.Calendar"), true);
  EXPECT_FALSE(kv::com::call(lib, QStringLiteral("OpenWindow"), {kv::Value(QStringLiteral("Holiday Calendar"))}).toBool());
  kv::com::Registry::instance().setFailing(QStringLiteral("Tamrio.Calendar"), false);
  EXPECT_TRUE(frame->statusBar()->currentMessage().startsWith(QStringLiteral("The window \"Holiday Calendar\" cannot be opened")))
      << qPrintable(frame->statusBar()->currentMessage());
  if (analysis && kv::com::Registry::instance().find(QStringLiteral("Tamrio.Calendar"))) {
    // The holiday calendar: its control in a host window, which opens the calendar
    // window.
    auto calendarShown = [] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("fmCalendar") && w->isVisible()) return true;
      return false;
    };
    ASSERT_TRUE(kv::com::call(lib, QStringLiteral("OpenWindow"), {kv::Value(QStringLiteral("Holiday Calendar"))}).toBool())
        << qPrintable(frame->statusBar()->currentMessage());
    auto* host = m.mainForm()->hostWindow(QStringLiteral("HolidayCalendar"));
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->ControlCount(), 1);
    EXPECT_TRUE(calendarShown());
    // The calendar window closed, the menu entry opens it again in the same host window.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("fmCalendar")) w->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !calendarShown(); }, 5000));
    ASSERT_TRUE(kv::com::call(lib, QStringLiteral("OpenWindow"), {kv::Value(QStringLiteral("Holiday Calendar"))}).toBool());
    EXPECT_EQ(m.mainForm()->hostWindow(QStringLiteral("HolidayCalendar")), host);
    EXPECT_TRUE(calendarShown());
    // The user closes the host window: its script closes the calendar window.
    qobject_cast<kv::shell::AddMDIChildWindow*>(host)->subWindow()->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !calendarShown(); }, 5000));
  }
  ASSERT_TRUE(kv::com::call(lib, QStringLiteral("OpenWindow"), {kv::Value(QStringLiteral("OpenPosition"))}).toBool());
  auto* child = m.mainForm()->hostWindow(QStringLiteral("OpenPosition"));
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->ControlCount(), 1);
  EXPECT_EQ(child->windowTitle(), QStringLiteral("Currency Pairs"));
  EXPECT_EQ(frame->statusBar()->currentMessage(), QStringLiteral("Currency Pairs"));
  // Opening it again brings the same window up.
  ASSERT_TRUE(kv::com::call(lib, QStringLiteral("OpenWindow"), {kv::Value(QStringLiteral("Currency Pairs"))}).toBool());
  EXPECT_EQ(m.mainForm()->hostWindow(QStringLiteral("OpenPosition")), child);

  frame->resize(1100, 720);
  frame->show();
  if (auto* sub = qobject_cast<kv::shell::AddMDIChildWindow*>(child)->subWindow()) sub->showMaximized();
  if (analysis) {
    // A first query, so that the picture shows rows.
    kv::Steps steps;
    steps([&] {
      auto* site = qobject_cast<kv::shell::ControlSite*>(child->Controls(QStringLiteral("Pendrel1")));
      kv::com::call(site->control(), QStringLiteral("RefreshData"));
    });
  }
  pump(analysis ? 4000 : 300);
  const QString path = kvtest::screenshotPath(QStringLiteral("shell_main_window"));
  ASSERT_TRUE(frame->grab().save(path));
  std::printf("Main window screenshot: %s\n", qPrintable(path));

  // The user closes the child window: its control goes; the menu opens it anew.
  kv::com::call(lib, QStringLiteral("CloseWindow"), {kv::Value(QStringLiteral("OpenPosition"))});
  EXPECT_EQ(m.mainForm()->hostWindow(QStringLiteral("OpenPosition")), nullptr);
}

// Window > "Close All" closes the holiday calendar's host window, and its script
// closes the calendar window with it; Tools > "Holiday Calendar" then opens one
// calendar window again, not a second one beside the first.
TEST(MainWindow, CloseAllClosesTheCalendarWindowAndTheMenuOpensOneAgain) {
  registerMakers();
  ASSERT_TRUE(kv::com::Registry::instance().find(QStringLiteral("Tamrio.Calendar")).has_value());
  const QString db = freshDatabase();
  RunningSuite suite(db);
  ASSERT_TRUE(suite.started) << qPrintable(suite.msgs.texts.join(QStringLiteral(" | ")));
  kv::shell::MainModule& m = suite.m;
  auto* frame = qobject_cast<kv::shell::AddMDIWindow*>(m.mainForm()->hostWindow(QStringLiteral("MainBrowser")));
  ASSERT_NE(frame, nullptr);
  frame->show();
  // The menu entries, chosen as the user chooses them.
  const auto choose = [&](const QString& entry) {
    for (QMenu* menu : frame->menuBar()->findChildren<QMenu*>()) {
      QMetaObject::invokeMethod(menu, "aboutToShow");
      for (QAction* a : menu->actions())
        if (a->text().remove(QLatin1Char('&')) == entry) {
          a->trigger();
          return true;
        }
    }
    return false;
  };
  const auto calendarWindows = [] {
    std::vector<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("fmCalendar") && w->isVisible()) out.push_back(w);
    return out;
  };

  // Waits the gtest way: QTRY_ macros report to QTestLib, which fails no gtest test.
  const auto waitFor = [](const std::function<bool()>& done) { return QTest::qWaitFor(done, 10000); };
  ASSERT_TRUE(choose(QStringLiteral("Holiday Calendar")));
  ASSERT_TRUE(waitFor([&] { return calendarWindows().size() == 1; }));
  const QPointer<QWidget> first = calendarWindows().front();
  ASSERT_NE(m.mainForm()->hostWindow(QStringLiteral("HolidayCalendar")), nullptr);

  ASSERT_TRUE(choose(QStringLiteral("Close All")));
  EXPECT_TRUE(waitFor([&] { return calendarWindows().empty(); })) << "the calendar window stayed open";
  EXPECT_EQ(m.mainForm()->hostWindow(QStringLiteral("HolidayCalendar")), nullptr);
  EXPECT_EQ(m.mainForm()->hostWindow(QStringLiteral("OpenPosition")), nullptr);

  ASSERT_TRUE(choose(QStringLiteral("Holiday Calendar")));
  ASSERT_TRUE(waitFor([&] { return !calendarWindows().empty(); }));
  const auto open = calendarWindows();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(first.isNull() || open.front() != first.data()) << "the closed calendar window came back";
  ASSERT_NE(m.mainForm()->hostWindow(QStringLiteral("HolidayCalendar")), nullptr);
  kv::com::call(m.mainLibrary(), QStringLiteral("CloseWindow"), {kv::Value(QStringLiteral("HolidayCalendar"))});
  EXPECT_TRUE(waitFor([&] { return calendarWindows().empty(); }));
}

TEST(MainWindow, AReportWindowKeepsItsLayoutWhenClosedAndOpenedAgain) {
  registerMakers();
  ASSERT_TRUE(kv::com::Registry::instance().find(QStringLiteral("PendrelSQL.Pendrel")).has_value())
      << "the analysis control is not registered";
  const QString db = freshDatabase();
  RunningSuite suite(db);
  ASSERT_TRUE(suite.started) << qPrintable(suite.msgs.texts.join(QStringLiteral(" | ")));
  kv::shell::MainModule& m = suite.m;
  QObject* lib = m.mainLibrary();
  const auto open = [&]() -> QObject* {
    kv::com::call(lib, QStringLiteral("OpenWindow"), {kv::Value(QStringLiteral("OpenPosition"))});
    pump(100);
    return reportControl(m.mainForm()->hostWindow(QStringLiteral("OpenPosition")));
  };
  const auto state = [&](QObject* control, const char* key) {
    return kv::com::getProperty(reportTool(control, key), QStringLiteral("State")).toInt32();
  };
  // The leftmost column the grid shows.
  const auto firstSection = [](QObject* control) {
    auto* header = control->findChild<QHeaderView*>();
    int section = -1;
    for (int v = 0; header && v < header->count() && section < 0; ++v)
      if (!header->isSectionHidden(header->logicalIndex(v))) section = header->logicalIndex(v);
    return std::make_pair(header, section);
  };

  // The user shows summary rows only, hides the query panel and widens the first column.
  QObject* control = open();
  ASSERT_TRUE(control);
  kv::com::setProperty(reportTool(control, "ID_ShowDetails"), QStringLiteral("State"), kv::Value(std::int32_t(0)));
  kv::com::setProperty(reportTool(control, "ID_Filter"), QStringLiteral("State"), kv::Value(std::int32_t(0)));
  auto [header, section] = firstSection(control);
  ASSERT_TRUE(header);
  header->resizeSection(section, 231);
  // ... and closes the window with its close box.
  auto* child = qobject_cast<kv::shell::AddMDIChildWindow*>(m.mainForm()->hostWindow(QStringLiteral("OpenPosition")));
  ASSERT_TRUE(child && child->subWindow());
  child->subWindow()->close();
  pump(100);

  control = open();
  ASSERT_TRUE(control);
  EXPECT_EQ(state(control, "ID_ShowDetails"), 0);
  EXPECT_EQ(state(control, "ID_ShowSummary"), 1);
  EXPECT_EQ(state(control, "ID_Filter"), 0);
  std::tie(header, section) = firstSection(control);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->sectionSize(section), 231);

  // Closed by the interface library (as at the end of the program): kept as well.
  kv::com::setProperty(reportTool(control, "ID_Filter"), QStringLiteral("State"), kv::Value(std::int32_t(1)));
  kv::com::setProperty(reportTool(control, "ID_ShowDetails"), QStringLiteral("State"), kv::Value(std::int32_t(1)));
  kv::com::call(lib, QStringLiteral("CloseWindow"), {kv::Value(QStringLiteral("OpenPosition"))});
  control = open();
  ASSERT_TRUE(control);
  EXPECT_EQ(state(control, "ID_Filter"), 1);
  EXPECT_EQ(state(control, "ID_ShowDetails"), 1);

  kv::com::call(lib, QStringLiteral("UnloadAll"));
  kv::reg::Store().deleteKey(QStringLiteral("Software\\Korvane, Ltd.\\Currency Pairs"));
}

TEST(MainWindow, PlacementIconWindowMenuAndOneTitleBarForAMaximisedReport) {
  registerMakers();
  ASSERT_TRUE(kv::com::Registry::instance().find(QStringLiteral("PendrelSQL.Pendrel")).has_value())
      << "the analysis control is not registered";
  const QString db = freshDatabase();
  kv::reg::Store().deleteKey(QStringLiteral("Software\\Korvane, Ltd.\\Main Window"));
  RunningSuite suite(db);
  ASSERT_TRUE(suite.started) << qPrintable(suite.msgs.texts.join(QStringLiteral(" | ")));
  kv::shell::MainModule& m = suite.m;
  QObject* lib = m.mainLibrary();
  auto* frame = qobject_cast<kv::shell::AddMDIWindow*>(m.mainForm()->hostWindow(QStringLiteral("MainBrowser")));
  ASSERT_NE(frame, nullptr);
  // A first start opens the frame maximised.
  EXPECT_TRUE(frame->windowState() & Qt::WindowMaximized);

  // At a usual size, a report window shows its main tools, Refresh among them, on its
  // toolbar rather than in the overflow menu.
  frame->showNormal();
  frame->setGeometry(60, 50, 1500, 900);
  pump(100);
  kv::com::call(lib, QStringLiteral("CloseWindow"), {kv::Value(QStringLiteral("OpenPosition"))});
  ASSERT_TRUE(kv::com::call(lib, QStringLiteral("OpenWindow"), {kv::Value(QStringLiteral("OpenPosition"))}).toBool());
  pump(200);
  auto* pairs = qobject_cast<kv::shell::AddMDIChildWindow*>(m.mainForm()->hostWindow(QStringLiteral("OpenPosition")));
  ASSERT_TRUE(pairs && pairs->subWindow());
  QObject* control = reportControl(pairs);
  ASSERT_TRUE(control);
  bool refreshOnBand = false;
  for (auto* b : static_cast<QWidget*>(control)->findChildren<QToolButton*>())
    if (b->text() == QStringLiteral("Refresh") && b->isVisibleTo(frame)) refreshOnBand = true;
  EXPECT_TRUE(refreshOnBand);

  // Every window carries the suite's icon.
  const qint64 icon = kv::widgets::suiteIcon().cacheKey();
  EXPECT_EQ(QApplication::windowIcon().cacheKey(), icon);
  EXPECT_EQ(frame->windowIcon().cacheKey(), icon);
  EXPECT_EQ(pairs->subWindow()->windowIcon().cacheKey(), icon);

  // The Window menu lists the open windows, the active one checked.
  ASSERT_TRUE(kv::com::call(lib, QStringLiteral("OpenWindow"), {kv::Value(QStringLiteral("CurrencyPosition"))}).toBool());
  pump(200);
  auto* menu = frame->menuBar()->findChild<QMenu*>(QStringLiteral("mnuWindow"));
  ASSERT_TRUE(menu);
  const auto entries = [&] {
    QMetaObject::invokeMethod(menu, "aboutToShow");
    QStringList out;
    for (QAction* a : menu->actions())
      if (a->isCheckable()) out << (a->isChecked() ? QStringLiteral("* ") : QStringLiteral("  ")) + a->text();
    return out;
  };
  EXPECT_EQ(entries(), (QStringList{QStringLiteral("  &1 Currency Pairs"), QStringLiteral("* &2 Currency Position")}));
  for (QAction* a : menu->actions())
    if (a->text() == QStringLiteral("&1 Currency Pairs")) a->trigger();
  EXPECT_EQ(frame->mdiArea()->activeSubWindow(), pairs->subWindow());
  EXPECT_EQ(entries(), (QStringList{QStringLiteral("* &1 Currency Pairs"), QStringLiteral("  &2 Currency Position")}));
  menu->adjustSize();
  EXPECT_TRUE(menu->grab().save(kvtest::screenshotPath(QStringLiteral("window_menu"))));

  // A maximised report has one title bar: the frame's, which names it; the report's
  // buttons sit in the menu bar.
  frame->show();
  pairs->subWindow()->showMaximized();
  pump(200);
  EXPECT_EQ(frame->windowTitle(), QStringLiteral("Korvane Manager 2009 - [Currency Pairs]"));
  EXPECT_TRUE(frame->childButtons()->isVisibleTo(frame));
  EXPECT_LE(pairs->mapTo(pairs->subWindow(), QPoint(0, 0)).y(), 4) << "the report draws a title bar of its own";
  EXPECT_TRUE(frame->grab().save(kvtest::screenshotPath(QStringLiteral("main_window_maximised_report"))));
  frame->childButtons()->findChild<QToolButton*>(QStringLiteral("RestoreChild"))->click();
  pump(100);
  EXPECT_FALSE(pairs->subWindow()->isMaximized());
  EXPECT_EQ(frame->windowTitle(), QStringLiteral("Korvane Manager 2009"));
  EXPECT_FALSE(frame->childButtons()->isVisibleTo(frame));
  EXPECT_GE(pairs->mapTo(pairs->subWindow(), QPoint(0, 0)).y(), 15);

  // The placement is kept when the frame goes, and the next frame opens there.
  frame->showNormal();
  frame->setGeometry(70, 60, 1400, 880);
  pump(100);
  kv::com::call(lib, QStringLiteral("UnloadAll"));
  kv::shell::AddMDIWindow next(m.serviceLibrary());
  next.load();
  next.show();
  pump(100);
  EXPECT_FALSE(next.windowState() & Qt::WindowMaximized);
  EXPECT_EQ(next.geometry().size(), QSize(1400, 880));
}

namespace {

// A program window of another process whose server does not answer (stopped, or hung):
// what the settings hold when it is asked to shut down.
class UnansweringServer : public QObject {
  Q_OBJECT
 public:
  static inline QStringList savedAtShutDown;
  static inline int shutDowns = 0;
  Q_INVOKABLE void Show() {}
  Q_INVOKABLE void ShutDown() {
    ++shutDowns;
    const kv::reg::Store store;
    if (store.read(QStringLiteral("Main Window"), QStringLiteral("Placement"))) savedAtShutDown << QStringLiteral("placement");
    if (!store.valueNames(QStringLiteral("Software\\Korvane, Ltd.\\Currency Pairs\\Property\\Columns")).isEmpty())
      savedAtShutDown << QStringLiteral("columns");
  }
};

}  // namespace

// As the interface closes (File > Exit, a session's end), the report windows' layouts
// and the main window's place are saved before a program window of another process is
// asked to shut down: a rates window whose server hangs cannot hold them up until a
// logout kills the program.
TEST(MainWindow, LayoutsAreSavedBeforeAnotherProcesssWindowIsShutDown) {
  registerMakers();
  ASSERT_TRUE(kv::com::Registry::instance().find(QStringLiteral("PendrelSQL.Pendrel")).has_value());
  kv::com::Registry::instance().registerFactory(QStringLiteral("Test.UnansweringServer"), [] { return new UnansweringServer; });
  // The shipped window list, its rates window served by the stand-in.
  QFile shipped(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("KorvaneWindows.json")));
  ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
  QJsonObject list = QJsonDocument::fromJson(shipped.readAll()).object();
  QJsonArray windows = list.value(QStringLiteral("windows")).toArray();
  for (auto it = windows.begin(); it != windows.end(); ++it)
    if (it->toObject().value(QStringLiteral("key")).toString() == QLatin1String("Rates")) {
      QJsonObject rates = it->toObject();
      rates.insert(QStringLiteral("progId"), QStringLiteral("Test.UnansweringServer"));
      *it = rates;
    }
  list.insert(QStringLiteral("windows"), windows);
  const QString path = QDir(kvtest::sandboxDir()).filePath(QStringLiteral("windows-unanswering.json"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(QJsonDocument(list).toJson());
  f.close();
  qputenv("KV_WINDOW_LIST", path.toLocal8Bit());
  const auto unsetList = qScopeGuard([] { qunsetenv("KV_WINDOW_LIST"); });

  const QString db = freshDatabase();
  RunningSuite suite(db);
  ASSERT_TRUE(suite.started) << qPrintable(suite.msgs.texts.join(QStringLiteral(" | ")));
  QObject* lib = suite.m.mainLibrary();
  ASSERT_NE(suite.m.mainForm()->hostWindow(QStringLiteral("OpenPosition")), nullptr) << "the stored windows open Currency Pairs";
  ASSERT_TRUE(kv::com::call(lib, QStringLiteral("OpenWindow"), {kv::Value(QStringLiteral("Rates"))}).toBool());
  kv::reg::Store().deleteKey(QStringLiteral("Main Window"));
  kv::reg::Store().deleteKey(QStringLiteral("Software\\Korvane, Ltd.\\Currency Pairs"));
  UnansweringServer::savedAtShutDown.clear();
  UnansweringServer::shutDowns = 0;

  kv::com::call(lib, QStringLiteral("UnloadAll"));
  EXPECT_EQ(UnansweringServer::shutDowns, 1);
  EXPECT_EQ(UnansweringServer::savedAtShutDown.join(QLatin1Char(' ')).toStdString(), "placement columns");
  kv::reg::Store().deleteKey(QStringLiteral("Software\\Korvane, Ltd.\\Currency Pairs"));
}

#include "windows_test.moc"
