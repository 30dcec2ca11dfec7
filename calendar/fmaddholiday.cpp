/*
 * A dialog to add (mode 0) or edit (mode 1) a holiday definition. Init stores the mode, the
 * definitions recordset and the column set, fills the type list (leaving out type 1) and the
 * weekday names, and for editing copies the current record's values in, then locks type, weekday
 * and dates. The combo choices and the trimmed name length are cached in fields; UpdateControls
 * reads them to show the inputs of the chosen type and to enable Ok. Ok trims, checks lengths and
 * saves through CldIUCelebrate; Result is 0 after a save and 1 after reject.
 */
#include "calendar/fmaddholiday.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "calendar/dayrules.h"
#include "calendar/gridfields.h"
#include "calendar/procrunner.h"
#include "calendar/windowutils.h"
#include "widgets/datepicker.h"

namespace kv::tamrio {

namespace {

// The item data of the chosen entry, 0 when none is chosen.
int chosen(const QComboBox* box) { return box->currentIndex() < 0 ? 0 : box->currentData().toInt(); }

// Changing the index here emits currentIndexChanged, so the cached choice and the controls update
// as if the user had picked it. When the data is missing, the current selection stays as it was.
bool choose(QComboBox* box, int data) {
  const int i = box->findData(data);
  if (i < 0) return false;
  box->setCurrentIndex(i);
  return true;
}

}  // namespace

fmAddHoliday::fmAddHoliday(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("fmAddHoliday"));
  setWindowTitle(QStringLiteral("Holiday"));
  // Unlike the other dialogs this keeps a close box; QDialog sends a close through reject, so
  // Result becomes 1.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  auto* top = new QVBoxLayout(this);
  auto* typeRow = new QHBoxLayout;
  lblHolidayType_ = new QLabel(QStringLiteral("Holiday type"));
  lblHolidayType_->setObjectName(QStringLiteral("lblHolidayType"));
  cmbHolidayType_ = new QComboBox;
  cmbHolidayType_->setObjectName(QStringLiteral("cmbHolidayType"));
  cmbHolidayType_->setMinimumWidth(180);
  typeRow->addWidget(lblHolidayType_);
  typeRow->addWidget(cmbHolidayType_, 1);
  top->addLayout(typeRow);

