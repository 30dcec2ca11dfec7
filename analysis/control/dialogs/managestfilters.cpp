/*
 * Implements the stored-filter windows on top of Utils' stored-filter functions. InitName prepares
 * ManageStFilters for a view and lists that view's stored filters. By mode, it saves the view's
 * current values over the selected filter, opens NewFilter for a new one, or deletes the selected
 * one; each action that completes closes it with accept. NewFilter vets a typed name, asks before
 * reusing an existing one and reports the accepted name and description through UnlodNew, which
 * the manager connects only while NewFilter is open. Window texts come from the PendrelSQL string
 * library.
 */
#include "analysis/control/dialogs/managestfilters.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <QPointer>

#include "analysis/control/dialogs/prompts.h"
#include "analysis/control/pendrel.h"
#include "analysis/control/utils.h"
#include "automation/error.h"
#include "strings/strings.h"

namespace kv::analysis {

namespace {
QString text(int id) { return kv::str::text(kv::str::Library::PendrelSQL, id); }
}  // namespace

// --- NewFilter -----------------------------------------------------------------

// Created on first use and kept for the thread's life; not deleted at exit, when
// the application object may already be gone.
NewFilter& NewFilter::instance() {
  // The QPointer becomes null if the window is ever destroyed, and the next call then builds a new
  // one.
  thread_local QPointer<NewFilter> window;
  if (!window) window = new NewFilter;
  return *window;
}

NewFilter::NewFilter() {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setModal(true);
  lblName_ = new QLabel(this);
  lblDescription_ = new QLabel(this);
  txtName_ = new QLineEdit(this);
  txtDescription_ = new QLineEdit(this);
  btnOk_ = new QPushButton(this);
  btnCancel_ = new QPushButton(this);
  // OK is the default button, so Enter confirms once a name is typed.
  btnOk_->setDefault(true);

  auto* grid = new QGridLayout;
  grid->addWidget(lblName_, 0, 0);
  grid->addWidget(txtName_, 0, 1);
  grid->addWidget(lblDescription_, 1, 0);
  grid->addWidget(txtDescription_, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnOk_);
  buttons->addWidget(btnCancel_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(buttons);
  resize(380, sizeHint().height());

  // OK while the name has any character; spaces count, nothing is trimmed.
  connect(txtName_, &QLineEdit::textChanged, this, [this](const QString& t) { btnOk_->setEnabled(!t.isEmpty()); });
  connect(btnOk_, &QPushButton::clicked, this, &NewFilter::okClicked);
  // Cancel and the close box raise no event.
  connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
  // Loading here, and again in showNew, gives the window its texts at once and a fresh state on
  // every opening.
  load();
}

void NewFilter::load() {
  // Reserved names are reread from string 1025 as a '|'-separated list each time the window loads.
  ReservedNames = text(1025).split(QLatin1Char('|'));
  setWindowTitle(text(3007));
  lblName_->setText(text(3008));
  lblDescription_->setText(text(3009));
  btnOk_->setText(text(3010));
  btnCancel_->setText(text(3006));
  txtName_->clear();
  txtDescription_->clear();
  // Clearing a field that is already empty changes no text and raises no textChanged, so OK is
  // disabled here explicitly.
  btnOk_->setEnabled(false);
}

int NewFilter::showNew() {
  load();
  txtName_->setFocus();
  // Returns exec's result, which is accepted only after OK with a name that could be taken.
  return exec();
}

QString NewFilter::refusal(const QString& name) const {
  // The checks run in order: reserved name, path separator, spaces only. The first that applies
  // gives the message, whose lines are joined with '\r'; for example, "  " gives the spaces-only
  // message.
  const QString reserved = text(3011) + name + text(3012) + QLatin1Char('\r') + text(3013);
  // A reserved name in any letter case: the registry does not tell case apart, so
  // "query" would land on the key of "Query".
  for (const QString& r : ReservedNames)
    if (r.compare(name, Qt::CaseInsensitive) == 0) return reserved;
  if (name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char('/')))
    return QStringLiteral("The name of a stored filter must not contain \"\\\" or \"/\".") + QLatin1Char('\r') +
           text(3013);
  if (name.trimmed().isEmpty())
    return QStringLiteral("The name of a stored filter must not consist of spaces only.") + QLatin1Char('\r') +
           text(3013);
  return {};
}

void NewFilter::okClicked() {
  const QString name = txtName_->text();
  const QString why = refusal(name);
  // A refused name keeps the window open and puts the cursor back in the name field.
  if (!why.isEmpty()) {
    prompts::stop(this, text(3014), why);
    txtName_->setFocus();
    return;
  }
  for (const QString& existing : ExistingNames) {
    // Matching ignores case, the question quotes the existing spelling, and only the first match
    // is asked about. Confirming emits the name as typed, so "query" can replace "Query".
    if (existing.compare(name, Qt::CaseInsensitive) != 0) continue;
    if (!prompts::confirm(this, text(3007),
                          QStringLiteral("A stored filter named \"%1\" exists. Overwrite it?").arg(existing))) {
      txtName_->setFocus();
      return;
    }
    break;
  }
  // The signal is raised before accept, while the window is still open, so the manager's save runs
  // before showNew returns.
  emit UnlodNew(name, txtDescription_->text());
  accept();
}

// --- ManageStFilters --------------------------------------------------------------

// Created on first use and kept for the thread's life; not deleted at exit, when
// the application object may already be gone.
ManageStFilters& ManageStFilters::instance() {
  thread_local QPointer<ManageStFilters> window;
  if (!window) window = new ManageStFilters;
  return *window;
}

ManageStFilters::ManageStFilters() {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setModal(true);
  list_ = new QListWidget(this);
  // One filter is selected at a time, and save and delete act on it.
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  description_ = new QTextEdit(this);
  description_->setReadOnly(true);
  // Button texts are read once, at construction.
  btnAddNew_ = new QPushButton(text(3003), this);
  btnSave_ = new QPushButton(text(3004), this);
  btnDelete_ = new QPushButton(text(3005), this);
  btnCancel_ = new QPushButton(text(3006), this);

  auto* left = new QVBoxLayout;
  left->addWidget(list_, 2);
  left->addWidget(description_, 1);
  auto* right = new QVBoxLayout;
  right->addWidget(btnAddNew_);
  right->addWidget(btnSave_);
  right->addWidget(btnDelete_);
  right->addWidget(btnCancel_);
  right->addStretch(1);
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(left, 1);
  layout->addLayout(right);
  resize(420, 300);

  connect(list_, &QListWidget::itemSelectionChanged, this, &ManageStFilters::selectionChanged);
  connect(btnSave_, &QPushButton::clicked, this, &ManageStFilters::saveClicked);
  connect(btnDelete_, &QPushButton::clicked, this, &ManageStFilters::deleteClicked);
  connect(btnAddNew_, &QPushButton::clicked, this, &ManageStFilters::addNewClicked);
  connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
  // A new manager starts in save mode.
  setMode(true);
}

void ManageStFilters::setMode(bool saveMode) {
  saveMode_ = saveMode;
  setWindowTitle(text(saveMode ? 3001 : 3002));
  btnAddNew_->setVisible(saveMode);
  btnSave_->setVisible(saveMode);
  btnDelete_->setVisible(!saveMode);
  btnCancel_->setVisible(true);
}

void ManageStFilters::InitName(AnalysisView* view) {
  list_->clear();
  description_->clear();
  // Save and Delete stay disabled until a filter is selected.
  btnSave_->setEnabled(false);
  btnDelete_->setEnabled(false);
  // Without a view there is nothing to save into: the previous view is forgotten.
  btnAddNew_->setEnabled(view != nullptr);
  if (!view) {
    CurPage = nullptr;
    FilterList = {};
    return;
  }
  // The name is taken before filling, since FillFilterList asks Utils for the filters of ViewName.
  ViewName = view->App_Name();
  CurPage = view;
  FillFilterList();
}

void ManageStFilters::FillFilterList() {
  // FilterList is kept so that nameAt and descriptionAt can read row i of the list as column i of
  // the array.
  FilterList = Utils::GetStoredFilterList(ViewName);
  list_->clear();
  btnSave_->setEnabled(false);
  btnDelete_->setEnabled(false);
  if (!FilterList.isArray()) return;
  const kv::Array& a = FilterList.toArray();
  // Only a two-dimensional array with at least one column gives rows; reading starts at index 0.
  if (a.dims() != 2 || a.ubound(2) < 0) return;
  for (std::int32_t i = 0; i <= a.ubound(2); ++i) list_->addItem(a.at(0, i).toStringOr());
}

// Valid only while list_ was filled from the same FilterList.
QString ManageStFilters::nameAt(int index) const { return FilterList.toArray().at(0, index).toStringOr(); }
QString ManageStFilters::descriptionAt(int index) const { return FilterList.toArray().at(1, index).toStringOr(); }

// Names are taken from the list's rows, which FillFilterList filled from the stored names.
QStringList ManageStFilters::names() const {
  QStringList out;
  for (int i = 0; i < list_->count(); ++i) out << list_->item(i)->text();
  return out;
}

void ManageStFilters::selectionChanged() {
  // -1 stands for no selection; it disables both buttons and clears the description.
  const int row = list_->selectedItems().isEmpty() ? -1 : list_->row(list_->selectedItems().first());
  btnSave_->setEnabled(row >= 0);
  btnDelete_->setEnabled(row >= 0);
  description_->setPlainText(row >= 0 ? descriptionAt(row) : QString());
}

// Overwrites the selected filter with the view's current values; its stored
// description stays. Asks first, since the old values are lost.
void ManageStFilters::saveClicked() {
  if (list_->selectedItems().isEmpty()) return;
  const int row = list_->row(list_->selectedItems().first());
  const QString name = nameAt(row);
  if (!prompts::confirm(this, windowTitle(),
                        QStringLiteral("Overwrite the stored filter \"%1\" with the current filter values?").arg(name)))
    return;
  try {
    // A failed save shows its message and leaves the manager open; a successful one closes it.
    Utils::SaveStoredFilter(name, descriptionAt(row), ViewName, CurPage);
  } catch (const kv::AutomationError& e) {
    prompts::stop(this, windowTitle(), e.description());
    return;
  }
  accept();
}

void ManageStFilters::deleteClicked() {
  if (list_->selectedItems().isEmpty()) return;
  // The user chose the filter and the delete button: no further question.
  const QString name = nameAt(list_->row(list_->selectedItems().first()));
  // The manager closes after deleting; the next InitName refills the list.
  Utils::DeleteStoredFilter(name, ViewName);
  accept();
}

void ManageStFilters::addNewClicked() {
  // Reset before each opening: only FormNew_UnlodNew sets it, after a save that succeeded.
  Saved = false;
  NewFilter& form = NewFilter::instance();
  form.ExistingNames = names();
  // The link lasts only while NewFilter is open, so its UnlodNew reaches this manager only for
  // this request.
  const auto link = connect(&form, &NewFilter::UnlodNew, this, &ManageStFilters::FormNew_UnlodNew);
  form.showNew();
  disconnect(link);
  // Cancel in NewFilter, or a failed save, leaves the manager open for another try.
  if (Saved) accept();
}

void ManageStFilters::FormNew_UnlodNew(const QString& FName, const QString& FDescription) {
  try {
    Utils::SaveStoredFilter(FName, FDescription, ViewName, CurPage);
  } catch (const kv::AutomationError& e) {
    // Nothing was saved: the manager stays open and says why.
    prompts::stop(this, windowTitle(), e.description());
    return;
  }
  // Saved tells addNewClicked, after NewFilter has closed, that the manager can close too.
  Saved = true;
}

void ManageStFilters::openFor(Pendrel* control, bool saveMode) {
  ManageStFilters& m = instance();
  m.setMode(saveMode);
  // A null control, or one without a bound view, leaves the manager with nothing to act on.
  m.InitName(control ? control->BoundView() : nullptr);
  m.exec();
}

}  // namespace kv::analysis
