/*
 * Shows and edits a RateBook's inverted-currency list in a modal dialog: a toolbar with Add New,
 * Delete and Delete All over a grid bound to the book's list. frmActivate loads the window once
 * (place, tool texts, grid layout), rebinds the grid and runs it with exec(). Add New opens the
 * grid's add-new line, MainGrid_AddRow commits it into the book, and the row-change and
 * row-inserted handlers close adding again. Any close passes through done(), which writes layout,
 * place and list and clears loaded_, so the next frmActivate loads everything again.
 */
#include "frmrateinverted.h"

#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "automation/error.h"
#include "ratebook.h"
#include "services.h"
#include "strings/strings.h"
#include "system/system.h"
#include "widgets/boundgrid.h"
#include "widgets/toolbar.h"
#include "windowplace.h"

namespace kv::ostrel {

using namespace kv::widgets;

namespace {

// One settings section for the window place and the grid layout, read in Load and SetupGrid and
// written in QueryUnload.
const char* kSection = "Reuters Rate\\Rate Inverted";

Services& services() { return Services::instance(); }

}  // namespace

frmRateInverted::frmRateInverted(RateBook& book, QWidget* parent) : QDialog(parent), book_(book) {
  setWindowTitle(QStringLiteral("Rate Inverted"));
  setObjectName(QStringLiteral("frmRateInverted"));
  resize(320, 360);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  toolbar_ = new Toolbar(this);
  toolbar_->setObjectName(QStringLiteral("MainMenu"));
  for (const auto& [key, caption] : {std::pair{"ID_AddNew", "Add New"}, std::pair{"ID_Delete", "Delete"},
                                     std::pair{"ID_DeleteAll", "Delete All"}})
    toolbar_->addTool(QString::fromLatin1(key), tkButton, QString::fromLatin1(caption))->setCategory(QStringLiteral("General"));
  toolbar_->addBand(QStringLiteral("MainBar"), {QStringLiteral("ID_AddNew"), QStringLiteral("ID_Delete"), QStringLiteral("ID_DeleteAll")});
  connect(toolbar_, &Toolbar::toolClick, this, &frmRateInverted::MainMenu_ToolClick);
  layout->addWidget(toolbar_);
  grid_ = new BoundGrid(this);
  grid_->setObjectName(QStringLiteral("MainGrid"));
  grid_->setWriteBack(false);
  grid_->setMultiSelect(true);
  grid_->setGroupByBoxVisible(false);
  grid_->setRowHeaders(true);
  // The header height is given as 285 twips and converted to screen pixels, rounded to the nearest
  // whole pixel.
  grid_->setHeaderHeight(static_cast<int>(std::lround(kv::sys::twipsToPixelsY(285))));
  QPalette pal = grid_->palette();
  // The grid's empty area takes the button colour of the palette.
  pal.setColor(QPalette::Base, pal.color(QPalette::Button));
  grid_->setPalette(pal);
  // The hidden Def column carries the field that SetupGrid's format condition tests: entries whose
  // Def equals 2 are shown in bold.
  GridColumn& def = grid_->columns().add(QStringLiteral("Def"), QStringLiteral("Default"));
  def.setDataField(QStringLiteral("Def"));
  def.setVisible(false);
  GridColumn& ccy = grid_->columns().add(QStringLiteral("Currency"), QStringLiteral("Ccy"));
  ccy.setDataField(QStringLiteral("Ccy"));
  ccy.setMaxLength(3);
  GridColumn& changed = grid_->columns().add(QStringLiteral("Change Date"), QStringLiteral("DateChange"));
  changed.setDataField(QStringLiteral("DateChange"));
  changed.setSortType(stDateTime);
  connect(grid_, &ReportGrid::addRow, this, &frmRateInverted::MainGrid_AddRow);
  connect(grid_, &ReportGrid::rowColChange, this, &frmRateInverted::MainGrid_RowChanged);
  connect(grid_, &ReportGrid::rowInserted, this, &frmRateInverted::MainGrid_RowInserted);
  layout->addWidget(grid_, 1);
}

frmRateInverted::~frmRateInverted() = default;

void frmRateInverted::Load() {
  // Runs once per opening: QueryUnload clears loaded_, so after each close the place, texts and
  // layout are read again.
  if (loaded_) return;
  loadWindowPlace(this, QString::fromLatin1(kSection));
  LoadToolTexts();
  SetupGrid();
  loaded_ = true;
}

void frmRateInverted::frmActivate() {
  Load();
  RefreshGrid();
  setWindowModality(Qt::ApplicationModal);
  exec();
}

void frmRateInverted::LoadToolTexts() {
  // Texts 166 to 168 of the Ostrel string library serve as both tooltip and description of each
  // tool.
  for (const auto& [key, id] : {std::pair{"ID_AddNew", 166}, std::pair{"ID_Delete", 167}, std::pair{"ID_DeleteAll", 168}}) {
    auto* t = toolbar_->tool(QString::fromLatin1(key));
    const QString text = kv::str::text(kv::str::Library::Ostrel, id);
    t->setToolTipText(text);
    t->setDescription(text);
  }
}

void frmRateInverted::SetupGrid() {
  kv::Steps step;
  step([&] { services().loadGridLayout(grid_, QString::fromLatin1(kSection)); });
  step([&] {
    grid_->fmtConditions().clear();
    grid_->fmtConditions()
        .add(grid_->columns().item(QStringLiteral("Default")).index(), coEqual, kv::Value(std::int32_t(2)), {},
             QStringLiteral("fmtError"))
        .formatStyle()
        .setFontBold(true);
  });
}

void frmRateInverted::SaveGridLayout() { services().storeGridLayout(grid_, QString::fromLatin1(kSection)); }

void frmRateInverted::RefreshGrid() {
  // Bound only when the list is open and holds records; an empty or closed list leaves the grid
  // unbound and showing nothing.
  if (book_.invertedOpen() && book_.invertedList()->recordCount() > 0) grid_->setDataSource(book_.invertedList(), false);
  else grid_->setDataSource(nullptr);
}

void frmRateInverted::MainMenu_ToolClick(ToolbarTool* tool) {
  if (!tool) return;
  const QString key = tool->key();
  if (key == QLatin1String("ID_AddNew")) StartAddNew();
  else if (key == QLatin1String("ID_Delete")) DeleteSelected();
  else if (key == QLatin1String("ID_DeleteAll")) DeleteAllCurrencies();
}

// With the list closed the grid is only rebound; otherwise Ccy becomes editable and row -1 puts
// the cursor on the add-new line, which MainGrid_AddRow commits.
void frmRateInverted::StartAddNew() {
  if (!book_.invertedOpen()) {
    RefreshGrid();
    return;
  }
  grid_->columns().item(QStringLiteral("Ccy")).setEditType(etTextBox);
  grid_->setAllowAddNew(true);
  grid_->setRow(-1);
}

void frmRateInverted::endAdding() {
  grid_->columns().item(QStringLiteral("Ccy")).setEditType(etNone);
  grid_->discardRowChanges();
  grid_->setAllowAddNew(false);
}

// Only the trimmed length is checked, then upper case is taken, so " eur " is added as "EUR" with
// 0 when IsNotInverted finds it absent. endAdding runs after an add, a refusal or an error alike,
// so the line never stays open.
void frmRateInverted::MainGrid_AddRow(GridRowValues& values) {
  try {
    const QString ccy = values.value(grid_->columns().item(QStringLiteral("Ccy")).index()).toStringOr().trimmed();
    if (ccy.size() != 3) {
      services().msgActivate(QStringLiteral("Invald Currency Name."), 1, 1, 1, this);
    } else {
      const QString code = ccy.toUpper();
      if (book_.IsNotInverted(code, true)) book_.AddInverted(code, 0);
      else services().msgActivate(QStringLiteral("This Currency Name already exists."), 1, 1, 1, this);
    }
  } catch (const kv::AutomationError& e) {
    services().msgActivate(QStringLiteral("Error Add New Currency. Error Number %1\r%2").arg(e.number()).arg(e.description()),
                           1, 1, 1, this);
  }
  endAdding();
}

void frmRateInverted::MainGrid_RowChanged(int lastRow, int) {
  // Leaving the add-new line without committing cancels the addition.
  if (lastRow != grid_->row() && lastRow == -1) {
    grid_->setAllowAddNew(false);
    grid_->columns().item(QStringLiteral("Ccy")).setEditType(etNone);
  }
}

void frmRateInverted::MainGrid_RowInserted() {
  // After an insert, adding ends and the grid is rebound, since RefreshGrid binds the list once it
  // has a record.
  grid_->setAllowAddNew(false);
  grid_->columns().item(QStringLiteral("Ccy")).setEditType(etNone);
  RefreshGrid();
}

void frmRateInverted::DeleteSelected() {
  if (grid_->itemCount() == 0) return;
  if (!book_.invertedOpen() || book_.invertedList()->recordCount() == 0) {
    RefreshGrid();
    return;
  }
  try {
    // Group lines and positions of 0 or below are dropped; after the descending sort equal
    // positions sit together, so unique keeps one each: a selection of 2, 5, 2 deletes 5 then 2.
    std::vector<int> positions;
    for (const GridSelectedItem& item : grid_->selectedItems())
      if (!item.isGroup && item.rowIndex > 0) positions.push_back(item.rowIndex);
    // From the last position up, so the positions still to go do not move.
    std::sort(positions.rbegin(), positions.rend());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    for (int p : positions) book_.DeleteInverted(p);
    RefreshGrid();
  } catch (const kv::AutomationError& e) {
    services().msgActivate(QStringLiteral("Error Delete Currency. Error Number %1\r%2").arg(e.number()).arg(e.description()),
                           1, 1, 1, this);
  }
}

void frmRateInverted::DeleteAllCurrencies() {
  // Delete All is CreateInvertedList on the book followed by a rebind of the grid.
  book_.CreateInvertedList();
  RefreshGrid();
}

void frmRateInverted::QueryUnload() {
  // Layout, window place and list are written as separate steps, in that order; clearing loaded_
  // makes the next frmActivate load again.
  kv::Steps step;
  step([&] { SaveGridLayout(); });
  step([&] { saveWindowPlace(this, QString::fromLatin1(kSection)); });
  step([&] { book_.SaveInvertedList(); });
  loaded_ = false;
}

void frmRateInverted::done(int result) {
  // Every close passes through done(); a dialog that was never loaded writes nothing.
  if (loaded_) QueryUnload();
  QDialog::done(result);
}

void frmRateInverted::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Made topmost again on each show.
  kv::sys::setTopmost(this, true);
}

}  // namespace kv::ostrel
