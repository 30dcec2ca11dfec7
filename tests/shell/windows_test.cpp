// The splash and about windows, the interface library's window list, and a picture
// of the main window with an open host window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMdiArea>
#include <QStatusBar>
#include <QThread>

#include <cstdio>

#include "automation/error.h"
#include "shell/frmmain.h"
#include "shell/hostwindow.h"
#include "shell/mainmod.h"
#include "shell/splash.h"
#include "shellfixture.h"
#include "widgets/animation.h"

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
  MessageLog msgs;
  kv::marlowin::Pellago::setDialogHook([&](kv::marlowin::LogonDialog& d) {
    d.setConnectionString(kv::db::connectionStringFor(db));
    d.setUserName(QStringLiteral("tester"));
    return d.tryAccept();
  });
  kv::shell::MainModule m;
  m.terminateHook = [](int) {};
  m.sleepHook = [](int) {};
  ASSERT_FALSE(m.Main({}).has_value()) << qPrintable(msgs.texts.join(QStringLiteral(" | ")));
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
    pump(50);
    EXPECT_FALSE(calendarShown());
    ASSERT_TRUE(kv::com::call(lib, QStringLiteral("OpenWindow"), {kv::Value(QStringLiteral("Holiday Calendar"))}).toBool());
    EXPECT_EQ(m.mainForm()->hostWindow(QStringLiteral("HolidayCalendar")), host);
    EXPECT_TRUE(calendarShown());
    // The user closes the host window: its script closes the calendar window.
    qobject_cast<kv::shell::AddMDIChildWindow*>(host)->subWindow()->close();
    pump(50);
    EXPECT_FALSE(calendarShown());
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
  kv::marlowin::Pellago::setDialogHook({});
  if (!list.isEmpty()) qunsetenv("KV_WINDOW_LIST");
}
