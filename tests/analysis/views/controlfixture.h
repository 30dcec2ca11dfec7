#pragma once
// The analysis control in a window of its own, with the view factory and the detail
// window of the library, over a demo database: the ground of the tests that drive
// the real control.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDate>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <utility>

#include "analysis/control/detailwindow.h"
#include "analysis/control/pendrel.h"
#include "analysis/windows/frmdetails.h"
#include "analysis/windows/frmticket.h"
#include "analysisservices/services.h"
#include "support/endtest.h"
#include "support/wait.h"
#include "testenv.h"
#include "viewfixture.h"
#include "widgets/reportgrid.h"

namespace kvtest {

using namespace kv::analysis;

inline int lastWorkingDayOffset() {
  int back = -1;
  while (QDate::currentDate().addDays(back).dayOfWeek() > 5) --back;
  return back;
}

// A first date that stands for the last working day (the demo has no deals at
// weekends).
inline constexpr int kLastWorkingDay = 1000;

inline kv::Value listOfAll() {
  kv::Array a(0, 0);
  a.at(0) = kv::Value(QStringLiteral("All"));
  return kv::Value(std::move(a));
}

// Every list filter to "All", no categories, a relative first date range from today
// + `from` to `to` (an offset or "All") and the second range open.
inline void relativeRangeOfAll(FilterValues& f, int from, const kv::Value& to) {
  for (kv::Value* v : {&f.Dealer, &f.Deal, &f.Bank, &f.Pair, &f.Pair2, &f.Status, &f.TCID, &f.Client, &f.Attributes})
    *v = listOfAll();
  f.KeyArray = kv::Value();
  f.Relative = true;
  f.ValLong = kv::Value(std::int32_t(from));
  f.ValDate = kv::Value(kv::Date::fromSerial(kv::Date::today().day() + from));
  f.EndLong = to;
  f.EndDate = to.isString() ? to : kv::Value(kv::Date::fromSerial(kv::Date::today().day() + to.toInt32()));
  f.ValLong1 = f.ValDate1 = f.EndLong1 = f.EndDate1 = kv::Value(QStringLiteral("All"));
}

// A double click on the current row of a detail window: true when the deal's ticket
// opened. The ticket runs modally: a timer inside its loop saves its picture as
// `picture` and closes it. What the ticket reports goes to `ticketMessages`.
inline bool openTicket(frmDetails* details, const QString& picture, QStringList& ticketMessages) {
  frmTicket::setMessageBox([&](const QString& text) { ticketMessages << text; });
  bool shown = false;
  QTimer poll;
  poll.setInterval(50);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* ticket = qobject_cast<frmTicket*>(w);
      if (!ticket || !ticket->isVisible()) continue;
      shown = true;
      EXPECT_TRUE(ticket->grab().save(kvtest::screenshotPath(picture)));
      ticket->close();
    }
  });
  poll.start();
  details->onDblClick();
  poll.stop();
  frmTicket::setMessageBox({});
  return shown;
}

// The first grid row (1-based, group rows counted) whose record satisfies `want`.
inline int findRow(kv::widgets::ReportGrid* grid, AnalysisView* view, const std::function<bool(bool summary)>& want) {
  kv::ado::RecordsetPtr rs = view->MainRecordset();
  for (int row = 1; row <= grid->rowCount(); ++row) {
    if (grid->isGroupItem(row)) continue;
    rs->setAbsolutePosition(grid->rowIndex(row));
    if (want(rs->value(QStringLiteral("Summary")).toBoolOr(false))) return row;
  }
  return 0;
}

// Pictures of a window at a narrow and a wide width, named `name`_narrow and
// `name`_wide; the window is given `restore` again after them.
inline void narrowAndWidePictures(QWidget& window, const QString& name, QSize restore) {
  for (const auto& [width, size] : {std::pair{760, "narrow"}, std::pair{1600, "wide"}}) {
    window.resize(width, 420);
    QTest::qWait(50);
    EXPECT_TRUE(window.grab().save(kvtest::screenshotPath(name + QLatin1Char('_') + QLatin1String(size))));
  }
  window.resize(restore);
}

