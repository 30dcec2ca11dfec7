#pragma once
// frmRateInverted: the editor of the inverted-currency list ("Rate Inverted"). The
// rates window keeps one and shows it modally with frmActivate(); its grid lists the
// entries (the fixed ones in bold), its toolbar adds, deletes and resets them. The
// list is written when the editor closes.

#include <QDialog>

#include "kv_ostrel_export.h"

namespace kv::widgets {
class BoundGrid;
class Toolbar;
class ToolbarTool;
class GridRowValues;
}  // namespace kv::widgets

namespace kv::ostrel {

class RateBook;

class KV_OSTREL_EXPORT frmRateInverted : public QDialog {
  Q_OBJECT
 public:
  explicit frmRateInverted(RateBook& book, QWidget* parent = nullptr);
  ~frmRateInverted() override;

  // Loads the window when needed, refreshes the grid and shows the window modally.
  void frmActivate();
  // Loads the window (place, tool texts, grid) without showing it.
  void Load();
  bool isLoaded() const { return loaded_; }

  kv::widgets::BoundGrid* MainGrid() const { return grid_; }
  kv::widgets::Toolbar* MainMenu() const { return toolbar_; }

  void RefreshGrid();
  void StartAddNew();
  void DeleteSelected();
  void DeleteAllCurrencies();

 protected:
  // Every way of closing (close box, Esc, code) writes the layout, the place and the list.
  void done(int result) override;
  void showEvent(QShowEvent* event) override;

 private:
  void QueryUnload();
  void LoadToolTexts();
  void SetupGrid();
  void SaveGridLayout();
  void MainMenu_ToolClick(kv::widgets::ToolbarTool* tool);
  void MainGrid_AddRow(kv::widgets::GridRowValues& values);
  void MainGrid_RowChanged(int lastRow, int lastCol);
  void MainGrid_RowInserted();
  void endAdding();

  RateBook& book_;
  kv::widgets::Toolbar* toolbar_ = nullptr;
  kv::widgets::BoundGrid* grid_ = nullptr;
  bool loaded_ = false;
};

}  // namespace kv::ostrel
