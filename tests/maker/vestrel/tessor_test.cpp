/*
 * Tests for Tessor, called by name through kv::com as scripts do: its daily log per prefix with
 * password masking and re-creation after rotation, its message boxes, its case-insensitive
 * property collections, its settings store, and its layout, sort and copy operations on report
 * grids and Qt item views. Boxes are either caught by the hook the Answering fixture installs,
 * which records each request and returns a fixed answer, or shown for real and clicked by a
 * BoxAnswerer that polls for the active modal widget. Settings and layouts go to sections named
 * with a new UUID, so runs do not read each other's values.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QUuid>
#include <QElapsedTimer>

#include <atomic>
#include <thread>

#include "components/component.h"
#include "components/dispatch.h"
#include "support/testenv.h"
#include "vestrel/tessor.h"
#include "widgets/reportgrid.h"

using kv::Value;
using kv::vestrel::KMProperties;
using kv::vestrel::KMProperty;
using kv::vestrel::MessageRequest;
using kv::vestrel::Tessor;

namespace {

// A file that cannot be opened reads as an empty string, so content checks on a missing log fail
// as expectations instead of stopping the test.
QString readAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

// Answers every message box with a fixed answer and remembers the requests.
class Answering : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook is set through a static call, so it catches boxes from every Tessor the test makes;
    // TearDown clears it with an empty function so it answers nothing in later tests.
    Tessor::setMessageHook([this](const MessageRequest& r) {
      requests.push_back(r);
      return answer;
    });
  }
  void TearDown() override { Tessor::setMessageHook({}); }
  // Requests are recorded in the order the boxes were asked for; answer starts at 1, and a test
  // may change it before making its calls.
  std::vector<MessageRequest> requests;
  int answer = 1;
};

// Clicks `button` on the modal message box that shows while it lives (it watches for
// 10 s). A modal window that is not a message box, or a box without the button, is
// ended at once, so the call that shows it returns and the test fails with what was
// shown instead of waiting on a box nobody closes. The checks are the caller's
// (answered, problem), after the call: a failed check inside the timer's callback
// would only leave the callback.
class BoxAnswerer {
 public:
  static const char* buttonName(QMessageBox::StandardButton b) {
    switch (b) {
      case QMessageBox::Ok: return "OK";
      case QMessageBox::Cancel: return "Cancel";
      case QMessageBox::Yes: return "Yes";
      case QMessageBox::No: return "No";
      default: return "other";
    }
  }

  // Polling begins at once, every 20 ms, so the answerer must exist before the blocking call that
  // shows the box; the box's own modal loop keeps the event loop turning, which is what lets the
  // timer fire. A non-empty picture name saves an image of the box before it is clicked.
  explicit BoxAnswerer(QMessageBox::StandardButton button, const QString& picture = {}) : button_(button), picture_(picture) {
    since_.start();
    watch_.setInterval(20);
    QObject::connect(&watch_, &QTimer::timeout, [this] { look(); });
    watch_.start();
  }
  bool answered() const { return answered_; }
  // Empty once answered. Otherwise it is the reason end() recorded or, when nothing was recorded,
  // the text saying no box showed.
  QString problem() const { return answered_ ? QString() : problem_.isEmpty() ? QStringLiteral("no message box showed") : problem_; }

 private:
  // On each tick: with no modal widget it keeps waiting until kPatienceMs has passed since
  // construction, then stops; a modal that is not a QMessageBox, or a box lacking the wanted
  // button, is ended with a reason; otherwise the button is clicked.
  void look() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) {
      if (since_.elapsed() > kPatienceMs) watch_.stop();
      return;
    }
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (!box) {
      end(modal, QStringLiteral("a modal %1 showed instead of a message box").arg(QLatin1String(modal->metaObject()->className())));
      return;
    }
    // Saved before the click, so the image shows the box still open with its buttons.
    if (!picture_.isEmpty()) box->grab().save(kvtest::screenshotPath(picture_));
    QAbstractButton* b = box->button(button_);
    if (!b) {
      QStringList shown;
      // The texts of the buttons actually shown go into the reason, so the failure message says
      // what the box offered instead.
      for (QAbstractButton* other : box->buttons()) shown << other->text();
      end(box, QStringLiteral("the box \"%1\" has no %2 button; it shows: %3")
                   .arg(box->text(), QLatin1String(buttonName(button_)), shown.join(QStringLiteral(", "))));
      return;
    }
    // Polling stops before the click, so this answerer acts on one box only and leaves alone any
    // box shown later, such as the next case's box in a loop.
    watch_.stop();
    answered_ = true;
    b->click();
  }
  void end(QWidget* modal, const QString& why) {
    watch_.stop();
    problem_ = why;
    // done(0) returns from the dialog's exec(), so the call that showed it comes back; a modal
    // widget that is not a dialog is closed instead.
    if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->done(0);
    else modal->close();
  }

  static constexpr qint64 kPatienceMs = 60000;  // only a box that never shows is given up on
  QMessageBox::StandardButton button_;
  QString picture_;
  QTimer watch_;
  QElapsedTimer since_;
  bool answered_ = false;
  QString problem_;
};

QString uniqueSection(Tessor& t) {
  // settingsRoot plus "Test " plus a new UUID without braces gives a section no earlier run has
  // written.
  return t.settingsRoot() + QStringLiteral("Test ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

}  // namespace

// --- Log ---------------------------------------------------------------------------------

TEST(TessorLog, OneFilePerPrefixAndDayWithTimeStampedEntries) {
  // Two objects with different prefixes must write to separate files on the same day.
  Tessor manager, dde;
  manager.setLogFileName(QStringLiteral("KorvaneManager2009_"));
  dde.setLogFileName(QStringLiteral("KorvaneDDE"));
  // The expected name is folder, "/", prefix, the current date as yyyyMMdd, then ".log".
  const QString day = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
  EXPECT_EQ(manager.logFilePath(), Tessor::logFolder() + QStringLiteral("/KorvaneManager2009_") + day + ".log");
  // The log folder lies under the sandbox, so test runs write no log outside it.
  EXPECT_TRUE(Tessor::logFolder().startsWith(kvtest::sandboxDir()));

  // The CRLF inside the message splits the entry: the first line carries the time stamp, and the
  // rest follows on a line starting with a tab.
  EXPECT_TRUE(manager.StoreMessageToLog(QStringLiteral("Start\r\nsecond line")));
  EXPECT_TRUE(manager.StoreErrorToLog(-2147467259, QStringLiteral("Unspecified error")));
  EXPECT_TRUE(dde.StoreMessageToLog(QStringLiteral("Module activation. Version: 1.0.0.")));

  // Exactly three non-empty lines: two from the first entry and one from the error; the entry made
  // through dde goes only to its own file.
  const QStringList lines = readAll(manager.logFilePath()).split(u'\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 3);
  // A stamp is date, time to milliseconds and a space, at the very start of a line.
  const QRegularExpression stamp(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )"));
  EXPECT_TRUE(stamp.match(lines[0]).hasMatch()) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" Start")));
  EXPECT_EQ(lines[1], QStringLiteral("\tsecond line"));  // continuation of the same entry
  // Error entries are written as "Error <number>: <description>".
  EXPECT_TRUE(lines[2].endsWith(QStringLiteral("Error -2147467259: Unspecified error")));
  EXPECT_FALSE(readAll(manager.logFilePath()).contains(QStringLiteral("Module activation")));
  EXPECT_TRUE(readAll(dde.logFilePath()).contains(QStringLiteral("Module activation. Version: 1.0.0.")));
  // The log holds deals and user names: it and its folder are the user's alone.
  EXPECT_EQ(QFile::permissions(manager.logFilePath()) & 0x00ff, QFileDevice::Permissions());  // no group, no others
  EXPECT_EQ(QFile::permissions(Tessor::logFolder()) & 0x00ff, QFileDevice::Permissions());
}

TEST(TessorLog, PrefixCannotLeaveTheLogFolder) {
  Tessor t;
  // A prefix with parent-directory steps must still give a file directly inside the log folder;
  // only the directory of the resulting path is compared.
  t.setLogFileName(QStringLiteral("../../etc/evil"));
  EXPECT_EQ(QFileInfo(t.logFilePath()).absolutePath(), QDir(Tessor::logFolder()).absolutePath());
  // No setLogFileName call is made here, yet storing succeeds and creates the file at logFilePath.
  Tessor unnamed;  // logging before a name is set still works
  EXPECT_TRUE(unnamed.StoreMessageToLog(QStringLiteral("early")));
  EXPECT_TRUE(QFile::exists(unnamed.logFilePath()));
}

// The cases set the masking rules. A key of password or pwd, in any case, followed by optional
// spaces and "=" has its value replaced by four asterisks. An unquoted value runs to ";" or the
// end, spaces included. A value in single or double quotes or braces is masked whole, with the ";"
// inside it, and spaces after the closing quote stay. A key that merely begins with Password, as
// in PasswordExpired, and text without such a key are left as they are.
TEST(TessorLog, PasswordsAreMaskedBeforeWriting) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Provider=SQLite;Data Source=/x/deals.db;Password=s3cret;User ID=sa",
       "Provider=SQLite;Data Source=/x/deals.db;Password=****;User ID=sa"},
      {"DRIVER={SQL};SERVER=db;UID=dealer;PWD=abc;", "DRIVER={SQL};SERVER=db;UID=dealer;PWD=****;"},
      {"pwd = 'a;b' ; uid=x", "pwd = **** ; uid=x"},
      {"Password=\"x;y\";Initial Catalog=Deals", "Password=****;Initial Catalog=Deals"},
      {"Jet OLEDB:Database Password={p;w}", "Jet OLEDB:Database Password=****"},
      {"Password=last", "Password=****"},
      {"Login failed for user dealer", "Login failed for user dealer"},
      {"PasswordExpired=1", "PasswordExpired=1"},
      // Any case, and no other "=" before the secret.
      {"pAsSwOrD =x y", "pAsSwOrD =****"},
      {"@Pwd = abc", "@Pwd = ****"},
      {"Server=db;uid=x;pWD=q", "Server=db;uid=x;pWD=****"},
      // Text with "=" but no secret stays as it is.
      {"@Weight = 2; Spwx=1", "@Weight = 2; Spwx=1"},
  };
  // maskSecrets is static and is checked on its own first; the lines below check that the log
  // applies it before writing.
  for (const auto& c : cases) EXPECT_EQ(Tessor::maskSecrets(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;

  Tessor t;
  t.setLogFileName(QStringLiteral("MaskTest"));
  // The password inside an error description must not reach the file; only its masked form may.
  t.StoreErrorToLog(1005, QStringLiteral("Cannot connect: Provider=SQLite;Password=topsecret"));
  const QString log = readAll(t.logFilePath());
  EXPECT_FALSE(log.contains(QStringLiteral("topsecret")));
  EXPECT_TRUE(log.contains(QStringLiteral("Password=****")));
}

TEST(TessorLog, FileRemovedOrRotatedWhileOpenIsCreatedAgain) {
  Tessor t;
  t.setLogFileName(QStringLiteral("RotateTest"));
  const QString path = t.logFilePath();
  ASSERT_TRUE(t.StoreMessageToLog(QStringLiteral("first")));
  // Rotated: the old file moves away, the next entry starts a new file at the path.
  const QString rotated = path + QStringLiteral(".1");
  QFile::remove(rotated);
  // After the rename the file the object may still hold open lives at the rotated name. "second"
  // must still land in a new file at the original path, not in the moved one.
  ASSERT_TRUE(QFile::rename(path, rotated));
  ASSERT_TRUE(t.StoreMessageToLog(QStringLiteral("second")));
  // Rotated and a file made at the path by someone else: entries go to that file.
  ASSERT_TRUE(QFile::rename(path, rotated + QStringLiteral("b")));
  {
    // The test itself creates an empty file at the path; "third" must be appended to that file
    // rather than to a file the writer opened earlier.
    QFile other(path);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  }
  ASSERT_TRUE(t.StoreMessageToLog(QStringLiteral("third")));
  // Each file ends with exactly the entry written while it sat at the path, so no entry followed a
  // moved file.
  EXPECT_TRUE(readAll(rotated).endsWith(QStringLiteral(" first\n")));
  EXPECT_TRUE(readAll(rotated + QStringLiteral("b")).endsWith(QStringLiteral(" second\n")));
  EXPECT_TRUE(readAll(path).endsWith(QStringLiteral(" third\n")));
  EXPECT_FALSE(readAll(path).contains(QStringLiteral("second")));
  // Removed: created again, private again.
  ASSERT_TRUE(QFile::remove(path));
  ASSERT_TRUE(t.StoreMessageToLog(QStringLiteral("fourth")));
  EXPECT_TRUE(readAll(path).endsWith(QStringLiteral(" fourth\n")));
  // The file made again after removal once more has no group or other permission bits.
  EXPECT_EQ(QFile::permissions(path) & 0x00ff, QFileDevice::Permissions());
  QFile::remove(rotated);
  QFile::remove(rotated + QStringLiteral("b"));
}

// --- Message boxes ------------------------------------------------------------------------

TEST_F(Answering, ArgumentFormsReachTheBox) {
  Tessor t;
  // The hook returns 2 for every box in this test, so each call's result is the fixture's answer,
  // not a click.
  answer = 2;
  // MsgActivate(Text): an OK box.
  kv::com::call(&t, QStringLiteral("MsgActivate"), {Value(QStringLiteral("Error Load Interface."))});
  // MsgActivate(Text, 2, 3): an OK/Cancel question; the answer comes back.
  const Value r = kv::com::call(&t, QStringLiteral("msgactivate"),
                                {Value(QStringLiteral("Clear?")), Value(std::int16_t{2}), Value(std::int16_t{3})});
  EXPECT_EQ(r.toInt32(), 2);
  // The eight-argument form with the by-reference owner, caption and numbers.
  std::vector<Value> args = {Value(QStringLiteral("Error Activate Connect.")), Value(std::int16_t{1}),
                             Value(std::int16_t{1}), Value(std::int16_t{1}), Value::nothing(), Value(QString()),
                             Value(std::int32_t{-1}), Value(std::int32_t{-1})};
  // callByRef lets the call write back into args; the check below requires args[6] to still hold
  // -1 afterwards.
  kv::com::callByRef(&t, QStringLiteral("MsgActivate"), args);
  EXPECT_EQ(args[6].toInt32(), -1);

  // Each of the three calls made exactly one request, in call order; the one-argument form asks
  // for buttons 1.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].text, QStringLiteral("Error Load Interface."));
  EXPECT_EQ(requests[0].buttons, 1);
  EXPECT_EQ(requests[1].buttons, 2);
  EXPECT_EQ(requests[1].icon, 3);
  EXPECT_EQ(requests[2].text, QStringLiteral("Error Activate Connect."));
}

// The real box, answered by clicking its buttons.
TEST(TessorMessageBox, ButtonsGiveTheClassicAnswers) {
  // Each case shows a real box with the given buttons value, clicks one button and expects the
  // matching vb constant: 2 is answered with OK or Cancel, 4 with Yes or No, 1 with OK.
  struct Case {
    int buttons;
    QMessageBox::StandardButton click;
    int expected;
  } cases[] = {
      {2, QMessageBox::Ok, kv::vestrel::vbOK},
      {2, QMessageBox::Cancel, kv::vestrel::vbCancel},
      {4, QMessageBox::Yes, kv::vestrel::vbYes},
      {4, QMessageBox::No, kv::vestrel::vbNo},
      {1, QMessageBox::Ok, kv::vestrel::vbOK},
  };
  Tessor t;
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "buttons " << c.buttons << ", clicking " << BoxAnswerer::buttonName(c.click));
    // Made before msgActivate, which blocks until the box closes. Only the first case saves a
    // screenshot.
    BoxAnswerer answer(c.click, first ? QStringLiteral("tessor_question") : QString());
    first = false;
    MessageRequest r;
    r.text = QStringLiteral("Are you sure want to remove this Rate from Dictionary?");
    r.buttons = c.buttons;
    r.icon = 3;
    const int got = t.msgActivate(r);
    EXPECT_TRUE(answer.answered()) << answer.problem().toStdString();
    // The result is compared only when the box was really answered; a box ended by the answerer
    // returns whatever a rejected dialog gives, and that would add a second, misleading failure.
    if (answer.answered()) {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// No variable of the environment answers a box for the user: the box shows, and the
// button the user clicks gives the answer.
TEST(TessorMessageBox, TheEnvironmentAnswersNoBox) {
  Tessor t;
  for (const char* set : {"cancel", "ok"}) {
    SCOPED_TRACE(set);
    qputenv("KV_MSGBOX_ANSWER", set);
    // The guard unsets the variable when the loop body ends, so neither the next iteration nor
    // later tests start with it set.
    const auto unset = qScopeGuard([] { qunsetenv("KV_MSGBOX_ANSWER"); });
    const bool cancel = QByteArray(set) == "cancel";
    // The button clicked is always the opposite of the variable's value, so a box that obeyed the
    // variable would return the wrong constant and fail the check.
    BoxAnswerer answer(cancel ? QMessageBox::Ok : QMessageBox::Cancel);
    const int got = t.MsgActivate(Value(QStringLiteral("Are you sure want to close all windows?")), Value(2), Value(3));
    EXPECT_TRUE(answer.answered()) << answer.problem().toStdString();
    EXPECT_EQ(got, cancel ? kv::vestrel::vbOK : kv::vestrel::vbCancel);
  }
}

// --- Property collections ---------------------------------------------------------------

TEST(TessorProperties, CollectionMembers) {
  Tessor t;
  // GetKMProperties returns a new collection with no parent, so the caller owns it; unique_ptr
  // deletes it at the end of the test.
  std::unique_ptr<QObject> made(kv::com::call(&t, QStringLiteral("GetKMProperties")).toObject());
  auto* col = qobject_cast<KMProperties*>(made.get());
  ASSERT_NE(col, nullptr);
  EXPECT_EQ(col->parent(), nullptr);

  QObject window;
  // One item holds an object, the other a 16-bit integer, as event parameters do.
  kv::com::call(col, QStringLiteral("Add"), {Value(QStringLiteral("frmRates")), Value::object(&window)});
  kv::com::call(col, QStringLiteral("Add"), {Value(QStringLiteral("Cancel")), Value(std::int16_t{0})});
  EXPECT_EQ(kv::com::getProperty(col, QStringLiteral("Count")).toInt32(), 2);

  // Find of a name never added is null; names are found without regard to case.
  EXPECT_EQ(kv::com::call(col, QStringLiteral("Find"), {Value(QStringLiteral("frmOther"))}).toObject(), nullptr);
  QObject* item = kv::com::call(col, QStringLiteral("Find"), {Value(QStringLiteral("FRMRATES"))}).toObject();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(kv::com::getProperty(item, QStringLiteral("Value")).toObject(), &window);

  // A script changes an event parameter; the host reads it back.
  QObject* cancel = col->Find(QStringLiteral("Cancel"));
  kv::com::setProperty(cancel, QStringLiteral("Value"), Value(std::int16_t{1}));
  EXPECT_EQ(col->Find(QStringLiteral("cancel"))->property("Value").value<Value>().toInt16(), 1);

  // Value set to null; adding a name twice is refused.
  kv::com::setProperty(item, QStringLiteral("Value"), Value::null());
  EXPECT_TRUE(kv::com::getProperty(item, QStringLiteral("Value")).isNull());
  // Adding "frmrates" when "frmRates" exists raises, because names are compared without case.
  try {
    col->Add(QStringLiteral("frmrates"), Value());
    FAIL() << "duplicate added";
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.number(), 457);
  }

  // For-each over PropCollection yields the items in the order added.
  const Value all = kv::com::getProperty(col, QStringLiteral("PropCollection"));
  ASSERT_TRUE(all.isArray());
  QStringList names;
  for (const Value& v : all.toArray().cells()) names << v.toObject()->property("Name").toString();
  EXPECT_EQ(names, (QStringList{"frmRates", "Cancel"}));

  // Remove ignores case and reports whether anything was removed: true the first time, false once
  // the name is gone.
  EXPECT_TRUE(col->Remove(QStringLiteral("FrmRates")));
  EXPECT_FALSE(col->Remove(QStringLiteral("frmRates")));
  EXPECT_EQ(col->count(), 1);
  // After Clear the collection is empty, and propCollection still returns an array.
  col->Clear();
  EXPECT_EQ(col->count(), 0);
  EXPECT_EQ(col->Find(QStringLiteral("Cancel")), nullptr);
  EXPECT_TRUE(col->propCollection().isArray());
}

TEST(TessorProperties, PropertyHoldsACollectionAndWindowsWeakly) {
  Tessor t;
  // GetKMProperty returns a single property that the caller owns.
  std::unique_ptr<QObject> section(t.GetKMProperty());
  auto code = Tessor::newProperties();
  code->Add(QStringLiteral("Code"), Value(QStringLiteral("function Form_Load() {}")));
  kv::com::setProperty(section.get(), QStringLiteral("Name"), Value(QStringLiteral("frmRates")));
  // An owning reference keeps the collection alive after the caller lets go.
  kv::com::setProperty(section.get(), QStringLiteral("Value"), Value(kv::ObjectRef(std::shared_ptr<QObject>(code))));
  std::weak_ptr<KMProperties> watch = code;
  code.reset();
  ASSERT_FALSE(watch.expired());
  // Value gives back the collection itself, reached and searched through dispatch, with the item
  // name found in lower case.
  QObject* inner = kv::com::getProperty(section.get(), QStringLiteral("Value")).toObject();
  QObject* codeItem = kv::com::call(inner, QStringLiteral("Find"), {Value(QStringLiteral("code"))}).toObject();
  EXPECT_EQ(kv::com::getProperty(codeItem, QStringLiteral("Value")).toString(), QStringLiteral("function Form_Load() {}"));

  // A window held weakly reads back as Nothing once it is gone.
  KMProperties windows;
  // Value::object keeps only a weak hold: after delete the value is still of object type, but its
  // pointer reads as null.
  auto* w = new QObject;
  windows.Add(QStringLiteral("frmCalendar"), Value::object(w));
  delete w;
  const Value v = windows.find(QStringLiteral("frmCalendar"))->value();
  EXPECT_TRUE(v.isObject());
  EXPECT_EQ(v.toObject(), nullptr);
}

// --- Settings -------------------------------------------------------------------------------

TEST(TessorSettings, ReadWriteAndSections) {
  Tessor t;
  // The root ends in a backslash, so a section is written as root followed by backslash-separated
  // names.
  const QString root = kv::com::getProperty(&t, QStringLiteral("SettingsRoot")).toString();
  EXPECT_TRUE(root.endsWith(u'\\'));
  const QString window = uniqueSection(t) + QStringLiteral("\\Reuters Rate\\Window");

  // Missing values give the default, with its type.
  std::vector<Value> args = {Value(window), Value(QStringLiteral("Left")), Value(std::int32_t{0}), Value(1234.5f)};
  EXPECT_TRUE(kv::com::callByRef(&t, QStringLiteral("ReadSetting"), args).sameAs(Value(1234.5f)));
  EXPECT_EQ(t.ReadSection(window).isEmpty(), true);

  // Besides a float and a bool, two keys with numeric names are written, to fix the order
  // ReadSection returns.
  kv::com::call(&t, QStringLiteral("WriteSetting"), {Value(window), Value(QStringLiteral("Left")), Value(300.25f)});
  kv::com::call(&t, QStringLiteral("WriteSetting"), {Value(window), Value(QStringLiteral("Client")), Value(true)});
  kv::com::call(&t, QStringLiteral("WriteSetting"), {Value(window), Value(QStringLiteral("2")), Value(QStringLiteral("b"))});
  kv::com::call(&t, QStringLiteral("WriteSetting"), {Value(window), Value(QStringLiteral("10")), Value(QStringLiteral("c"))});
  // "left" finds the value written as "Left", and the float comes back as a float.
  EXPECT_TRUE(t.ReadSetting(window, QStringLiteral("left"), Value(0), Value(0.0f)).sameAs(Value(300.25f)));
  EXPECT_TRUE(t.ReadSetting(window, QStringLiteral("Client"), Value(0), Value(false)).sameAs(Value(true)));

  // The section's calling convention of the calendar: root + "\..." (a doubled "\").
  const QString calendar = t.settingsRoot() + QStringLiteral("\\Calendar\\7E34C663-43BF-11d6-8AE5-0050228F1EE8\\Window Calendars");
  t.WriteSetting(calendar, QStringLiteral("Width"), Value(9000.0f));
  // The doubled separator after the root still reads back the value written under it.
  EXPECT_TRUE(t.ReadSetting(calendar, QStringLiteral("Width"), Value(0), Value(1.0f)).sameAs(Value(9000.0f)));

  // The array has two dimensions: the first is 0 for the name and 1 for the value, the second
  // counts entries from 0. The order is "2", "10", "Client", "Left": numeric names come first, "2"
  // before "10", so they are not compared as text.
  const Value section = kv::com::call(&t, QStringLiteral("ReadSection"), {Value(window)});
  ASSERT_TRUE(section.isArray());
  const kv::Array& a = section.toArray();
  ASSERT_EQ(a.dims(), 2);
  EXPECT_EQ(a.lbound(1), 0);
  EXPECT_EQ(a.ubound(1), 1);
  EXPECT_EQ(a.lbound(2), 0);
  ASSERT_EQ(a.ubound(2), 3);
  EXPECT_EQ(a.at(0, 0).toString(), QStringLiteral("2"));
  EXPECT_EQ(a.at(1, 0).toString(), QStringLiteral("b"));
  EXPECT_EQ(a.at(1, 1).toString(), QStringLiteral("c"));
  EXPECT_EQ(a.at(0, 2).toString(), QStringLiteral("Client"));
  EXPECT_TRUE(a.at(1, 3).sameAs(Value(300.25f)));
}

// --- Grids -----------------------------------------------------------------------------------

TEST(TessorGrids, ReportGridLayoutSortAndCopy) {
  Tessor t;
  // This section is relative to the settings root and holds a UUID with braces, so no earlier run
  // has written it.
  const QString section = QStringLiteral("Reuters Rate\\") + QUuid::createUuid().toString();
  // Grid columns are numbered from 1: item(1) is Currency, item(2) Bid, item(3) Ask.
  auto makeGrid = [] {
    auto g = std::make_unique<kv::widgets::ReportGrid>();
    g->columns().add(QStringLiteral("Currency"), QStringLiteral("Ccy"));
    g->columns().add(QStringLiteral("Bid"), QStringLiteral("Bid"));
    g->columns().add(QStringLiteral("Ask"), QStringLiteral("Ask"));
    return g;
  };
  auto grid = makeGrid();
  const int designWidth = grid->columns().item(2).width();

  // Nothing saved: the grid keeps its own layout.
  kv::com::call(&t, QStringLiteral("LoadGridLayout"), {Value::object(grid.get()), Value(section)});
  EXPECT_EQ(grid->columns().item(2).width(), designWidth);

  // Bid is widened by 77 and Ask moved to position 1 before the layout is stored.
  grid->columns().item(2).setWidth(designWidth + 77);
  grid->columns().item(3).setColPosition(1);
  kv::com::call(&t, QStringLiteral("StoreGridLayout"), {Value::object(grid.get()), Value(section)});

  // Both names of each operation share one store.
  auto other = makeGrid();
  kv::com::call(&t, QStringLiteral("RestoreGridLayout"), {Value::object(other.get()), Value(section)});
  EXPECT_EQ(other->columns().item(2).width(), designWidth + 77);
  EXPECT_EQ(other->columns().item(3).colPosition(), 1);
  other->columns().item(1).setWidth(33);
  kv::com::call(&t, QStringLiteral("SaveGridLayout"), {Value::object(other.get()), Value(section)});
  t.LoadGridLayout(grid.get(), section);
  EXPECT_EQ(grid->columns().item(1).width(), 33);

  // SortByColumn takes the order (-1 descending, 1 ascending, 0 none), the grid, and the column as
  // a 1-based index or a key matched without case ("ccy" gives 1); a new sort takes the first key,
  // and order 0 leaves no keys.
  t.SortByColumn(Value(std::int16_t{-1}), grid.get(), Value(2));
  ASSERT_EQ(grid->sortKeys().count(), 1);
  EXPECT_EQ(grid->sortKeys().item(1).columnIndex, 2);
  EXPECT_EQ(grid->sortKeys().item(1).sortOrder, kv::widgets::soDescending);
  t.SortByColumn(Value(std::int16_t{1}), grid.get(), Value(QStringLiteral("ccy")));
  EXPECT_EQ(grid->sortKeys().item(1).columnIndex, 1);
  t.SortByColumn(Value(std::int16_t{0}), grid.get(), Value(1));
  EXPECT_EQ(grid->sortKeys().count(), 0);
}

TEST(TessorGrids, ItemViewSortCopyAndLayout) {
  Tessor t;
  QStandardItemModel model(3, 2);
  model.setHorizontalHeaderLabels({QStringLiteral("Ccy"), QStringLiteral("Name")});
  const char* rows[][2] = {{"USD", "Dollar"}, {"EUR", "Euro"}, {"GBP", "Pound"}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 2; ++c) model.setItem(r, c, new QStandardItem(QString::fromLatin1(rows[r][c])));
  QTableView view;
  view.setModel(&model);
  view.setSelectionBehavior(QAbstractItemView::SelectRows);

  // On an item view the column number is 1-based too: 1 is the Ccy column, so ascending order puts
  // EUR first. The Name header in descending order puts Pound first.
  t.SortByColumn(Value(std::int16_t{1}), &view, Value(1));
  EXPECT_EQ(model.item(0, 0)->text(), QStringLiteral("EUR"));
  t.SortByColumn(Value(std::int16_t{-1}), &view, Value(QStringLiteral("Name")));
  EXPECT_EQ(model.item(0, 1)->text(), QStringLiteral("Pound"));

  // After both sorts the rows are Pound, Euro, Dollar, so row 2 is the USD row.
  view.selectRow(2);  // Dollar... after the sort: Pound, Euro, Dollar
  // With -1 the copy starts with the header labels; cells are joined by tabs and each line ends in
  // CRLF.
  kv::com::call(&t, QStringLiteral("CopyGridRows"), {Value::object(&view), Value(std::int16_t{-1})});
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Ccy\tName\r\nUSD\tDollar\r\n"));

  const QString section = QStringLiteral("Calendar\\") + QUuid::createUuid().toString();
  // For an item view the layout holds the header's section sizes: 222 is saved, replaced by 50,
  // then restored.
  view.horizontalHeader()->resizeSection(1, 222);
  t.SaveGridLayout(&view, section);
  view.horizontalHeader()->resizeSection(1, 50);
  t.RestoreGridLayout(&view, section);
  EXPECT_EQ(view.horizontalHeader()->sectionSize(1), 222);
}

TEST(TessorGrids, ObjectsThatAreNoGridRaise) {
  Tessor t;
  QObject plain;
  struct Case {
    QObject* grid;
    int number;
  } cases[] = {{&plain, 438}, {nullptr, 91}};
  for (const auto& c : cases) {
    try {
      t.StoreGridLayout(c.grid, QStringLiteral("X"));
      FAIL() << "no error";
    } catch (const kv::AutomationError& e) {
      EXPECT_EQ(e.number(), c.number);
    }
  }
}

// --- Creation by ProgID -------------------------------------------------------------------------

TEST(TessorComponent, CreatedByProgIdAndClassId) {
  // Both the ProgID and the braced class id create a Tessor; LogFileName set through dispatch
  // reads back the same.
  for (const char* name : {"Vestrel.Tessor", "{B7ACE0A2-5BDF-11D5-89D6-00A0C9176171}"}) {
    auto obj = kv::com::createObject(QString::fromLatin1(name));
    ASSERT_NE(obj, nullptr) << name;
    EXPECT_STREQ(obj->metaObject()->className(), "kv::vestrel::Tessor");
    kv::com::setProperty(obj.get(), QStringLiteral("LogFileName"), Value(QStringLiteral("KorvaneDDE")));
    EXPECT_EQ(kv::com::getProperty(obj.get(), QStringLiteral("LogFileName")).toString(), QStringLiteral("KorvaneDDE"));
  }
}

// The object created from the plugin is of the program's own class, and takes a report
// grid the program made: a grid layout saved, restored and sorted across the modules.
TEST(TessorComponent, FromItsPluginItTakesAGridOfTheProgram) {
  auto obj = kv::com::createObject(QStringLiteral("Vestrel.Tessor"));
  ASSERT_NE(obj, nullptr);
  // The meta-object is Tessor's own, not a copy from the plugin, so qobject_cast succeeds across
  // modules.
  EXPECT_EQ(obj->metaObject(), &Tessor::staticMetaObject);
  EXPECT_NE(qobject_cast<Tessor*>(obj.get()), nullptr);
  const QString section = QStringLiteral("Reuters Rate\\") + QUuid::createUuid().toString();
  kv::widgets::ReportGrid grid, other;
  for (auto* g : {&grid, &other}) {
    g->columns().add(QStringLiteral("Currency"), QStringLiteral("Ccy"));
    g->columns().add(QStringLiteral("Bid"), QStringLiteral("Bid"));
  }
  // The grid's Bid column is made 55 wider than the other grid's default; storing through the
  // plugin object and loading into the other grid must carry that width across.
  grid.columns().item(2).setWidth(other.columns().item(2).width() + 55);
  const int wide = grid.columns().item(2).width();
  kv::com::call(obj.get(), QStringLiteral("StoreGridLayout"), {Value::object(&grid), Value(section)});
  kv::com::call(obj.get(), QStringLiteral("LoadGridLayout"), {Value::object(&other), Value(section)});
  EXPECT_EQ(other.columns().item(2).width(), wide);
  kv::com::call(obj.get(), QStringLiteral("SortByColumn"), {Value(std::int16_t{1}), Value::object(&other), Value(2)});
  EXPECT_EQ(other.sortKeys().count(), 1);
}

// A caller on another thread gets its box on the GUI thread and waits for the answer.
TEST(TessorMessageBox, BoxFromAWorkerThread) {
  Tessor t;
  // Made on the GUI thread before the worker starts, so it is already polling when the box
  // appears.
  BoxAnswerer cancel(QMessageBox::Cancel);
  std::atomic<int> answer{0};
  std::thread worker([&] {
    MessageRequest r;
    r.text = QStringLiteral("Are you sure want to remove All Rates from Current List?");
    r.buttons = 2;
    answer = t.msgActivate(r);
  });
  // The answerer ends the box however it goes, so the worker's call returns.
  const bool returned = QTest::qWaitFor([&] { return answer != 0; }, 15000);
  // Joined after the wait, so answer and the answerer are read only once the worker is done.
  worker.join();
  EXPECT_TRUE(returned) << "the worker's call returned only after 15 s";
  ASSERT_TRUE(cancel.answered()) << cancel.problem().toStdString();
  EXPECT_EQ(answer, kv::vestrel::vbCancel);
}