// The control's display tools switch the window to details only, summaries only and
// both: the grid shows the view's data rows, its summary rows and all of them, each
// kind counted in the view's rows (and neither kind empty).
inline void checkWindowDisplayModes(Pendrel* control) {
  kvtest::runOrEndTest("checkWindowDisplayModes", [&] {
    AnalysisView* view = control->BoundView();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(view->MainRecordset());
    kv::ado::RecordsetPtr rows = view->MainRecordset()->clone();  // every row, whatever the display filter
    int data = 0, summaries = 0;
    for (rows->moveFirst(); !rows->eof(); rows->moveNext())
      ++(rows->value(QStringLiteral("Summary")).toBoolOr(false) ? summaries : data);
    ASSERT_GT(data, 0);
    ASSERT_GT(summaries, 0);
    struct Mode {
      const char* name;
      int details, summary, rows;
    };
    const Mode modes[] = {{"details only", 1, 0, data},
                          {"summaries only", 0, 1, summaries},
                          {"both", 1, 1, data + summaries},
                          {"details only again", 1, 0, data}};
    for (const Mode& m : modes) {
      SCOPED_TRACE(m.name);
      // A state set by code runs the tool's command, as a click does.
      control->mainMenu()->tool(QStringLiteral("ID_ShowDetails"))->setState(m.details);
      control->mainMenu()->tool(QStringLiteral("ID_ShowSummary"))->setState(m.summary);
      EXPECT_EQ(control->mainTable()->itemCount(), m.rows);
    }
  });
}

class PositionWindowsTest : public ::testing::Test {
 protected:
  // The deal database the windows read: the embedded demo database by default.
  virtual void useDatabase() { kvtest::useDemoDatabase(QStringLiteral("windows.db"), 6000); }
  void SetUp() override {
    useDatabase();
    kv::analysisservices::MessageReporter::setHook([this](const QString& text, const QString&) { messages << text; });
    Pendrel::setViewFactory([](int type, QObject* parent) { return CreateView(type, parent); });
    setDetailWindowFactory([] { return CreateFrmDetails(); });
    host.resize(1280, 640);
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    control = new Pendrel;
    layout->addWidget(control);
    host.show();
  }
  void TearDown() override {
    control->Control_Unload();
    Pendrel::setViewFactory({});
    setDetailWindowFactory({});
    kv::analysisservices::MessageReporter::setHook(nullptr);
  }
  // The helpers end the test when they fail (support/endtest.h).

  // Runs the bound view with the given first date and waits for its rows; the run
  // shows `told` messages (none by default).
  void refresh(bool relative, int offset, int told = 0) {
    kvtest::runOrEndTest("refresh", [&] {
      AnalysisView* view = control->BoundView();
      ASSERT_NE(view, nullptr);
      FilterValues& f = view->Filters();
      for (kv::Value* v : {&f.Dealer, &f.Deal, &f.Bank, &f.Pair, &f.Pair2, &f.Status, &f.TCID, &f.Client}) *v = listOfAll();
      f.KeyArray = kv::Value();
      f.Relative = relative;
      f.ValLong = kv::Value(std::int32_t(offset));
      f.ValDate = kv::Value(kv::Date::fromSerial(kv::Date::today().day() + offset));
      f.EndDate = f.EndLong = kv::Value(QStringLiteral("All"));
      // The query becomes the applied one and the panel shows it.
      view->WriteQueryPar(QStringLiteral("Query"));
      view->InitQuPar(QStringLiteral("Query"));
      view->StartAnalyser();
      KV_ASSERT_WAIT(!view->IsRunning(), 30000);
      QTest::qWait(50);
      ASSERT_EQ(messages.size(), told) << messages.join(QLatin1Char('\n')).toStdString();
      ASSERT_GT(view->NumTable(), 0);
    });
  }

  // Binds window type `type`, runs it through the refresh tool over the days `from`
  // (kLastWorkingDay: the last working day) to `to` from today, every list filter
  // "All", and waits for the grid.
  void open(int type, int from, const kv::Value& to) {
    kvtest::runOrEndTest("open", [&] {
      control->setWindowType(type);
      AnalysisView* view = control->BoundView();
      ASSERT_NE(view, nullptr);
      relativeRangeOfAll(view->Filters(), from == kLastWorkingDay ? lastWorkingDayOffset() : from, to);
      view->WriteQueryPar(QStringLiteral("Query"));
      view->InitQuPar(QStringLiteral("Query"));
      refreshAndWait();
    });
  }
  void refreshAndWait() {
    kvtest::runOrEndTest("refreshAndWait", [&] {
      AnalysisView* view = control->BoundView();
      ASSERT_NE(view, nullptr);
      control->ExecuteToolCommand(control->mainMenu()->tool(QStringLiteral("ID_refresh")));
      KV_ASSERT_WAIT(!view->IsRunning() && !control->mainTable()->rowsPending(), 30000);
      QTest::qWait(50);
    });
  }

  QWidget host;
  Pendrel* control = nullptr;
  QStringList messages;
};

}  // namespace kvtest
