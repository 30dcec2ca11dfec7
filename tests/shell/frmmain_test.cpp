// The root window: its event sink, the close/refresh timer, the splash members and
// the registry of host windows.
#include <gtest/gtest.h>

#include "shell/frmmain.h"
#include "shell/hostwindow.h"
#include "shell/mainmod.h"
#include "shell/splash.h"
#include "shellfixture.h"

using namespace shelltest;
using kv::shell::FrmMain;
using kv::shell::HostWindow;

namespace {

// Each test gets a main module whose service library is active and a fresh FrmMain built on that
// module; if activation fails, the ASSERT stops SetUp before the form is built.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerMakers();
    ASSERT_TRUE(m.ActivateServiceLibrary());
    form = std::make_unique<FrmMain>(m);
  }
  // An event bag as the interface library sends it.
  std::unique_ptr<kv::sarnova::EventBag> bag(const QString& event, kv::sarnova::EventBag* params) {
    // The caller keeps params alive, so items added to it, such as Cancel, can be read back after
    // the event is handled.
    auto b = std::make_unique<kv::sarnova::EventBag>();
    b->add(QStringLiteral("EventName"), kv::Value(event));
    b->add(QStringLiteral("Parameters"), kv::Value::object(params));
    return b;
  }
  MessageLog msgs;
  kv::shell::MainModule m;
  std::unique_ptr<FrmMain> form;
};

}  // namespace

// A null bag returns false. Any other bag returns true, even when the source is not MainBrowser or
// the event is unknown, and those cases leave Cancel false and the unload timer stopped.
TEST_F(RootTest, ObjectsEvents) {
  EXPECT_FALSE(form->ObjectsEvents(QStringLiteral("MainBrowser"), nullptr));
  kv::sarnova::EventBag params;
  auto* cancel = params.add(QStringLiteral("Cancel"), kv::Value(false));
  EXPECT_TRUE(form->ObjectsEvents(QStringLiteral("Other"), bag(QStringLiteral("QueryUnload"), &params).get()));
  EXPECT_TRUE(form->ObjectsEvents(QStringLiteral("MainBrowser"), bag(QStringLiteral("Unknown"), &params).get()));
  EXPECT_FALSE(cancel->value().toBool());
  EXPECT_FALSE(form->timerUnload().isActive());

  // Lower case works like the capitalised names.
  form->setFlagRefrshDic(true);
  // Source and event names match in any case. QueryUnload from MainBrowser sets Cancel, clears the
  // refresh flag set just before, and starts the unload timer at 1 ms.
  EXPECT_TRUE(form->ObjectsEvents(QStringLiteral("mainbrowser"), bag(QStringLiteral("queryunload"), &params).get()));
  EXPECT_TRUE(cancel->value().toBool()) << "the library's window does not close by itself";
  EXPECT_FALSE(form->flagRefrshDic());
  EXPECT_TRUE(form->timerUnload().isActive());
  EXPECT_EQ(form->timerUnload().interval(), 1);
  // Stopped so that it does not fire later in the test.
  form->timerUnload().stop();

  int abouts = 0;
  // The ABOUT event reaches the module's aboutHook, counted here once per event.
  m.aboutHook = [&] { ++abouts; };
  EXPECT_TRUE(form->ObjectsEvents(QStringLiteral("MainBrowser"), bag(QStringLiteral("ABOUT"), &params).get()));
  EXPECT_EQ(abouts, 1);
}

// The refresh flag records which request came last. RefreshDic then QueryUnload leaves it false.
// QueryUnload then RefreshDic leaves it true with the unload timer running.
TEST_F(RootTest, LastRequestWins) {
  form->RefreshDic();
  EXPECT_TRUE(form->QueryUnload());
  EXPECT_FALSE(form->flagRefrshDic()) << "refresh then close: the program closes";
  form->QueryUnload();
  form->RefreshDic();
  EXPECT_TRUE(form->flagRefrshDic()) << "close then refresh: the dictionaries are refreshed";
  EXPECT_TRUE(form->timerUnload().isActive());
  form->timerUnload().stop();
  // With the arguments true, true, this form reports no platform update.
  EXPECT_FALSE(form->CheckUpdatesPlatform(true, true));
}

