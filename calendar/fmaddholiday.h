#pragma once
// The holiday definition dialog: adds a definition (a name, a comment, a holiday type
// and its day: a weekday for type 2, a date for the dated types) or changes the name
// and comment of one, through CldIUCelebrate. Result 0 after a successful "Ok", 1
// after "Cancel" or the close box; a save that fails is reported and the dialog stays
// open with what the user entered.

#include <QDialog>

#include "ado/recordset.h"
#include "kv_tamrio_export.h"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kv::widgets {
class DatePicker;
}

namespace kv::tamrio {

class GridFields;

class KV_TAMRIO_EXPORT fmAddHoliday : public QDialog {
  Q_OBJECT
 public:
  explicit fmAddHoliday(QWidget* parent = nullptr);

  // Mode 0 adds, 1 edits the current row of `definitions` (read through `set`); the
  // weekdays are listed from firstDay on.
  bool Init(int Mode, const kv::ado::RecordsetPtr& types, int firstDay, const kv::ado::RecordsetPtr& definitions,
            GridFields* set);
  int Result() const { return result_; }

  QComboBox* typeList() const { return cmbHolidayType_; }
  QComboBox* weekdayList() const { return cmbDayOfWeek_; }
  QLineEdit* nameBox() const { return txtName_; }
  QLineEdit* commentBox() const { return txtComment_; }
  kv::widgets::DatePicker* fullDatePicker() const { return dtpFullDate_; }
  kv::widgets::DatePicker* pointPicker() const { return dtpHolidayPoint_; }
  QFrame* fieldsFrame() const { return frmFields_; }
  QLabel* fullDateLabel() const { return lblFullDate_; }
  QLabel* weekdayLabel() const { return lblDayOfWeek_; }
  QPushButton* okButton() const { return cmdOk_; }
  QPushButton* cancelButton() const { return cmdCancel_; }

 public slots:
  void reject() override;

 private:
  bool FillHolidayTypes(const kv::ado::RecordsetPtr& types);
  void FillWeekdays(int firstDay);
  bool FillFields();
  void UpdateControls();
  // Writes the definition; true when the database took it.
  bool SaveHoliday();
  void okClicked();

  QLabel* lblHolidayType_;
  QComboBox* cmbHolidayType_;
  QFrame* frmFields_;
  QLabel* lblName_;
  QLineEdit* txtName_;
  QLabel* lblComment_;
  QLineEdit* txtComment_;
  QLabel* lblFullDate_;
  kv::widgets::DatePicker* dtpFullDate_;
  kv::widgets::DatePicker* dtpHolidayPoint_;
  QLabel* lblDayOfWeek_;
  QComboBox* cmbDayOfWeek_;
  QPushButton* cmdOk_;
  QPushButton* cmdCancel_;

  int mode_ = 0;
  int chosenType_ = 0;
  int chosenWeekday_ = 0;
  int nameLength_ = 0;
  int result_ = 1;
  kv::ado::RecordsetPtr definitions_;
  GridFields* set_ = nullptr;
};

}  // namespace kv::tamrio
