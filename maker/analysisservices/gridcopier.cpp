/*
 * Copies a report grid's selected rows, using the grid's own copyText, to the application
 * clipboard. rowsText builds the text. CopyRows rejects objects that are not a ReportGrid, sets
 * the clipboard only for non-empty text and turns any std::exception into an empty result.
 */
#include "analysisservices/gridcopier.h"

#include <QApplication>
#include <QClipboard>

#include "widgets/reportgrid.h"

namespace kv::analysisservices {

QString GridCopier::rowsText(kv::widgets::ReportGrid& grid, bool withCaptions) {
  if (grid.selectedItems().empty()) return {};
  return grid.copyText(/*selectedOnly=*/true, withCaptions);
}

QString GridCopier::CopyRows(QObject* grid, bool withCaptions) {
  auto* reportGrid = qobject_cast<kv::widgets::ReportGrid*>(grid);
  if (!reportGrid) return {};
  try {
    const QString text = rowsText(*reportGrid, withCaptions);
    if (!text.isEmpty()) QApplication::clipboard()->setText(text);
    return text;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kv::analysisservices
