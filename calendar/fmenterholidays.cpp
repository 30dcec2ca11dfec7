/*
 * Runs the holiday list dialog: a splitter stacks a toolbar, a grid bound to the holiday
 * definitions recordset, and a row of six command buttons. Init stores the calendar context, binds
 * the columns from the GridFields set and calls LoadHolidays. LoadHolidays runs CldAllInfo, keeps
 * the types and definitions result sets, and rebinds the grid through BindHolidays under the
 * current filter. Each command writes through a stored procedure or the fmAddHoliday dialog and
 * then reloads, and every grid move calls UpdateCommands to enable buttons from the current row's
 * removal mark. Every close path ends in closing, which saves the window placement once and
 * settles result_.
 */
#include "calendar/fmenterholidays.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "automation/format.h"
#include "calendar/dayrules.h"
#include "calendar/fmaddholiday.h"
#include "calendar/gridfields.h"
#include "calendar/procrunner.h"
#include "calendar/services.h"
#include "system/system.h"
#include "widgets/boundgrid.h"
#include "widgets/splitter.h"
#include "widgets/toolbar.h"

namespace kv::tamrio {

namespace {

// Indexed by button position: the connections below bind index 0 to Add through index 5 to Assign,
// and ToggleRemoved rewrites the caption of index 4.
const char* const kActionCaptions[] = {"Add", "Edit", "Remove", "Restore", "Show all", "Assign"};

// Format conditions of the holiday list: key, local name, type (0: the removal mark 2),
// colour (0x00BBGGRR), bold, struck through.
struct HolidayFormat {
  const char* key;
  const char* column;
  int type;
  std::uint32_t color;
  bool bold, strike;
};
// SetupFormatConditions turns each entry, in this order, into one grid condition named by its key;
// an entry whose type is not 0 compares the column with the value list's text for that type id.
const HolidayFormat kFormats[] = {
    {"FC_DeletedPoint", "Del", 0, 0xFF0000, true, true},
    {"FC_Holiday", "HolidayType", 2, 0x0000FF, true, false},
    {"FC_Celebrate", "HolidayType", 3, 0xFF00FF, true, false},
    {"FC_HolidayPoint", "HolidayType", 4, 0xFF00FF, false, false},
};

}  // namespace

fmEnterHolidays::fmEnterHolidays(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("fmEnterHolidays"));
  setWindowTitle(QStringLiteral("Holidays"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint);
  setSizeGripEnabled(true);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  sssp_ = new kv::widgets::Splitter(Qt::Vertical, this);
  sssp_->setObjectName(QStringLiteral("sssp"));
  sssp_->setChildrenCollapsible(false);
  layout->addWidget(sssp_);

  pct_ = new QWidget;
  pct_->setObjectName(QStringLiteral("pct"));
  auto* pctLayout = new QVBoxLayout(pct_);
  pctLayout->setContentsMargins(0, 0, 0, 0);
  ssatb_ = new kv::widgets::Toolbar;
  ssatb_->setObjectName(QStringLiteral("ssatb"));
  pctLayout->addWidget(ssatb_);
  kv::widgets::ToolbarTool* showHide =
      ssatb_->addTool(QStringLiteral("ID_ShowHide"), kv::widgets::tkStateButton, QStringLiteral("Show or hide headers group"));
  showHide->setTexts(QStringLiteral("Show or hide headers group"), QStringLiteral("Show or hide headers group"),
                     QStringLiteral("Show or hide headers group"));
  ssatb_->addBand(QStringLiteral("ToolBar"), {QStringLiteral("ID_ShowHide")});
  // Only the ID_ShowHide state button is handled: state 1 shows the group-by box and any other
  // state hides it; painting is paused while the grid changes its layout.
  connect(ssatb_, &kv::widgets::Toolbar::toolClick, this, [this](kv::widgets::ToolbarTool* t) {
    if (t->key() != QLatin1String("ID_ShowHide")) return;
    setUpdatesEnabled(false);
    gexHolidays_->setGroupByBoxVisible(t->state() == 1);
    setUpdatesEnabled(true);
  });

  gexHolidays_ = new kv::widgets::BoundGrid;
  gexHolidays_->setObjectName(QStringLiteral("gexHolidays"));
  gexHolidays_->setAllowEdit(false);
  gexHolidays_->setWriteBack(false);
  // Any change of current row or column re-evaluates the commands, since Edit, Remove, Restore and
  // Assign depend on the current row.
  connect(gexHolidays_, &kv::widgets::ReportGrid::rowColChange, this, [this] { UpdateCommands(); });
  // The grid asks here for the text of unbound cells; fullDateText fills only the FullDate column.
  connect(gexHolidays_, &kv::widgets::ReportGrid::unboundFetchData, this, &fmEnterHolidays::fullDateText);

  pctAction_ = new QWidget;
  pctAction_->setObjectName(QStringLiteral("pctAction"));
  auto* actions = new QHBoxLayout(pctAction_);
  auto* editors = new QGroupBox;
  editors->setObjectName(QStringLiteral("frmEditors"));
  auto* editorsLayout = new QHBoxLayout(editors);
  auto* frame1 = new QGroupBox;
  frame1->setObjectName(QStringLiteral("Frame1"));
  auto* frame1Layout = new QHBoxLayout(frame1);
  // Six matches both kActionCaptions and cmdAction_; indexes 0 to 4 go in the editors group and
  // index 5 (Assign) alone in Frame1. Auto-default is off so that Enter in the dialog does not
  // press a command.
  for (int i = 0; i < 6; ++i) {
    auto* b = new QPushButton(QLatin1String(kActionCaptions[i]));
    b->setObjectName(QStringLiteral("cmdAction(%1)").arg(i));
    b->setAutoDefault(false);
    cmdAction_[static_cast<std::size_t>(i)] = b;
    (i < 5 ? editorsLayout : frame1Layout)->addWidget(b);
  }
  actions->addWidget(editors, 1);
  actions->addWidget(frame1);
  connect(cmdAction_[0], &QPushButton::clicked, this, &fmEnterHolidays::Add);
  connect(cmdAction_[1], &QPushButton::clicked, this, &fmEnterHolidays::Edit);
  connect(cmdAction_[2], &QPushButton::clicked, this, &fmEnterHolidays::Remove);
  connect(cmdAction_[3], &QPushButton::clicked, this, &fmEnterHolidays::Restore);
  connect(cmdAction_[4], &QPushButton::clicked, this, &fmEnterHolidays::Toggle);
  connect(cmdAction_[5], &QPushButton::clicked, this, &fmEnterHolidays::Assign);

  sssp_->addPane(pct_);
  sssp_->addPane(gexHolidays_);
  sssp_->addPane(pctAction_);
  // Only the grid pane grows when the window is resized; the toolbar and button panes keep their
  // size.
  sssp_->setStretchFactor(0, 0);
  sssp_->setStretchFactor(1, 1);
  sssp_->setStretchFactor(2, 0);
  // The toolbar's pane takes the toolbar's height.
  pct_->setFixedHeight(std::max(ssatb_->dockedHeight(), ssatb_->sizeHint().height()));

  resize(720, 440);
  // The placement key and saved geometry are read under kv::Steps; if obtaining the key fails,
  // settingsKey_ stays empty and closing skips saving the placement.
  kv::Steps()([&] {
    settingsKey_ = holidaysWindowKey();
    RestoreWindowPlacement(*this, settingsKey_);
  });
}

// Members are stored before the null check, so a false return still leaves year, calendar and day
// set. False means no set or a failed load; SetMode runs only after a successful load.
bool fmEnterHolidays::Init(GridFields* set, int Mode, int Year, int CalendarID, int SelectedDay) {
  set_ = set;
  mode_ = Mode;
  year_ = Year;
  calendarId_ = CalendarID;
  selectedDay_ = SelectedDay;
  if (!set_) return false;
  BindGridColumns(*gexHolidays_, *set_);
  // Rows sort by the removal mark first and by holiday type second; a column missing from the set
  // only loses its sort key.
  kv::Steps()([&] {
    for (const char* key : {"Del", "HolidayType"})
      gexHolidays_->sortKeys().add(gexHolidays_->columns().item(QLatin1String(key)).index(), kv::widgets::soAscending);
  });
  if (!LoadHolidays()) return false;
  SetMode(Mode);
  return true;
}

void fmEnterHolidays::SetMode(int Mode) {
  mode_ = Mode;
  // Modes other than 0 and 1 are stored in mode_ but leave the title and selection mode as they
  // were.
  if (Mode == 0) {
    setWindowTitle(QStringLiteral("Assign holiday for single day"));
    gexHolidays_->setMultiSelect(false);
  } else if (Mode == 1) {
    setWindowTitle(QStringLiteral("Assign groups holidays for calendar"));
    gexHolidays_->setMultiSelect(true);
  }
}

// CldAllInfo's result sets are numbered 1, 2, ... in order: set 1 must exist, set 2 holds the
// holiday types, set 3 the definitions, and the last set the FirstDay value. With four sets the
// last is set 4; with exactly three, FirstDay is read from the definitions set.
bool fmEnterHolidays::LoadHolidays() {
  std::unique_ptr<SourceValues> out;
  const int rc = ExecProc(QStringLiteral("CldAllInfo"), nullptr, out);
  if (!out) {
    // A run that failed leaves no result sets at all.
    if (rc != 0) ShowError(errLoadHolidayTypes);
    // With rc 0 and no open result set there is nothing to report, so the load fails without a
    // message.
    return false;
  }
  // A missing set 1 fails without a message.
  if (!out->recordset(kv::Value(QStringLiteral("1")))) return false;
  const kv::ado::RecordsetPtr types = out->recordset(kv::Value(QStringLiteral("2")));
  if (!types) {
    ShowError(errLoadHolidayTypes);
    return false;
  }
  const kv::ado::RecordsetPtr definitions = out->recordset(kv::Value(QStringLiteral("3")));
  if (!definitions) {
    ShowError(errLoadHolidays);
    return false;
  }
  // Looked up by number at position Count(), so this is always the last set returned.
  const kv::ado::RecordsetPtr last = out->recordset(kv::Value(std::int32_t(out->Count())));
  if (!last) {
    ShowError(errLoadFirstWeekday);
    return false;
  }
  try {
    last->moveFirst();
    firstDay_ = last->value(QStringLiteral("FirstDay")).toInt32();
  } catch (const kv::AutomationError& e) {
    ShowError(errLoadHolidayTypes, &e);
    return false;
  }
  // The members are replaced only after every set checked out, so a failed reload leaves the
  // previous recordsets bound.
  types_ = types;
  definitions_ = definitions;
  // HolidayType cells show the Description1 text for the TID1 stored in each row.
  if (!FillValueList(*gexHolidays_, QStringLiteral("HolidayType"), types_, QStringLiteral("Description1"),
                     QStringLiteral("TID1")))
    return false;
  return BindHolidays();
}

// Runs on every load: it applies filter_ to the fresh definitions set and rebinds the grid,
// keeping the column layout through state_ and the cursor position while it still fits.
bool fmEnterHolidays::BindHolidays() {
  try {
    gexHolidays_->columns().item(QStringLiteral("FullDate")).setFetchData(true);
    SetupFormatConditions();
    // Field names are taken from the set once, on the first bind; since showAllNext_ starts false,
    // ToggleRemoved begins with the filter that hides removed rows.
    if (!filtersBuilt_) {
      removedField_ = GetFieldName(*set_, QStringLiteral("Del"));
      baseFilter_ = GetFieldName(*set_, QStringLiteral("HolidayType")) + QStringLiteral(" <> 1");
      ToggleRemoved();
      filtersBuilt_ = true;
    }
    definitions_->setFilter(filter_);
    // Positions are read only when a source was already bound; on the first bind they are 0 and
    // nothing is restored.
    const bool had = static_cast<bool>(gexHolidays_->dataSource());
    const int row = had ? gexHolidays_->row() : 0;
    const int first = had ? gexHolidays_->firstRow() : 0;
    const int col = had ? gexHolidays_->col() : 0;
    setUpdatesEnabled(false);
    SaveGridState(*gexHolidays_, state_);
    gexHolidays_->setDataSource(definitions_, false);
    RestoreGridState(*gexHolidays_, state_);
    const int rows = gexHolidays_->rowCount();
    // A remembered row or first row is reapplied only while it exists: row 7 after a reload that
    // leaves 5 rows is dropped, and the grid keeps its own position.
    if (row > 0 && row <= rows) gexHolidays_->setRow(row);
    if (first > 0 && first <= rows) gexHolidays_->setFirstRow(first);
    if (col > 0) gexHolidays_->setCol(col);
    UpdateCommands();
    setUpdatesEnabled(true);
    return true;
  } catch (const kv::AutomationError&) {
    // Painting is turned back on before returning false, so the window does not stay frozen after
    // a failure.
    setUpdatesEnabled(true);
    return false;
  }
}

void fmEnterHolidays::SetupFormatConditions() {
  // Conditions are built once; later reloads find them in place and skip, so none are duplicated.
  if (gexHolidays_->fmtConditions().count() > 0) return;
  for (const HolidayFormat& f : kFormats) {
    // A type the database does not have gets no colour.
    kv::Steps()([&] {
      const kv::widgets::GridColumn& c = gexHolidays_->columns().item(QLatin1String(f.column));
      // The removal entry compares Del with the integer mark 2; type entries compare HolidayType
      // with that type's display text, since the column shows text from the value list.
      const kv::Value value = f.type == 0 ? kv::Value(std::int32_t(2))
                                          : kv::Value(GetValueListText(*gexHolidays_, QLatin1String(f.column), f.type));
      auto& fc = gexHolidays_->fmtConditions().add(c.index(), kv::widgets::coEqual, value, {}, QLatin1String(f.key));
      fc.formatStyle().setForeColor(f.color);
      fc.formatStyle().setFontBold(f.bold);
      if (f.strike) fc.formatStyle().setFontStrikethru(true);
    });
  }
}

// Flips between the two filters, and the caption names what the next press does. With fields D and
// T, the hide filter reads "(D <> 2 and T <> 1) or (D = NULL and T <> 1)", where the second clause
// adds rows with no mark. Type 1 rows are excluded in both states. The new filter takes effect at
// the next BindHolidays.
void fmEnterHolidays::ToggleRemoved() {
  if (!showAllNext_) {
    cmdAction_[4]->setText(QStringLiteral("Show all"));
    filter_ = QStringLiteral("(%1 <> 2 and %2) or (%1 = NULL and %2)").arg(removedField_, baseFilter_);
    showAllNext_ = true;
  } else {
    cmdAction_[4]->setText(QStringLiteral("Hide removed"));
    filter_ = baseFilter_;
    showAllNext_ = false;
  }
}

// The local name is mapped through the set to the recordset's field name, and the value is read at
// the bookmark.
kv::Value fmEnterHolidays::fieldAt(kv::ado::Bookmark b, const QString& localName) const {
  return definitions_->valueAt(b, definitions_->fieldIndex(GetFieldName(*set_, localName)));
}

void fmEnterHolidays::fullDateText(int, int columnIndex, const kv::Value& bookmark, kv::Value& value) {
  const kv::widgets::GridColumn* c = gexHolidays_->columns().at(columnIndex);
  // Other columns, and calls made before the definitions and set exist, leave value untouched.
  if (!c || c->key() != QLatin1String("FullDate") || !definitions_ || !set_) return;
  try {
    const kv::ado::Bookmark b = bookmark.toInt32();
    const kv::Value type = fieldAt(b, QStringLiteral("HolidayType"));
    // Type 2 rows are shown by their DayOfWeek as a weekday name; other rows show the stored date
    // as day and month name, or nothing when there is no date.
    if (!type.isNull() && type.toInt32Or(0) == 2) {
      // Weekday numbers count from the first day of the week, as in the dialog.
      value = kv::Value(weekdayName(firstDay_, fieldAt(b, QStringLiteral("DayOfWeek")).toInt32Or(0)));
    } else {
      const kv::Value d = fieldAt(b, QStringLiteral("FullDate"));
      value = d.isNull() || d.isEmpty() ? kv::Value() : kv::Value(kv::formatValue(d, QStringLiteral("d mmmm")));
    }
  } catch (const kv::AutomationError&) {
  }
}

// Bookmark 0 means no current data row: either no row is current, or the current row has no data
// index, such as a group row.
kv::ado::Bookmark fmEnterHolidays::currentBookmark() const {
  const int row = gexHolidays_->row();
  if (row <= 0) return 0;
  const int rowIndex = gexHolidays_->rowIndex(row);
  if (rowIndex <= 0) return 0;
  return gexHolidays_->rowBookmark(rowIndex).toInt32Or(0);
}

// In multi-select mode the current row alone is not used: only selected data rows count, and group
// rows and rows without an index are skipped.
std::vector<kv::ado::Bookmark> fmEnterHolidays::rowsToProcess() const {
  std::vector<kv::ado::Bookmark> out;
  if (gexHolidays_->multiSelect()) {
    for (const auto& item : gexHolidays_->selectedItems())
      if (!item.isGroup && item.rowIndex > 0) out.push_back(item.bookmark.toInt32Or(0));
    return out;
  }
  if (const kv::ado::Bookmark b = currentBookmark()) out.push_back(b);
  return out;
}

void fmEnterHolidays::UpdateCommands() {
  // With several rows selected, only the current row decides; Add and Show all stay enabled even
  // when the list is empty.
  const bool records = gexHolidays_->recordCount() != 0;
  bool removed = false;
  // A current row whose Del is 2 is removed: it can only be restored, while the other row commands
  // need an unremoved row.
  if (const kv::ado::Bookmark b = currentBookmark(); b && definitions_) {
    kv::Steps()([&] {
      const kv::Value del = fieldAt(b, QStringLiteral("Del"));
      removed = !del.isNull() && !del.isEmpty() && del.toInt32Or(0) == 2;
    });
  }
  cmdAction_[1]->setEnabled(records && !removed);
  cmdAction_[2]->setEnabled(records && !removed);
  cmdAction_[5]->setEnabled(records && !removed);
  cmdAction_[3]->setEnabled(records && removed);
  cmdAction_[0]->setEnabled(true);
  cmdAction_[4]->setEnabled(true);
}

// ---------------------------------------------------------------- commands

void fmEnterHolidays::runDefinitionDialog(int mode) {
  // Mode 1 edits the row that Edit placed the definitions cursor on, so it gets the recordset and
  // the set; mode 0 adds and gets neither. If Init fails the dialog is not shown, and only a
  // Result of 0 reloads the list.
  fmAddHoliday dialog(this);
  if (!dialog.Init(mode, types_, firstDay_, mode == 1 ? definitions_ : nullptr, mode == 1 ? set_ : nullptr)) return;
  runModal(dialog);
  if (dialog.Result() == 0) LoadHolidays();
}

void fmEnterHolidays::Add() { runDefinitionDialog(0); }

void fmEnterHolidays::Edit() {
  // Edit works on one definition: when several rows are allowed, exactly one must be selected, and
  // the current row is then the one edited.
  if (gexHolidays_->multiSelect() && gexHolidays_->selectedItems().size() != 1) {
    ShowError(errEditMultiRows);
    return;
  }
  const kv::ado::Bookmark b = currentBookmark();
  if (!b || !definitions_) {
    kv::sys::beep();
    return;
  }
  try {
    // The definitions cursor is moved to this row before the dialog receives the recordset.
    definitions_->setBookmark(b);
  } catch (const kv::AutomationError&) {
    kv::sys::beep();
    return;
  }
  runDefinitionDialog(1);
}

void fmEnterHolidays::mark(int del, int errorText) {
  // Each row is written with one CldIUCelebrate call; the first refused call shows errorText and
  // stops, leaving earlier rows written. The list reloads in every case, so the grid shows what
  // was stored.
  for (const kv::ado::Bookmark b : rowsToProcess()) {
    SourceValues in;
    // If the id cannot be read, the call goes ahead without ID2.
    kv::Steps()([&] { in.Add(QStringLiteral("ID2"), fieldAt(b, QStringLiteral("ID_Holiday"))); });
    in.Add(QStringLiteral("Del"), kv::Value(std::int16_t(del)));
    std::unique_ptr<SourceValues> out;
    if (ExecProc(QStringLiteral("CldIUCelebrate"), &in, out) != 0) {
      ShowError(errorText);
      break;
    }
  }
  LoadHolidays();
}

void fmEnterHolidays::Remove() {
  if (rowsToProcess().empty()) {
    kv::sys::beep();
    return;
  }
  // Any answer other than 0 cancels; Remove writes mark 2 and Restore writes 4.
  if (AskQuestion(QStringLiteral("Remove holiday"), QStringLiteral("Are you sure ?"), 1) != 0) return;
  mark(2, errRemoveHoliday);
}

void fmEnterHolidays::Restore() {
  if (rowsToProcess().empty()) {
    kv::sys::beep();
    return;
  }
  mark(4, errRestoreHoliday);
}

void fmEnterHolidays::Toggle() {
  ToggleRemoved();
  // LoadHolidays rebinds the grid with the filter that ToggleRemoved just set.
  LoadHolidays();
}

// Day1 comes from day when it is nonzero. For types 3 and 4 with a valid date, the date is moved
// into year_ and sent as ODate, with its day of year as Day1; for example, 1 March in a leap year
// gives 61. A key already added is not replaced, so a nonzero day would keep its Day1 there.
bool fmEnterHolidays::WriteAssignment(int type, int id, const QDate& date, int day) {
  SourceValues in;
  in.Add(QStringLiteral("TID1"), kv::Value(std::int32_t(type)));
  in.Add(QStringLiteral("ID1"), kv::Value(std::int32_t(calendarId_)));
  in.Add(QStringLiteral("ID2"), kv::Value(std::int32_t(id)));
  in.Add(QStringLiteral("Year1"), kv::Value(std::int32_t(year_)));
  if (day != 0) in.Add(QStringLiteral("Day1"), kv::Value(std::int32_t(day)));
  if ((type == 3 || type == 4) && date.isValid()) {
    const QDate moved = moveIntoYear(date, year_);
    in.Add(QStringLiteral("ODate"), kv::Value(kv::Date::fromQDate(moved)));
    in.Add(QStringLiteral("Day1"), kv::Value(std::int32_t(moved.dayOfYear())));
  }
  std::unique_ptr<SourceValues> out;
  return ExecProc(QStringLiteral("CldIUMain"), &in, out) == 0;
}

void fmEnterHolidays::Assign() {
  const std::vector<kv::ado::Bookmark> rows = rowsToProcess();
  if (rows.empty()) {
    kv::sys::beep();
    return;
  }
  // Set before any write, so closing keeps 1 whatever the outcome.
  result_ = 1;
  int failed = 0;
  for (const kv::ado::Bookmark b : rows) {
    int type = 0, id = 0;
    QDate date;
    kv::Steps()([&] {
      type = fieldAt(b, QStringLiteral("HolidayType")).toInt32Or(0);
      id = fieldAt(b, QStringLiteral("ID_Holiday")).toInt32Or(0);
      const kv::Value d = fieldAt(b, QStringLiteral("FullDate"));
      if (!d.isNull() && !d.isEmpty()) date = d.toDate().toQDate();
    });
    bool ok = true;
    // Type 2 gets the selected day only in mode 0; rows of any other type are skipped without
    // counting as failures.
    if (type == 2) ok = WriteAssignment(type, id, {}, mode_ == 0 ? selectedDay_ : 0);
    else if (type == 3 || type == 4) ok = WriteAssignment(type, id, date, 0);
    if (!ok) ++failed;
  }
  // The other rows are written all the same; the failures are told once.
  if (failed) ShowErrorText(QStringLiteral("Can't assign holiday to calendar"));
  // The dialog closes even when some writes failed.
  accept();
}

// ---------------------------------------------------------------- closing

bool fmEnterHolidays::ForceClosing() {
  // Goes through done, so a forced close still saves the placement and sets Result 2 unless Assign
  // already set 1.
  done(QDialog::Rejected);
  return true;
}

void fmEnterHolidays::done(int r) {
  // Every close path passes here, whether accept, reject or forced.
  closing();
  QDialog::done(r);
}

void fmEnterHolidays::closing() {
  // The guard makes sure repeated done calls save the placement and settle the result only once.
  if (closed_) return;
  closed_ = true;
  if (!settingsKey_.isEmpty()) kv::Steps()([&] { SaveWindowPlacement(*this, settingsKey_); });
  // A result of 1 from Assign survives; 0 or any other value becomes 2.
  if (result_ != 1) result_ = 2;
}

}  // namespace kv::tamrio
