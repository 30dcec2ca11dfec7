#pragma once
// The holiday list window: every holiday definition in one grid, with commands that
// add, edit, remove and restore definitions and one that assigns the selected ones to
// a calendar: to the day chosen in the calendar window (mode 0, one row at a time) or
// to the whole calendar (mode 1, several rows). Modal over the calendar window.
// Result: 0 while open, 1 once "Assign" closed it, 2 when it closed otherwise.

#include <QDialog>
#include <QPushButton>

#include <array>

#include "ado/recordset.h"
#include "calendar/windowutils.h"
#include "kv_tamrio_export.h"

namespace kv::widgets {
class BoundGrid;
class Splitter;
class Toolbar;
}  // namespace kv::widgets

namespace kv::tamrio {

class GridFields;

class KV_TAMRIO_EXPORT fmEnterHolidays : public QDialog {
  Q_OBJECT
 public:
  explicit fmEnterHolidays(QWidget* parent = nullptr);

  bool Init(GridFields* set, int Mode, int Year, int CalendarID, int SelectedDay);
  int Result() const { return result_; }
  bool ForceClosing();

  // The window's parts (tests and the commands).
  bool LoadHolidays();
  void SetMode(int Mode);
  void Add();
  void Edit();
  void Remove();
  void Restore();
  void Toggle();
  void Assign();
  void UpdateCommands();

  kv::widgets::BoundGrid* grid() const { return gexHolidays_; }
  kv::widgets::Toolbar* toolbar() const { return ssatb_; }
  QPushButton* cmdAction(int index) const { return cmdAction_[static_cast<std::size_t>(index)]; }
  kv::ado::RecordsetPtr definitions() const { return definitions_; }
  kv::ado::RecordsetPtr types() const { return types_; }
  int firstDay() const { return firstDay_; }
  QString currentFilter() const { return filter_; }

 public slots:
  // Every way of closing: placement saved, Result 2 unless "Assign" set 1.
  void done(int r) override;

 private:
  bool BindHolidays();
  void SetupFormatConditions();
  void ToggleRemoved();
  void fullDateText(int rowIndex, int columnIndex, const kv::Value& bookmark, kv::Value& value);
  // Bookmarks of the rows a command works on: the selected data rows with several
  // rows allowed, else the current data row.
  std::vector<kv::ado::Bookmark> rowsToProcess() const;
  kv::ado::Bookmark currentBookmark() const;  // 0 without a current data row
  kv::Value fieldAt(kv::ado::Bookmark b, const QString& localName) const;
  void mark(int del, int errorText);
  void runDefinitionDialog(int mode);
  // One CldIUMain call; false when the database refused it.
  bool WriteAssignment(int type, int id, const QDate& date, int day);
  void closing();

  GridFields* set_ = nullptr;
  int mode_ = 0;
  int year_ = 0;
  int calendarId_ = 0;
  int selectedDay_ = 0;
  int result_ = 0;
  kv::ado::RecordsetPtr types_;
  kv::ado::RecordsetPtr definitions_;
  int firstDay_ = 0;
  QString removedField_, baseFilter_, filter_;
  bool filtersBuilt_ = false;
  bool showAllNext_ = false;
  GridState state_;
  QString settingsKey_;
  bool closed_ = false;

  kv::widgets::Splitter* sssp_ = nullptr;
  QWidget* pct_ = nullptr;
  kv::widgets::Toolbar* ssatb_ = nullptr;
  kv::widgets::BoundGrid* gexHolidays_ = nullptr;
  QWidget* pctAction_ = nullptr;
  std::array<QPushButton*, 6> cmdAction_{};
};

}  // namespace kv::tamrio
