// Header-only: the cell texts of a report grid that are cut where they are drawn.
// A data cell's text is cut when it is wider (in the font the row is drawn with)
// than the cell's text area (the cell without its indentation and the item text
// margins the style leaves on both sides); a group row's caption when it is wider
// than the room from its indentation to the right edge of the grid.
#pragma once

#include <QFontMetrics>
#include <QHeaderView>
#include <QModelIndex>
#include <QStringList>
#include <QStyle>
#include <QTreeView>

#include <algorithm>

#include "widgets/reportgrid.h"

namespace kvtest {

// "row / column: text" for each cut text among the rows on screen.
inline QStringList elidedCells(kv::widgets::ReportGrid& grid) {
  auto* view = static_cast<QTreeView*>(grid.viewWidget());
  QAbstractItemModel* model = view->model();
  const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
  const int bottom = view->viewport()->height();
  QStringList out;
  int shown = 0;
  for (QModelIndex row = view->indexAt(QPoint(0, 0)); row.isValid(); row = view->indexBelow(row)) {
    if (view->visualRect(row).top() >= bottom) break;
    ++shown;
    // The row's first column holds its children, also when that column is hidden.
    if (model->hasChildren(row.siblingAtColumn(0))) {
      // A group row: its caption spans the grid from its indentation on.
      int level = 0;
      for (QModelIndex p = row.parent(); p.isValid(); p = p.parent()) ++level;
      const QString caption = row.data(Qt::DisplayRole).toString();
      const QFont font = row.data(Qt::FontRole).value<QFont>();
      const int x0 = -view->header()->offset() + view->indentation() * level;
      const int room = view->viewport()->width() - x0 - view->indentation() - 4;
      if (QFontMetrics(font).horizontalAdvance(caption) > room) out << QStringLiteral("group: %1").arg(caption);
      continue;
    }
    for (int c = 0; c < model->columnCount(); ++c) {
      if (view->isColumnHidden(c)) continue;
      const QModelIndex cell = row.siblingAtColumn(c);
      const QString text = cell.data(Qt::DisplayRole).toString();
      if (text.isEmpty()) continue;
      const QVariant fontRole = cell.data(Qt::FontRole);
      const QFont font = fontRole.isValid() ? fontRole.value<QFont>() : view->font();
      const int room = view->visualRect(cell).width() - 2 * margin;
      if (QFontMetrics(font).horizontalAdvance(text) > room)
        out << QStringLiteral("%1 / %2: %3").arg(shown).arg(model->headerData(c, Qt::Horizontal).toString(), text);
    }
  }
  return out;
}

// The cut texts of every screen of rows from the first, up to `screens` screens: each
// screen is painted (the rows come on screen and the columns fit them) and checked.
inline QStringList elidedCellsOfEveryScreen(kv::widgets::ReportGrid& grid, int screens = 40) {
  const int page = std::max(1, grid.viewWidget()->height() / 24);
  QStringList cut;
  for (int first = 1; first <= grid.rowCount() && first < screens * page; first += page) {
    grid.setFirstRow(first);
    grid.grab();
    cut << elidedCells(grid);
  }
  return cut;
}

}  // namespace kvtest