  frmFields_ = new QFrame;
  frmFields_->setObjectName(QStringLiteral("frmFields"));
  frmFields_->setFrameShape(QFrame::StyledPanel);
  auto* grid = new QGridLayout(frmFields_);
  lblName_ = new QLabel(QStringLiteral("Name"));
  lblName_->setObjectName(QStringLiteral("lblName"));
  txtName_ = new QLineEdit;
  txtName_->setObjectName(QStringLiteral("txtName"));
  lblComment_ = new QLabel(QStringLiteral("Comment"));
  lblComment_->setObjectName(QStringLiteral("lblComment"));
  txtComment_ = new QLineEdit;
  txtComment_->setObjectName(QStringLiteral("txtComment"));
  lblFullDate_ = new QLabel(QStringLiteral("Full date"));
  lblFullDate_->setObjectName(QStringLiteral("lblFullDate"));
  dtpFullDate_ = new kv::widgets::DatePicker;
  dtpFullDate_->setObjectName(QStringLiteral("dtpFullDate"));
  dtpFullDate_->setCustomFormat(QStringLiteral("d  MMMM"));
  dtpHolidayPoint_ = new kv::widgets::DatePicker;
  dtpHolidayPoint_->setObjectName(QStringLiteral("dtpHolidayPoint"));
  lblDayOfWeek_ = new QLabel(QStringLiteral("Day of week"));
  lblDayOfWeek_->setObjectName(QStringLiteral("lblDayOfWeek"));
  cmbDayOfWeek_ = new QComboBox;
  cmbDayOfWeek_->setObjectName(QStringLiteral("cmbDayOfWeek"));
  grid->addWidget(lblName_, 0, 0);
  grid->addWidget(txtName_, 0, 1);
  grid->addWidget(lblComment_, 1, 0);
  grid->addWidget(txtComment_, 1, 1);
  grid->addWidget(lblFullDate_, 2, 0);
  auto* dates = new QHBoxLayout;
  dates->addWidget(dtpFullDate_);
  dates->addWidget(dtpHolidayPoint_);
  grid->addLayout(dates, 2, 1);
  grid->addWidget(lblDayOfWeek_, 3, 0);
  grid->addWidget(cmbDayOfWeek_, 3, 1);
  grid->setColumnStretch(1, 1);
  top->addWidget(frmFields_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cmdOk_ = new QPushButton(QStringLiteral("Ok"));
  cmdOk_->setObjectName(QStringLiteral("cmdOk"));
  cmdOk_->setDefault(true);
  cmdCancel_ = new QPushButton(QStringLiteral("Cancel"));
  cmdCancel_->setObjectName(QStringLiteral("cmdCancel"));
  cmdCancel_->setAutoDefault(false);
  buttons->addWidget(cmdOk_);
  buttons->addWidget(cmdCancel_);
  top->addLayout(buttons);

  // The cached values feed UpdateControls; an index of -1 caches 0 through chosen.
  connect(cmbHolidayType_, &QComboBox::currentIndexChanged, this, [this] {
    chosenType_ = chosen(cmbHolidayType_);
    UpdateControls();
  });
  connect(cmbDayOfWeek_, &QComboBox::currentIndexChanged, this, [this] {
    chosenWeekday_ = chosen(cmbDayOfWeek_);
    UpdateControls();
  });
  connect(txtName_, &QLineEdit::textChanged, this, [this](const QString& t) {
    // Only the trimmed length counts, so a name made only of spaces keeps Ok disabled.
    nameLength_ = static_cast<int>(t.trimmed().size());
    UpdateControls();
  });
  for (QLineEdit* box : {txtName_, txtComment_})
    connect(box, &QLineEdit::editingFinished, this, [box] { box->setText(box->text().trimmed()); });
  connect(cmdOk_, &QPushButton::clicked, this, &fmAddHoliday::okClicked);
  connect(cmdCancel_, &QPushButton::clicked, this, &fmAddHoliday::reject);
  // With no type chosen yet, Ok and the whole field frame start disabled.
  UpdateControls();
}

// The stored members must be set before FillFields, which reads them, and the types must be filled
// before it selects one. Returns false when the types cannot be loaded or an edited row cannot be
// shown.
bool fmAddHoliday::Init(int Mode, const kv::ado::RecordsetPtr& types, int firstDay,
                        const kv::ado::RecordsetPtr& definitions, GridFields* set) {
  mode_ = Mode;
  definitions_ = definitions;
  set_ = set;
  if (!FillHolidayTypes(types)) {
    ShowError(errLoadHolidayTypes);
    return false;
  }
  FillWeekdays(firstDay);
  return FillFields();
}

bool fmAddHoliday::FillHolidayTypes(const kv::ado::RecordsetPtr& types) {
  try {
    // A null or empty type recordset counts as a load failure, and Init then shows
    // errLoadHolidayTypes.
    if (!types || types->recordCount() == 0) return false;
    // Blocked so the first addItem cannot auto-select index 0 and fire the type handler. The
    // silent -1 that follows leaves chosenType_ at 0, so no type is preselected.
    const QSignalBlocker block(cmbHolidayType_);
    for (types->moveFirst(); !types->eof(); types->moveNext()) {
      const int type = types->value(QStringLiteral("TID1")).toInt32();
      if (type != 1) cmbHolidayType_->addItem(types->value(QStringLiteral("Description1")).toStringOr(), type);
    }
    cmbHolidayType_->setCurrentIndex(-1);
    return true;
  } catch (const kv::AutomationError&) {
    return false;
  }
}

void fmAddHoliday::FillWeekdays(int firstDay) {
  {
    const QSignalBlocker block(cmbDayOfWeek_);
    // The item data is the position 1..7 counted from firstDay, which is the value SaveHoliday
    // sends as WD. With firstDay 1, item 1 is weekdayOf(1, 1) = 7, Sunday.
    for (int i = 1; i <= 7; ++i) cmbDayOfWeek_->addItem(weekdayName(firstDay, i), i);
    cmbDayOfWeek_->setCurrentIndex(-1);
  }
  // Needed because the blocker kept currentIndexChanged from calling it.
  UpdateControls();
}

bool fmAddHoliday::FillFields() {
  if (mode_ == 0) {
    setWindowTitle(QStringLiteral("Add holiday"));
    return true;
  }
  // Modes other than 0 and 1 keep the title "Holiday" and fill nothing.
  if (mode_ != 1) return true;
  setWindowTitle(QStringLiteral("Edit holiday"));
  // Each step that fails is skipped, as the dialog reads what the row has.
  kv::Steps steps;
  // The column is found by local name through set_, so the recordset field actually read is
  // whatever GetFieldName maps that name to.
  auto field = [&](const char* local) { return definitions_->value(GetFieldName(*set_, QLatin1String(local))); };
  steps([&] { txtName_->setText(field("Name").toStringOr()); });
  steps([&] { txtComment_->setText(field("Comment").toStringOr()); });
  int type = 0;
  // If the read fails, type stays 0, and unless some listed type has data 0, choose fails and the
  // edit dialog is refused.
  steps([&] { type = field("HolidayType").toInt32(); });
  if (!choose(cmbHolidayType_, type)) {
    ShowError(errHolidayType);
    return false;
  }
  cmbHolidayType_->setEnabled(false);
  kv::Value full, weekday;
  steps([&] { full = field("FullDate"); });
  steps([&] { weekday = field("DayOfWeek"); });
  // A null or empty weekday leaves the combo unselected and only disables it.
  if (weekday.isNull() || weekday.isEmpty()) {
    cmbDayOfWeek_->setEnabled(false);
  } else {
    // A value that is not a number becomes 0, which matches no weekday item (data 1..7), so the
    // dialog reports errWeekday.
    if (!choose(cmbDayOfWeek_, weekday.toInt32Or(0))) {
      ShowError(errWeekday);
      return false;
    }
    cmbDayOfWeek_->setEnabled(false);
  }
  // Both pickers get the date whatever the type; UpdateControls decides which one is visible.
  if (!full.isNull() && !full.isEmpty()) {
    steps([&] { dtpFullDate_->setValue(full); });
    steps([&] { dtpHolidayPoint_->setValue(full); });
  }
  dtpFullDate_->setEnabled(false);
  dtpHolidayPoint_->setEnabled(false);
  return true;
}

void fmAddHoliday::UpdateControls() {
  // Type 2 with the name "X" and no weekday keeps Ok disabled; type 3 with any non-blank name
  // enables it.
  cmdOk_->setEnabled(chosenType_ != 0 && nameLength_ != 0 && (chosenType_ != 2 || chosenWeekday_ != 0));
  frmFields_->setEnabled(chosenType_ != 0);
  const bool weekday = chosenType_ == 2;
  lblDayOfWeek_->setVisible(weekday);
  cmbDayOfWeek_->setVisible(weekday);
  lblFullDate_->setVisible(!weekday);
  // Type 3 shows the day-and-month picker, types 0 and 4 show the second picker, and any other
  // non-weekly type shows only the label.
  dtpFullDate_->setVisible(chosenType_ == 3);
  dtpHolidayPoint_->setVisible(chosenType_ == 0 || chosenType_ == 4);
}

bool fmAddHoliday::SaveHoliday() {
  SourceValues in;
  in.Add(QStringLiteral("Name1"), kv::Value(txtName_->text()));
  in.Add(QStringLiteral("Comment"), kv::Value(txtComment_->text()));
  in.Add(QStringLiteral("TID1"), kv::Value(std::int32_t(chosenType_)));
  // Weekly holidays send only WD. Other types send D1 plus its month and day from the picker of
  // their type, so 8 March under type 3 gives MY 3 and MD 8.
  if (chosenType_ == 2) {
    in.Add(QStringLiteral("WD"), kv::Value(std::int32_t(chosen(cmbDayOfWeek_))));
  } else {
    const QDate d = chosenType_ == 3 ? dtpFullDate_->date() : dtpHolidayPoint_->date();
    in.Add(QStringLiteral("D1"), kv::Value(kv::Date::fromQDate(d)));
    in.Add(QStringLiteral("MY"), kv::Value(std::int32_t(d.month())));
    in.Add(QStringLiteral("MD"), kv::Value(std::int32_t(d.day())));
  }
  if (mode_ == 1) {
    // ID2 names the edited row. If reading it fails, the step is skipped and no ID2 is sent.
    kv::Steps()([&] { in.Add(QStringLiteral("ID2"), definitions_->value(GetFieldName(*set_, QStringLiteral("ID_Holiday")))); });
  }
  std::unique_ptr<SourceValues> out;
  const int rc = ExecProc(QStringLiteral("CldIUCelebrate"), &in, out);
  if (rc == 0) return true;
  // Return codes 2 and 10 mean a duplicate name; any other nonzero code gives the general add
  // error.
  ShowError(rc == 2 || rc == 10 ? errDuplicateName : errAddHoliday);
  return false;
}

void fmAddHoliday::okClicked() {
  // Trimmed here as well, so the text that is length-checked and saved is exactly what the boxes
  // show.
  txtName_->setText(txtName_->text().trimmed());
  txtComment_->setText(txtComment_->text().trimmed());
  // A text longer than the database keeps, or a failed save, keeps the dialog open
  // with the user's entries.
  if (!TextFits(QStringLiteral("The name"), txtName_->text()) ||
      !TextFits(QStringLiteral("The comment"), txtComment_->text()) || !SaveHoliday())
    return;
  result_ = 0;
  accept();
}

void fmAddHoliday::reject() {
  result_ = 1;
  QDialog::reject();
}

}  // namespace kv::tamrio
