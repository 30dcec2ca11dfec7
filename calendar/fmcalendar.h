#pragma once
// The calendar window: a tree of the currencies with their holiday calendars by year
// on the left, the days of the chosen calendar in a grid on the right (type, holiday
// name, comments and four values the window computes: day of year, day of month,
// month, month name), a toolbar across the top and a status bar. Its commands create
// calendars, assign holidays through the holiday list window, except days and work
// the tree and the grid. Modeless; the Calendar control opens it.
//
// Tree keys: "K" & currency id for a currency, "K" & currency id & "_" & year for a
// calendar.

#include <QPointer>
#include <QWidget>

#include "ado/recordset.h"
#include "calendar/windowutils.h"
#include "kv_tamrio_export.h"

class QLabel;
class QStatusBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace kv::widgets {
class Animation;
class BoundGrid;
class Splitter;
class Toolbar;
class ToolbarTool;
}  // namespace kv::widgets

namespace kv::tamrio {

class GridFields;
class fmEnterHolidays;

class KV_TAMRIO_EXPORT fmCalendar : public QWidget {
  Q_OBJECT
 public:
  explicit fmCalendar(QWidget* parent = nullptr);
  ~fmCalendar() override;

  // Prepares the window; true when it is ready to be shown. On false the window has
  // closed itself (and has left the saved grid layout and placement alone).
  bool Init(GridFields* RefGridFields, GridFields* RefHolidayHeaders);
  // Closes the window (an open holiday list window first); true when it closed.
  bool ForceClosing();

  // The window's parts (tests and the commands).
  bool LoadCurrencies();
  bool LoadCalendars();
  void LoadDays(QTreeWidgetItem* node);
  void UpdateTools();
  void RefreshAll(int currencyId, int year, const QString& nodeKey);
  void NewCalendar();
  void ExpandCurrencies();
  void CollapseCurrencies();
  void AssignHolidays(int mode);
  void ExceptDay(const QString& comment);
  void ExceptDayWithMessage();
  // Runs the command of a tool key (compared exactly); other keys do nothing.
  void executeTool(const QString& key);

  QTreeWidget* tree() const { return tvCalendar_; }
  kv::widgets::BoundGrid* grid() const { return gexCalendar_; }
  kv::widgets::Toolbar* toolbar() const { return ssatb_; }
  kv::widgets::Animation* animation() const { return anim_; }
  QStatusBar* statusBar() const { return sbCalendar_; }
  QString statusText() const;
  kv::ado::RecordsetPtr days() const { return days_; }
  QTreeWidgetItem* node(const QString& key) const;
  QTreeWidgetItem* shownNode() const { return shownNode_; }
  fmEnterHolidays* enterHolidays() const;
  bool isClosed() const { return closed_; }

 signals:
  void OnClosing();

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void buildToolbar();
  void setupDayFormats();
  void nodeChosen(QTreeWidgetItem* node);
  void computeCell(int rowIndex, int columnIndex, const kv::Value& bookmark, kv::Value& value);
  void suspendDrawing(QWidget* w, bool on);
  // The day row the commands act on: its date, or an invalid date when the grid's
  // current row is no day row (none, or a group row).
  QDate currentDay() const;
  // Currency id and year of the selected calendar node; false when none is selected.
  bool selectedCalendar(int& currencyId, int& year) const;
  // The calendar and day a command acts on; beeps and answers false when no calendar
  // (or, where one is needed, no day row) is chosen.
  bool chosenDay(int& currencyId, int& year, QDate& day, bool dayNeeded) const;
  void closeWindow(bool failedStart);

  GridFields* headers_ = nullptr;
  GridFields* holidayHeaders_ = nullptr;
  kv::ado::RecordsetPtr holidayTypes_;
  kv::ado::RecordsetPtr days_;
  QTreeWidgetItem* shownNode_ = nullptr;
  GridState state_;
  QString windowKey_;
  QPointer<fmEnterHolidays> enterHolidays_;

  kv::widgets::Splitter* ssspUp_ = nullptr;
  kv::widgets::Toolbar* ssatb_ = nullptr;
  kv::widgets::Animation* anim_ = nullptr;
  kv::widgets::Splitter* sssp_ = nullptr;
  QTreeWidget* tvCalendar_ = nullptr;
  kv::widgets::BoundGrid* gexCalendar_ = nullptr;
  QStatusBar* sbCalendar_ = nullptr;
  QLabel* statusPanel_ = nullptr;

  bool closed_ = false;
  bool mouseChoice_ = false;  // the current node changed under a mouse press
};

// The folder of the calendar library (its plugin file), else the program's.
QString libraryFolder();
// The two node pictures of the tree and the control's picture.
QIcon currencyIcon();
QIcon calendarIcon();

}  // namespace kv::tamrio