// Type 0 gives an AddMDIWindow frame; types 1, 2 and -1 give an AddMDIChildWindow. Each window
// reports the type and name it was made with and is registered, so four distinct names give a
// Count of 4.
TEST_F(RootTest, GetMDIWindowCreatesFrameOrChildByType) {
  struct Case {
    int type;
    bool frame;
  };
  for (const Case c : {Case{0, true}, Case{1, false}, Case{2, false}, Case{-1, false}}) {
    const QString name = QStringLiteral("W%1").arg(c.type);
    QObject* w = form->GetMDIWindow(name, true, c.type, kv::Value::nothing());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(qobject_cast<kv::shell::AddMDIWindow*>(w) != nullptr, c.frame) << c.type;
    EXPECT_EQ(qobject_cast<kv::shell::AddMDIChildWindow*>(w) != nullptr, !c.frame) << c.type;
    EXPECT_EQ(kv::com::getProperty(w, QStringLiteral("WinType")).toInt32(), c.type);
    EXPECT_EQ(kv::com::getProperty(w, QStringLiteral("WindowName")).toString(), name);
  }
  EXPECT_EQ(kv::com::getProperty(form->windowCol(), QStringLiteral("Count")).toInt32(), 4);
}

TEST_F(RootTest, RegisteredWindowIsReturnedUnchanged) {
  RecordingHost first, second;
  QObject* w = form->GetMDIWindow(QStringLiteral("Main"), true, 1, kv::Value::object(&first));
  EXPECT_EQ(first.calls, QStringList{QStringLiteral("Main_Load")}) << "Load is the first forwarded event";
  // The lookup is by name, so the second call's flag, type and host are ignored, and the second
  // host receives nothing, not even Load.
  QObject* again = form->GetMDIWindow(QStringLiteral("Main"), false, 0, kv::Value::object(&second));
  EXPECT_EQ(again, w);
  auto* host = qobject_cast<HostWindow*>(w);
  EXPECT_EQ(host->winType(), 1);
  EXPECT_TRUE(host->useEvents());
  EXPECT_EQ(host->runObject().toObject(), &first);
  EXPECT_TRUE(second.calls.isEmpty());
}

TEST_F(RootTest, RemoveMDIWindow) {
  // With nothing registered, an empty name and an unknown name both leave everything as it is.
  form->RemoveMDIWindow(QString());  // no registry yet
  form->RemoveMDIWindow(QStringLiteral("Nothing"));
  RecordingHost rec;
  // A frame registered before its children: closing all must not close a child twice.
  QPointer<QObject> frame = form->GetMDIWindow(QStringLiteral("F"), true, 0, kv::Value::nothing());
  QPointer<QObject> a = form->GetMDIWindow(QStringLiteral("A"), true, 1, kv::Value::object(&rec));
  QPointer<QObject> b = form->GetMDIWindow(QStringLiteral("B"), true, 1, kv::Value::object(&rec));
  QPointer<QObject> c = form->GetMDIWindow(QStringLiteral("C"), true, 1, kv::Value::object(&rec));
  // Only A is shown, so the removal below closes a visible window.
  qobject_cast<QWidget*>(a.data())->show();
  rec.calls.clear();
  form->RemoveMDIWindow(QStringLiteral("Unknown"));
  EXPECT_TRUE(a && b && c);
  form->RemoveMDIWindow(QStringLiteral("A"));
  EXPECT_TRUE(a.isNull());
  EXPECT_TRUE(rec.calls.filter(QStringLiteral("Unload")).isEmpty()) << "the script host goes before the window closes";
  // Removal also drops the name from the registry.
  EXPECT_EQ(form->hostWindow(QStringLiteral("A")), nullptr);
  ASSERT_NE(qobject_cast<kv::shell::AddMDIChildWindow*>(b.data())->subWindow(), nullptr) << "b sits in the frame";
  // An empty name closes all windows that remain: the children B and C and the frame F, although F
  // was registered first.
  form->RemoveMDIWindow(QString());
  EXPECT_TRUE(b.isNull() && c.isNull() && frame.isNull());
  EXPECT_EQ(kv::com::getProperty(form->windowCol(), QStringLiteral("Count")).toInt32(), 0);
  // A name freed this way can be used again.
  EXPECT_NE(form->GetMDIWindow(QStringLiteral("A"), true, 1, kv::Value::nothing()), nullptr);
}

TEST_F(RootTest, SplashMembers) {
  form->ShowSplash();
  // ShowSplash loads the splash through the module and shows it.
  kv::shell::FrmSplash* s = m.splashIfLoaded();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->isVisible());
  // Hiding keeps the splash loaded, so s stays usable for the text check below.
  form->UnloadSplash();
  EXPECT_TRUE(s->isHidden());
  form->SetProgressText(QStringLiteral("Loading windows"));
  EXPECT_EQ(s->progressText(), QStringLiteral("Loading windows"));
  EXPECT_TRUE(s->isHidden()) << "the text changes without showing the window";
}
