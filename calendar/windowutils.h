#pragma once
// Routines the calendar windows share: the library's error texts and their display,
// the question dialog, binding a column set to a grid, value lists, keeping a grid's
// sorting and grouping across a rebind, and window placements.

#include <QDialog>
#include <QString>

#include <functional>
#include <vector>

#include "ado/recordset.h"
#include "automation/error.h"
#include "widgets/gridtypes.h"
#include "kv_tamrio_export.h"

class QLabel;
class QPushButton;

namespace kv::widgets {
class ReportGrid;
}

namespace kv::tamrio {

class GridFields;

// --- Error texts ---
struct ErrorEntry {
  QString Title;
  QString Text;
  int Extra = 0;
};
// The twelve texts, indexes 0 to 11.
const std::vector<ErrorEntry>& ErrorTable();
enum ErrorText : int {
  errAddHoliday = 0,
  errRemoveHoliday = 1,
  errLoadHolidays = 2,
  errLoadHolidayTypes = 3,
  errLoadFirstWeekday = 4,
  errLoadCurrency = 5,
  errLoadCalendars = 6,
  errEditMultiRows = 7,
  errHolidayType = 8,
  errWeekday = 9,
  errDuplicateName = 10,
  errRestoreHoliday = 11,
};
// Logs the kept procedure error and the pending error, then shows "Korvane
// Calendar. " and error text Number (9 for a number outside 0 to 11).
KV_TAMRIO_EXPORT void ShowError(int Number, const kv::AutomationError* pending = nullptr);
// The same display for a text of the caller's (failures the table has no text for).
void ShowErrorText(const QString& text, const kv::AutomationError* pending = nullptr);

// --- Texts the database keeps ---
// True when the text fits in the database's calendar texts (a holiday's name, its
// comment, the comment of an excepted day: kv::db::cld::kTextLength characters);
// otherwise shows "<What> may hold at most 200 characters; the text entered has N."
// and returns false, so that nothing is cut.
bool TextFits(const QString& What, const QString& text);

// --- Modal windows ---
// Shows a dialog modally. Tests replace the display with a function that works the
// dialog (its object name tells which) and closes it.
void runModal(QDialog& dialog);
using ModalHook = std::function<void(QDialog&)>;
KV_TAMRIO_EXPORT void setModalHook(ModalHook hook);

// The question dialog: a message, "Ok" and (state 1) "Cancel". Result 0 Ok, 1 Cancel;
// closing it in any other way counts as Cancel.
class KV_TAMRIO_EXPORT fmMessage : public QDialog {
  Q_OBJECT
 public:
  explicit fmMessage(QWidget* parent = nullptr);
  // 0 hides Cancel, 1 shows it; other values change nothing.
  void SetState(int State);
  int Result() const { return result_; }
  void setMessage(const QString& text);
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }

 public slots:
  void reject() override;

 private:
  void finishWith(int result);
  QLabel* message_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  int result_ = 0;
  bool answered_ = false;
};

// Asks a question modally; 0 Ok, 1 Cancel.
KV_TAMRIO_EXPORT int AskQuestion(const QString& Caption, const QString& Message, int State);

// --- Grids ---
// Adds one grid column per column of the set (count from the local-name list, columns
// by position from the field-name list): caption, key = local name, data field and
// visibility. False at the first column that cannot be added (a key the grid has
// already); the columns added so far stay.
KV_TAMRIO_EXPORT bool BindGridColumns(kv::widgets::ReportGrid& grid, GridFields& set);
// Fills the value list of a column from a recordset, once per column: False for an
// empty recordset (or a failure, which is logged), True when filled or already there.
KV_TAMRIO_EXPORT bool FillValueList(kv::widgets::ReportGrid& grid, const QString& key, const kv::ado::RecordsetPtr& rs,
                   const QString& textField, const QString& valueField);
// The field of a local name (the set's error for an unknown name).
KV_TAMRIO_EXPORT QString GetFieldName(GridFields& set, const QString& localName);
// The value-list text of a value in a column; empty when the column has no list, 9
// when the list has no entry for the value.
KV_TAMRIO_EXPORT QString GetValueListText(kv::widgets::ReportGrid& grid, const QString& key, int value);

// Sort keys and groups of a grid, kept across a change of its data source.
struct GridState {
  std::vector<kv::widgets::GridSortKey> sortKeys;
  std::vector<kv::widgets::GridGroup> groups;
};
KV_TAMRIO_EXPORT void SaveGridState(const kv::widgets::ReportGrid& grid, GridState& state);
// Puts the kept sort keys and groups back (in place of the grid's own) and rebuilds
// the groups.
KV_TAMRIO_EXPORT void RestoreGridState(kv::widgets::ReportGrid& grid, const GridState& state);

// --- Window placement (twips, in the service object's settings) ---
KV_TAMRIO_EXPORT void SaveWindowPlacement(QWidget& window, const QString& key);
// Centres the window, then applies the stored values; failures are ignored.
KV_TAMRIO_EXPORT void RestoreWindowPlacement(QWidget& window, const QString& key);
// The placement keys below the settings root.
KV_TAMRIO_EXPORT QString calendarsWindowKey();
QString holidaysWindowKey();

}  // namespace kv::tamrio
