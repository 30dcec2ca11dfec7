// The component library as a host sees it: Tamrio.Calendar, Tamrio.GridFields and
// Tamrio.GridField created by ProgID from the plugin, driven by member name and from
// a host window's script.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

#include "automationerror.h"
#include "calendar_fixture.h"
#include "components/component.h"
#include "components/dispatch.h"
#include "script/scripthost.h"

using namespace caltest;
using kv::com::call;
using kv::com::getProperty;

namespace {

// Returns the first visible top-level widget whose object name is "fmCalendar", or null when none
// is visible.
QWidget* calendarWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String("fmCalendar") && w->isVisible()) return w;
  return nullptr;
}

}  // namespace

// Adds nothing to CalendarTest; the tests below run on its setup under their own name.
class PluginTest : public CalendarTest {};

TEST_F(PluginTest, TheControlIsCreatedByProgIdAndReachedByName) {
  // Looks the class up in the component registry by its class id, then checks that the entry
  // carries the expected ProgID and is registered as a plugin.
  auto info = kv::com::Registry::instance().find(QStringLiteral("{DED80419-449B-11D6-8AE6-0050228F1EE8}"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->progId, QStringLiteral("Tamrio.Calendar"));
  EXPECT_EQ(info->kind, kv::com::ClassKind::Plugin);
  std::shared_ptr<QObject> control = kv::com::createObject(QStringLiteral("Tamrio.Calendar"));
  // Creating by ProgID must give a widget, since the control sits on a host form.
  ASSERT_TRUE(qobject_cast<QWidget*>(control.get()));

  // Only the control's own members: Show opens the calendar window, not the widget.
  QObject* headers = getProperty(control.get(), QStringLiteral("Headers")).toObject();
  ASSERT_NE(headers, nullptr);
  // A fresh control has nine headers, the same count the script test reads once the window is
  // closed.
  EXPECT_EQ(getProperty(headers, QStringLiteral("Count")).toInt32(), 9);
  call(headers, QStringLiteral("Add"), {kv::Value(QStringLiteral("Weekday")), kv::Value(QStringLiteral("STUB_9")),
                                        kv::Value(QStringLiteral("Weekday"))});
  // LocalNames finds a column by its local name and returns the column object. Its Caption can be
  // set, but setting LocalName raises an automation error with the same number that HolidayHeaders
  // gives after Show.
  QObject* column = call(headers, QStringLiteral("LocalNames"), {kv::Value(QStringLiteral("FullDate"))}).toObject();
  kv::com::setProperty(column, QStringLiteral("Caption"), kv::Value(QStringLiteral("Day")));
  EXPECT_EQ(kvtest::errorNumber([&] { kv::com::setProperty(column, QStringLiteral("LocalName"), kv::Value(QStringLiteral("X"))); }),
            -2147220904);
  const kv::Value version = getProperty(control.get(), QStringLiteral("Version"));
  // Version is an array whose upper bound is 4; the script test reads its element 0.
  EXPECT_EQ(version.toArray().ubound(), 4);
  // Hide is not one of the control's members, so calling it by name fails with 438, while Show,
  // one of its own members, works.
  EXPECT_EQ(kvtest::errorNumber([&] { call(control.get(), QStringLiteral("Hide")); }), 438);

  // Show opens a separate top-level window titled "Calendars" rather than showing the control
  // widget, so the test finds that window through calendarWindow.
  call(control.get(), QStringLiteral("Show"));
  QWidget* window = calendarWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Calendars"));
  QString description;
  // Once the window is open, HolidayHeaders can no longer be read, and the error carries a
  // description as well as its number.
  EXPECT_EQ(kvtest::errorNumber([&] { getProperty(control.get(), QStringLiteral("HolidayHeaders")); }, &description), -2147220904);
  EXPECT_EQ(description, QStringLiteral("Property is accessed only before show method"));
  // ForceClosing returns true. Posted DeferredDelete events are delivered before the lookup, so
  // the window is gone when calendarWindow runs.
  EXPECT_TRUE(call(control.get(), QStringLiteral("ForceClosing")).toBool());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(calendarWindow(), nullptr);

  // The column collection and the single column class can also be created on their own. A fresh
  // column that belongs to no collection reports index 0.
  std::shared_ptr<QObject> set = kv::com::createObject(QStringLiteral("Tamrio.GridFields"));
  call(set.get(), QStringLiteral("Add"), {kv::Value(QStringLiteral("A")), kv::Value(QStringLiteral("FA"))});
  EXPECT_EQ(getProperty(set.get(), QStringLiteral("Count")).toInt32(), 1);
  std::shared_ptr<QObject> loose = kv::com::createObject(QStringLiteral("Tamrio.GridField"));
  EXPECT_EQ(getProperty(loose.get(), QStringLiteral("Index")).toInt32(), 0);
}

TEST_F(PluginTest, AHostScriptChangesTheColumnsAndOpensTheWindow) {
  std::shared_ptr<QObject> control = kv::com::createObject(QStringLiteral("Tamrio.Calendar"));
  kv::script::ScriptHost host;
  // The control is exposed to the script under the name Calendar1, so the functions below reach
  // its members as a host form's script would.
  host.addObject(QStringLiteral("Calendar1"), control.get());
  host.addCode(QStringLiteral(
      "function Open() {\n"
      "  Calendar1.Headers.LocalNames('Comment').Visible = false;\n"
      "  Calendar1.Headers.LocalNames('HolidayName').Caption = 'Holiday';\n"
      "  Calendar1.Show();\n"
      "  return Calendar1.Version[0];\n"
      "}\n"
      "function TryHeaders() { try { return Calendar1.Headers.Count; } catch (e) { return e.number; } }\n"
      "function Close() { return Calendar1.ForceClosing(); }\n"));
  // Open hides the Comment column, renames HolidayName, shows the window and returns element 0 of
  // Version, whose text starts with the component name.
  EXPECT_TRUE(host.run(QStringLiteral("Open")).toString().startsWith(QStringLiteral("Tamrio")));
  QWidget* window = calendarWindow();
  ASSERT_NE(window, nullptr);
  // While the window is open, reading Headers fails, and the script catches the error and returns
  // its number instead.
  EXPECT_EQ(host.run(QStringLiteral("TryHeaders")).toInt32(), -2147220904);
  EXPECT_TRUE(host.run(QStringLiteral("Close")).toBool());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // After ForceClosing and the deferred deletions, Headers can be read again and still counts
  // nine, so hiding or renaming columns did not change the count.
  EXPECT_EQ(host.run(QStringLiteral("TryHeaders")).toInt32(), 9);
}
