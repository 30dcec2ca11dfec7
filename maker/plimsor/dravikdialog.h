#pragma once
// The report generator's dialog: the templates of the template folder (broken ones
// shown disabled with their fault as tool tip), the folder itself (changeable), and
// the button that creates the report.

#include <QDialog>

#include "kv_plimsor_export.h"

class QLabel;
class QListWidget;

namespace kv::plimsor {

class Dravik;

class KV_PLIMSOR_EXPORT DravikDialog : public QDialog {
  Q_OBJECT
 public:
  explicit DravikDialog(Dravik& engine, QWidget* parent = nullptr);

  // The chosen template's file name ("" when none).
  QString chosenTemplate() const;
  // Chooses a template by file name (without regard to case); false when not listed.
  bool choose(const QString& fileName);
  QString folder() const { return folder_; }
  void setFolder(const QString& folder);
  QListWidget* list() const { return list_; }

 private:
  void fill();
  Dravik& engine_;
  QString folder_;
  QListWidget* list_ = nullptr;
  QLabel* folderLabel_ = nullptr;
};

}  // namespace kv::plimsor
