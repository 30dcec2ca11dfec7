// The year and exception dialogs: the year box and its spin control, creating a
// calendar and its refusals, the exception text, and how each dialog is closed.
#include <gtest/gtest.h>

#include <QDate>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "calendar/dialogs.h"
#include "calendar_fixture.h"
#include "picture.h"
#include "testenv.h"

using namespace caltest;
using namespace kv::tamrio;

// Adds nothing to CalendarTest; each test gets its own database copy and service.
class DialogTest : public CalendarTest {};

TEST_F(DialogTest, TheYearBoxAndItsSpinControl) {
  fmSelectYear d;
  d.show();
  // The dialog proposes the current year in both the box and the spin control.
  const int year = QDate::currentDate().year();
  EXPECT_EQ(d.yearBox()->text(), QString::number(year));
  EXPECT_EQ(d.spin()->value(), year);
  d.spin()->upButton()->click();
  EXPECT_EQ(d.yearBox()->text(), QString::number(year + 1));
  // Typing moves nothing else, and a fifth character is refused.
  d.yearBox()->clear();
  // The box takes at most four digits, so "20311" leaves "2031"; typing does not move the spin
  // control.
  QTest::keyClicks(d.yearBox(), QStringLiteral("20311"));
  EXPECT_EQ(d.yearBox()->text(), QStringLiteral("2031"));
  EXPECT_EQ(d.spin()->value(), year + 1);
  QTest::keyClicks(d.yearBox(), QStringLiteral("x"));
  EXPECT_EQ(d.yearBox()->text(), QStringLiteral("2031"));
  // The spin control stops at 1900 and 3000.
  d.spin()->setValue(3000);
  d.spin()->stepBy(1);
  EXPECT_EQ(d.spin()->value(), 3000);
  d.spin()->setValue(1900);
  d.spin()->downButton()->click();
  EXPECT_EQ(d.spin()->value(), 1900);

  // Create takes the typed year, not the spin control's.
  d.setCcyID(kAud);
  d.yearBox()->setText(QStringLiteral("2031"));
  d.createButton()->click();
  // Result 0 means created; the dialog hides and the new calendar row exists.
  EXPECT_EQ(d.Result(), 0);
  EXPECT_EQ(d.EnterYear(), 2031);
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM Calendars WHERE ID1 = 36 AND Year1 = 2031")), 1);
}

TEST_F(DialogTest, CreatingACalendarThatCannotBeMadeIsReportedAndTheDialogStays) {
  struct Case {
    int ccy;
    const char* year;
    const char* message;
  };
  // Refusals: the year already exists, the currency code 4242 is unknown, the year is out of
  // range, or the box is empty; each shows one message and the dialog stays open.
  const Case cases[] = {
      {kUsd, "2026", "Korvane Calendar. Can't create calendar: there is a calendar of this year already"},
      {4242, "2030", "Korvane Calendar. Can't create calendar: the currency is unknown"},
      {kAud, "1899", "Korvane Calendar. Enter a year from 1900 to 3000"},
      {kAud, "", "Korvane Calendar. Enter a year from 1900 to 3000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    service_->messages.clear();
    fmSelectYear d;
    d.show();
    d.setCcyID(c.ccy);
    d.yearBox()->setText(QLatin1String(c.year));
    d.createButton()->click();
    EXPECT_EQ(service_->messages, QStringList{QLatin1String(c.message)});
    EXPECT_TRUE(d.isVisible());
    d.cancelButton()->click();
    // Cancel after a refusal gives Result 1.
    EXPECT_EQ(d.Result(), 1);
  }
}

TEST_F(DialogTest, EnterAndEscapeAndOtherWaysOfClosing) {
  struct Case {
    const char* how;
    int result;
  };
  // Enter gives Result 0; Escape and closing the window both give Result 1.
  for (const Case& c : {Case{"enter", 0}, Case{"escape", 1}, Case{"close", 1}}) {
    SCOPED_TRACE(c.how);
    const QString how = QLatin1String(c.how);
    fmExceptMess m;
    m.show();
    m.messageBox()->setFocus();
    QTest::keyClicks(m.messageBox(), QStringLiteral("  Bridge day  "));
    if (how == QLatin1String("enter")) QTest::keyClick(m.messageBox(), Qt::Key_Return);
    else if (how == QLatin1String("escape")) QTest::keyClick(m.messageBox(), Qt::Key_Escape);
    else m.close();
    EXPECT_EQ(m.Result(), c.result);
    EXPECT_FALSE(m.isVisible());
    if (c.result == 0) {
      // Only an accepted dialog is checked for its text, which comes back trimmed.
      EXPECT_EQ(m.Message(), QStringLiteral("Bridge day"));
    }

    fmSelectYear y;
    y.show();
    y.setCcyID(kAud);
    y.yearBox()->setText(QStringLiteral("2040"));
    // Enter in the year box acts as Create, so 2040 is created in the first iteration only.
    if (how == QLatin1String("enter")) QTest::keyClick(y.yearBox(), Qt::Key_Return);
    else if (how == QLatin1String("escape")) QTest::keyClick(y.yearBox(), Qt::Key_Escape);
    else y.close();
    EXPECT_EQ(y.Result(), c.result);
  }
  // Escape and close create nothing, so exactly one 2040 calendar exists.
  EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM Calendars WHERE ID1 = 36 AND Year1 = 2040")), 1) << "Enter created it once";
  fmExceptMess blank;
  blank.messageBox()->setText(QStringLiteral("    "));
  // A description of blanks is accepted and comes back as an empty string.
  blank.exceptButton()->click();
  EXPECT_EQ(blank.Result(), 0);
  EXPECT_EQ(blank.Message(), QString());
}

// The pictures of the two dialogs show their labels, the proposed year and the typed
// description, and their buttons.
TEST_F(DialogTest, PicturesShowTheirTexts) {
  fmSelectYear y;
  // The currency code is appended to the caption, as the window does before it opens the dialog.
  y.setWindowTitle(y.windowTitle() + QStringLiteral(" EUR currency"));
  y.show();
  QImage picture = y.grab().toImage();
  QString shot = kvtest::screenshotPath(QStringLiteral("calendar_select_year"));
  picture.save(shot);
  std::printf("Year dialog: %s\n", qPrintable(shot));
  // drawnText checks that each label, the proposed year and the buttons appear in the picture.
  for (const QString& text : {QStringLiteral("Create new calendar on "), QString::number(QDate::currentDate().year()),
                              QStringLiteral("Create"), QStringLiteral("Cancel")})
    EXPECT_TRUE(kvtest::drawnText(y, picture, text));
  fmExceptMess m;
  m.messageBox()->setText(QStringLiteral("Bridge day"));
  m.show();
  picture = m.grab().toImage();
  shot = kvtest::screenshotPath(QStringLiteral("calendar_except_message"));
  picture.save(shot);
  std::printf("Exception dialog: %s\n", qPrintable(shot));
  for (const char* text : {"Description", "Bridge day", "Except", "Cancel"})
    EXPECT_TRUE(kvtest::drawnText(m, picture, QString::fromLatin1(text)));
}
