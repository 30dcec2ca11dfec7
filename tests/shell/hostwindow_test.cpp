// Host windows: event forwarding to the script with parameter copy-back, script
// procedures on request, and controls created by ProgID.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>

#include "script/scripthost.h"
#include "shell/hostwindow.h"
#include "shellfixture.h"
#include "system/system.h"

using namespace shelltest;
using kv::shell::AddMDIChildWindow;
using kv::shell::HostWindow;

namespace {

// Before each test the logs are cleared and the service's log file is named, so the log checks
// below see lines written by that test; the script host serves as the run object of child windows.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerMakers();
    clearLogs();
    service.setLogFileName(QStringLiteral("KorvaneManager2009_"));
  }
  // Builds a type-1 child window on the fixture's service, bound to host (or to no run object when
  // host is null), with the given name and events flag. The caller owns it until a frame's MDI
  // area takes it.
  std::unique_ptr<AddMDIChildWindow> child(QObject* host, const QString& name = QStringLiteral("W"), bool useEvents = true) {
    auto w = std::make_unique<AddMDIChildWindow>(&service);
    w->setWinType(1);
    w->setRunObject(host ? kv::Value::object(host) : kv::Value::nothing());
    w->setWindowName(name);
    w->setUseEvents(useEvents);
    return w;
  }
  kv::vestrel::Tessor service;
  kv::script::ScriptHost script;
};

bool sendKey(QWidget* w, QEvent::Type type, int key, const QString& text) {
  QKeyEvent e(type, key, Qt::NoModifier, text);
  // The event starts unaccepted, so a true result means the window took the key instead of passing
  // it on.
  e.setAccepted(false);
  QApplication::sendEvent(w, &e);
  return e.isAccepted();
}

}  // namespace

// Load and Resize reach the host as "<WindowName>_Load" and "<WindowName>_Resize" only when a host
// is set, UseEvents is on and the name is not empty. Dropping any one of the three leaves the host
// with no such calls.
TEST_F(HostTest, ForwardingNeedsHostFlagAndName) {
  struct Case {
    const char* name;
    bool withHost;
    bool useEvents;
    QString windowName;
    QStringList expected;
  };
  const Case cases[] = {
      {"forwarded", true, true, QStringLiteral("Main"), {QStringLiteral("Main_Load"), QStringLiteral("Main_Resize")}},
      {"events off", true, false, QStringLiteral("Main"), {}},
      {"no name", true, true, QString(), {}},
      {"no host", false, true, QStringLiteral("Main"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost rec;
    auto w = child(c.withHost ? &rec : nullptr, c.windowName, c.useEvents);
    w->load();
    w->resize(300, 200);
    w->show();
    w->resize(320, 220);
    // Showing and resizing can forward the same event more than once, so repeats are dropped and
    // only the order of the first calls is compared.
    rec.calls.removeDuplicates();
    EXPECT_EQ(rec.calls.filter(QRegularExpression(QStringLiteral("_(Load|Resize)$"))), c.expected);
  }
}

TEST_F(HostTest, EventsWithParametersUseExactNamesAndCopyBack) {
  RecordingHost rec;
  auto w = child(&rec);
  w->load();
  rec.calls.clear();
  // KeyDown is swallowed by setting KeyCode to 0; KeyPress by KeyAscii 0.
  rec.onRun = [](const QString& p, QObject* coll) {
    if (!coll) return;
    auto set = [&](const char* item, int v) {
      QObject* it = kv::com::call(coll, QStringLiteral("Find"), {kv::Value(QString::fromLatin1(item))}).toObject();
      kv::com::setProperty(it, QStringLiteral("Value"), kv::Value(std::int16_t(v)));
    };
    if (p == QLatin1String("W_KeyDown")) {
      const int code = kv::com::getProperty(kv::com::call(coll, QStringLiteral("Find"), {kv::Value(QStringLiteral("KeyCode"))}).toObject(),
                                            QStringLiteral("Value"))
                           .toInt32();
      if (code == 27) set("KeyCode", 0);  // Esc is swallowed
    }
    if (p == QLatin1String("W_KeyPress")) set("KeyAscii", 0);
  };
  // For "a", the KeyCode is not 27, so KeyDown leaves it and KeyPress follows. KeyPress's KeyAscii
  // of 0 then swallows the key, which counts as accepted.
  EXPECT_TRUE(sendKey(w.get(), QEvent::KeyPress, Qt::Key_A, QStringLiteral("a")));
  EXPECT_EQ(rec.calls, (QStringList{QStringLiteral("W_KeyDown"), QStringLiteral("W_KeyPress")}));
  rec.calls.clear();
  // For Esc, KeyDown sets KeyCode to 0, which accepts the key and keeps KeyPress from being sent
  // at all.
  EXPECT_TRUE(sendKey(w.get(), QEvent::KeyPress, Qt::Key_Escape, QStringLiteral("\x1b")));
  EXPECT_EQ(rec.calls, QStringList{QStringLiteral("W_KeyDown")}) << "a swallowed KeyDown has no KeyPress";
  rec.calls.clear();
  rec.onRun = {};
  EXPECT_FALSE(sendKey(w.get(), QEvent::KeyRelease, Qt::Key_A, QStringLiteral("a"))) << "unchanged keys go on";
  // A key release is forwarded as KeyUp.
  EXPECT_EQ(rec.calls, QStringList{QStringLiteral("W_KeyUp")});
}

TEST_F(HostTest, ScriptCancelsCloseAndSwallowsKeys) {
  // The script records each QueryUnload's UnloadMode and sets Cancel from keep. Its KeyPress
  // zeroes KeyAscii only for 113, the code of "q".
  script.addCode(QStringLiteral(
      "var keep = true; var modes = [];\n"
      "function W_QueryUnload(p) { modes.push(p.Find('UnloadMode').Value); p.Find('Cancel').Value = keep; }\n"
      "function W_KeyPress(p) { if (p.Find('KeyAscii').Value == 113) p.Find('KeyAscii').Value = 0; }\n"));
  auto w = child(&script);
  w->load();
  w->show();
  // close returns false while the script sets Cancel to true.
  EXPECT_FALSE(w->close());
  EXPECT_TRUE(w->isVisible()) << "Cancel = True keeps the window open";
  EXPECT_TRUE(sendKey(w.get(), QEvent::KeyPress, Qt::Key_Q, QStringLiteral("q")));
  // The script leaves "w" (119) alone, so the key is not accepted.
  EXPECT_FALSE(sendKey(w.get(), QEvent::KeyPress, Qt::Key_W, QStringLiteral("w")));
  // The added code runs at once and changes keep for the next QueryUnload.
  script.addCode(QStringLiteral("keep = false;"));
  EXPECT_TRUE(w->close());
  // The two closes forwarded two QueryUnload calls, each with UnloadMode 0.
  EXPECT_EQ(script.eval(QStringLiteral("modes.join(',')")).toString(), QStringLiteral("0,0"));
}

TEST_F(HostTest, MissingHandlerLeavesTheEventAlone) {
  auto w = child(&script);  // the script has no W_QueryUnload
  w->load();
  w->show();
  // With no W_QueryUnload in the script, nothing cancels and the close goes ahead.
  EXPECT_TRUE(w->close());
}

// P records how many arguments it received. Bad throws an object with a number and a description,
// and the description ends up in the log.
TEST_F(HostTest, RunProcedure) {
  script.addCode(QStringLiteral("var got = -1;\nfunction P() { got = arguments.length; }\n"
                                "function Bad() {\n  throw {number: 77, description: 'went wrong'};\n}\n"));
  auto w = child(&script);
  // Called with no values, P runs and sees 0 arguments.
  EXPECT_TRUE(w->runProcedure(QStringLiteral("P"), {}));
  EXPECT_EQ(script.eval(QStringLiteral("got")).toInt32(), 0);
  std::vector<kv::Value> six(6, kv::Value(std::int32_t(1)));
  // Six values exceed the limit of five: runProcedure logs the message below and still returns
  // true, but P does not run.
  EXPECT_TRUE(w->runProcedure(QStringLiteral("P"), six));
  EXPECT_EQ(script.eval(QStringLiteral("got")).toInt32(), 0) << "nothing runs with six values";
  EXPECT_TRUE(mainLog().contains(QStringLiteral("To Many Procedures Parameters. Expected 5. Procedure Name [P].\r\n")));
  // Late bound with five values.
  kv::com::call(w.get(), QStringLiteral("RunProcedure"),
                {kv::Value(QStringLiteral("P")), kv::Value(1), kv::Value(2), kv::Value(3), kv::Value(4), kv::Value(5)});
  // The name goes first and the five values after it; all five reach P as arguments.
  EXPECT_EQ(script.eval(QStringLiteral("got")).toInt32(), 5);

  // A throwing procedure returns false, logs its name and the thrown description, and leaves the
  // script's error number at 0.
  EXPECT_FALSE(w->runProcedure(QStringLiteral("Bad"), {}));
  const QString log = mainLog();
  EXPECT_TRUE(log.contains(QStringLiteral("Sarnova\\frmAdditionalEx. Error Run Procedure [Bad].")));
  EXPECT_TRUE(log.contains(QStringLiteral("went wrong")));
  EXPECT_EQ(script.error().number(), 0) << "the script's error is cleared";

  auto none = child(nullptr);
  // With no run object, runProcedure returns false.
  EXPECT_FALSE(none->runProcedure(QStringLiteral("P"), {}));
}

TEST_F(HostTest, LoadControlEx) {
  auto w = child(&script);
  w->load();
  auto* noHost = child(nullptr).release();
  // Without a run object, LoadControlEx returns false and adds no control.
  EXPECT_FALSE(noHost->LoadControlEx(QStringLiteral("Test.Control"), QStringLiteral("C"), {}, 0, nullptr));
  EXPECT_EQ(noHost->ControlCount(), 0);
  delete noHost;

  // Empty event code: added, but the script knows nothing of it.
  EXPECT_TRUE(w->LoadControlEx(QStringLiteral("Test.Control"), QStringLiteral("Plain"), {}, 0, nullptr));
  EXPECT_EQ(script.eval(QStringLiteral("typeof Plain")).toString(), QStringLiteral("undefined"));

  // A name already in use.
  EXPECT_FALSE(w->LoadControlEx(QStringLiteral("Test.Control"), QStringLiteral("plain"), {}, 0, nullptr));
  // Control names are compared without case, so "plain" clashes with "Plain". The call returns
  // false, the clash is logged, and the count stays at 1.
  EXPECT_TRUE(mainLog().contains(QStringLiteral("Sarnova\\frmAdditionalEx. Error Add New Control. Control Name [plain].")));
  EXPECT_EQ(w->ControlCount(), 1);

  // An unknown ProgID.
  EXPECT_FALSE(w->LoadControlEx(QStringLiteral("No.Such"), QStringLiteral("X"), QStringLiteral("var a;"), 0, nullptr));
  // An unknown ProgID returns false and adds nothing, even when event code is given.
  EXPECT_EQ(w->ControlCount(), 1);

  // Event code with a syntax error: logged with line and text; the control is still
  // registered with the script.
  EXPECT_TRUE(w->LoadControlEx(QStringLiteral("Test.Control"), QStringLiteral("Ctl2"),
                               QStringLiteral("var ok = 1;\nfunction Ctl2_Changed(c) { c.value = ; }\n"), 0, nullptr));
  // The log gives the section as "<name>_Events", the line number within the event code (2) and
  // that line's text.
  const QString log = mainLog();
  EXPECT_TRUE(log.contains(QStringLiteral("Sarnova\\frmAdditionalEx. Error Load Stored Code. Section Name [Ctl2_Events]\r\nLine 2;")));
  EXPECT_TRUE(log.contains(QStringLiteral("Text [function Ctl2_Changed(c) { c.value = ; }]")));
  // The probe sets Ctl2's caption from the script, which shows the script holds the control
  // despite its failed code.
  script.addCode(QStringLiteral("function probe() { Ctl2.Caption = 'set by script'; }"));
  script.run(QStringLiteral("probe"));
  // Controls returns the ControlSite that wraps the control; control() gives the TestControl
  // inside it.
  auto* ctl2 = qobject_cast<TestControl*>(qobject_cast<kv::shell::ControlSite*>(w->Controls(QStringLiteral("Ctl2")))->control());
  ASSERT_NE(ctl2, nullptr);
  EXPECT_EQ(ctl2->caption(), QStringLiteral("set by script"));
}

TEST_F(HostTest, ControlEventsReachTheScriptWithByRefCopyBack) {
  auto w = child(&script);
  w->load();
  // Ctl1_Changed doubles its argument in place. raise(21) returns 42 because the by-reference
  // value is copied back after the script returns.
  ASSERT_TRUE(w->LoadControlEx(QStringLiteral("Test.Control"), QStringLiteral("Ctl1"),
                               QStringLiteral("function Ctl1_Changed(code) { code.value = code.value * 2; }"), 0, nullptr));
  auto* ctl = qobject_cast<TestControl*>(qobject_cast<kv::shell::ControlSite*>(w->Controls(QStringLiteral("Ctl1")))->control());
  EXPECT_EQ(ctl->raise(21), 42);

  // Type 1: the script holds the control as the window holds it, with its position.
  ASSERT_TRUE(w->LoadControlEx(QStringLiteral("Test.Control"), QStringLiteral("Ext"),
                               QStringLiteral("var seen = 0; function Ext_Changed(c) { seen = c; }"), 1, nullptr));
  // Move takes its position and size in twips.
  script.addCode(QStringLiteral("function place() { Ext.Move(150, 300, 1500, 600); Ext.Caption = 'moved'; return Ext.Left; }"));
  // Left comes back after a trip through whole pixels: 150 twips are turned into pixels, rounded,
  // and turned back to twips. The result can therefore differ from 150.
  EXPECT_DOUBLE_EQ(script.run(QStringLiteral("place")).toDouble(), kv::sys::pixelsToTwipsX(qRound(kv::sys::twipsToPixelsX(150))));
  auto* site = qobject_cast<kv::shell::ControlSite*>(w->Controls(QStringLiteral("Ext")));
  // A control placed by Move does not fill the window.
  EXPECT_FALSE(site->fills());
  EXPECT_EQ(qobject_cast<TestControl*>(site->control())->caption(), QStringLiteral("moved"));
  qobject_cast<TestControl*>(site->control())->raise(7);
  // For this type-1 control, the handler receives the raised value itself, here 7.
  EXPECT_EQ(script.eval(QStringLiteral("seen")).toInt32(), 7);
}

TEST_F(HostTest, RemoveControlAndClearContents) {
  auto w = child(&script);
  w->load();
  w->ClearContents();  // nothing there: nothing happens
  ASSERT_TRUE(w->LoadControlEx(QStringLiteral("Test.Control"), QStringLiteral("A"), QStringLiteral("var x;"), 0, nullptr));
  ASSERT_TRUE(w->LoadControlEx(QStringLiteral("Test.Control"), QStringLiteral("B"), QStringLiteral("var y;"), 0, nullptr));
  // With no names, nothing is removed and the call still returns true.
  EXPECT_TRUE(w->RemoveControl({}, {}));
  EXPECT_EQ(w->ControlCount(), 2);
  // Removing by control name and script name also sets the script variable A to null.
  EXPECT_TRUE(w->RemoveControl(QStringLiteral("A"), QStringLiteral("A")));
  EXPECT_EQ(script.eval(QStringLiteral("A === null")).toBool(), true);
  EXPECT_EQ(w->ControlCount(), 1);

  // Without a script host the first step fails and is logged; the control still goes.
  w->setRunObject(kv::Value::nothing());
  EXPECT_FALSE(w->RemoveControl(QStringLiteral("B"), QStringLiteral("B")));
  EXPECT_EQ(w->ControlCount(), 0);
  // The log line names the window in brackets after the form name, here [W].
  EXPECT_TRUE(mainLog().contains(QStringLiteral("Sarnova\\frmAdditionalEx [W]. Error Remove Control. Control Name [B], Script Cintrol Name [B].")));

  w->setRunObject(kv::Value::object(&script));
  ASSERT_TRUE(w->LoadControlEx(QStringLiteral("Test.Control"), QStringLiteral("C"), QStringLiteral("var z;"), 0, nullptr));
  // ClearContents removes every control and sets C's script name to null.
  w->ClearContents();
  EXPECT_EQ(w->ControlCount(), 0);
  EXPECT_EQ(script.eval(QStringLiteral("C === null")).toBool(), true);
}

// A container must be a control of this window. Inner is parented to Box's control widget. A
// TestControl that was never loaded into the window is refused, the refusal is logged, and no Lost
// control is registered.
TEST_F(HostTest, ContainerMustBeAControlOfTheWindow) {
  auto w = child(&script);
  w->load();
  ASSERT_TRUE(w->LoadControlEx(QStringLiteral("Test.Control"), QStringLiteral("Box"), {}, 0, nullptr));
  QObject* box = w->Controls(QStringLiteral("Box"));
  ASSERT_TRUE(w->LoadControlEx(QStringLiteral("Test.Control"), QStringLiteral("Inner"), {}, 0, box));
  auto* inner = qobject_cast<QWidget*>(w->Controls(QStringLiteral("Inner")));
  EXPECT_EQ(inner->parentWidget(), qobject_cast<kv::shell::ControlSite*>(box)->controlWidget());

  TestControl stranger;
  EXPECT_FALSE(w->LoadControlEx(QStringLiteral("Test.Control"), QStringLiteral("Lost"), {}, 0, &stranger));
  EXPECT_TRUE(mainLog().contains(QStringLiteral("Error Add New Control. Control Name [Lost].")));
  EXPECT_EQ(w->Controls(QStringLiteral("Lost")), nullptr);
}

TEST_F(HostTest, ChildActivationInTheFrame) {
  RecordingHost frameHost, a, b;
  kv::shell::AddMDIWindow frame(&service);
  frame.setRunObject(kv::Value::object(&frameHost));
  frame.setWindowName(QStringLiteral("F"));
  frame.setUseEvents(true);
  frame.load();
  frame.show();
  auto c1 = child(&a, QStringLiteral("C1"));
  auto c2 = child(&b, QStringLiteral("C2"));
  c1->load();
  c2->load();
  // A child loaded while the frame exists gets a sub-window in the frame's MDI area.
  ASSERT_NE(c1->subWindow(), nullptr);
  c1->showWindow();
  a.calls.clear();
  b.calls.clear();
  // Showing C2 activates its sub-window, which forwards Deactivate to C1's host and Activate to
  // C2's host.
  c2->showWindow();
  EXPECT_TRUE(a.calls.contains(QStringLiteral("C1_Deactivate"))) << qPrintable(a.calls.join(QLatin1Char(',')));
  EXPECT_TRUE(b.calls.contains(QStringLiteral("C2_Activate"))) << qPrintable(b.calls.join(QLatin1Char(',')));
  // Late-bound Hide and Show act on the window the user sees.
  kv::com::call(c1.get(), QStringLiteral("Hide"));
  EXPECT_TRUE(c1->subWindow()->isHidden());
  kv::com::call(c1.get(), QStringLiteral("Show"));
  EXPECT_TRUE(c1->subWindow()->isVisible());
  // Closing the child's sub-window asks the child's script.
  b.onRun = [](const QString& p, QObject* coll) {
    if (p == QLatin1String("C2_QueryUnload") && coll)
      kv::com::setProperty(kv::com::call(coll, QStringLiteral("Find"), {kv::Value(QStringLiteral("Cancel"))}).toObject(),
                           QStringLiteral("Value"), kv::Value(true));
  };
  // The sub-window's close asks C2's script first. A Cancel of true refuses the close and keeps C2
  // loaded.
  EXPECT_FALSE(c2->subWindow()->close());
  EXPECT_TRUE(c2->isLoaded());
  b.onRun = {};
  // Once the handler is cleared, the close goes through, C2 is unloaded and its host receives
  // Unload.
  EXPECT_TRUE(c2->subWindow()->close());
  EXPECT_FALSE(c2->isLoaded());
  EXPECT_TRUE(b.calls.contains(QStringLiteral("C2_Unload")));
  c1.release();  // owned by the frame's MDI area from here on
  c2.release();
}

// A child opened in a frame gets a usable size inside the MDI area and its control
// fills it, whether the frame was already on screen or appears afterwards.
TEST_F(HostTest, NewChildOpensAtAUsableSizeShowingItsControl) {
  // The cases are a roomy or a small frame already on screen, or a frame shown only after the
  // child appears.
  struct Case {
    const char* name;
    QSize frameSize;
    bool frameShownFirst;
  };
  for (const Case& c : {Case{"shown, roomy", {1200, 800}, true}, Case{"shown, small", {600, 400}, true},
                        Case{"shown later", {1100, 760}, false}}) {
    SCOPED_TRACE(c.name);
    RecordingHost frameHost, a;
    kv::shell::AddMDIWindow frame(&service);
    frame.setRunObject(kv::Value::object(&frameHost));
    frame.setWindowName(QStringLiteral("F"));
    frame.load();
    // A first start opens the frame maximised; these cases give it their own size.
    frame.setWindowState(Qt::WindowNoState);
    frame.resize(c.frameSize);
    if (c.frameShownFirst) frame.show();
    auto w = child(&script, QStringLiteral("C"));
    w->load();
    ASSERT_TRUE(w->LoadControlEx(QStringLiteral("Test.Control"), QStringLiteral("Ctl"), {}, 0, nullptr));
    w->setWindowTitle(QStringLiteral("Currency Pairs"));
    w->showWindow();
    if (!c.frameShownFirst) frame.show();
    // Lets the pending show and layout events run before the sizes are measured.
    QApplication::processEvents();
    QMdiSubWindow* sub = w->subWindow();
    ASSERT_NE(sub, nullptr);
    const QSize room = frame.mdiArea()->viewport()->size();
    EXPECT_FALSE(sub->isMaximized());
    // The minimum is 600 by 400 unless the MDI area is smaller. In the 600 by 400 frame the
    // viewport is smaller than the frame, so the viewport's own width and height become the bound.
    EXPECT_GE(sub->width(), std::min(600, room.width())) << sub->width() << " in " << room.width();
    EXPECT_GE(sub->height(), std::min(400, room.height())) << sub->height() << " in " << room.height();
    // The whole sub-window, its frame included, must lie inside the viewport.
    EXPECT_TRUE(QRect(QPoint(0, 0), room).contains(sub->geometry())) << "sub-window leaves the MDI area";
    auto* site = qobject_cast<kv::shell::ControlSite*>(w->Controls(QStringLiteral("Ctl")));
    ASSERT_NE(site, nullptr);
    EXPECT_TRUE(site->controlWidget()->isVisible());
    // The control's site has the child's own size, so the control fills the child.
    EXPECT_EQ(site->size(), w->size());
    EXPECT_GT(w->height(), 100);
    // A screenshot is saved only for a frame shown first and wider than 1000 pixels, which is the
    // 1200 by 800 case.
    if (c.frameShownFirst && c.frameSize.width() > 1000) {
      const QString shot = kvtest::screenshotPath(QStringLiteral("shell_child_window_default_size"));
      frame.grab().save(shot);
    }
    w.release();  // the frame's MDI area owns the child
  }
}
